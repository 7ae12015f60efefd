#pragma once

// A TURN server on loopback (coturn's turnserver) that relays to loopback peers, for the
// relay-only path: reached over TCP, or over UDP with an optional cap on each session's
// bandwidth (what goes above it is dropped), a throttled link. The user is "sharer" with the
// password "turn-secret".
//
//   LocalTurn turn;                                             // TCP
//   LocalTurn narrow({.udp = true, .max_bytes_per_second = 100'000});
//   ASSERT_TRUE(turn.listening());
//   options.ice_servers = {{{turn.url()}, "sharer", "turn-secret"}};

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace tovik_app {

struct TurnOptions {
  bool udp = false;
  std::uint64_t max_bytes_per_second = 0;  // 0: no cap
};

class LocalTurn {
 public:
  explicit LocalTurn(TurnOptions options = {});
  ~LocalTurn();
  LocalTurn(const LocalTurn&) = delete;
  LocalTurn& operator=(const LocalTurn&) = delete;

  bool listening() const;
  std::string url() const {
    return "turn:127.0.0.1:" + std::to_string(port_) + (udp_ ? "?transport=udp" : "?transport=tcp");
  }

 private:
  bool udp_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace tovik_app
