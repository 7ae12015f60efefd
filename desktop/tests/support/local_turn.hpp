#pragma once

// A TURN server on loopback (coturn's turnserver, TCP only) that relays to loopback peers, for the
// relay-only path. The user is "sharer" with the password "turn-secret".
//
//   LocalTurn turn;
//   ASSERT_TRUE(turn.listening());
//   options.ice_servers = {{{turn.url()}, "sharer", "turn-secret"}};

#include <string>

#include <sys/types.h>

namespace tovik_app {

class LocalTurn {
 public:
  LocalTurn();
  ~LocalTurn();
  LocalTurn(const LocalTurn&) = delete;
  LocalTurn& operator=(const LocalTurn&) = delete;

  bool listening() const;
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=tcp"; }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace tovik_app
