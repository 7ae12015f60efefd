#pragma once

// How many calls to outside hosts run at once. Each kind of call has a cap of its own, and within
// it each caller (a user, or the client address of a sign-in) a smaller one, so neither one user
// nor one slow host can take every turn. The routes that make these calls run on the transport's
// pool for outside calls (http::Runs::outside), whose threads are as many as the caps admit plus
// room for the refusals, so a host that never answers holds none of the threads that serve the
// database.
//
//   auto turn = state.outside_calls->try_enter(OutsideCall::link_preview, caller.user_id);
//   if (!turn) return http::refusal_response(turn.error());   // 503 with "retry-after"
//   auto answer = state.http_client->send(request);            // the turn ends with its scope
//
// Route handlers take their turn through routes::begin_outside_call, which also hands the
// request's database connection back for the length of the call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/base/refusal.hpp"

namespace tovik {

// `image_delivery` is no call but what follows one: a proxied image held until its client has read
// it, which a client that reads slowly or never keeps for as long as the transport lets it stall.
enum class OutsideCall : std::uint8_t { link_preview, image_proxy, gif_search, assistant_relay, sign_in, image_delivery };
inline constexpr std::size_t outside_call_kinds = 6;

class OutsideCalls {
 public:
  struct Cap {
    std::size_t total = 0;       // calls of the kind at once
    std::size_t per_caller = 0;  // of them for one caller
    bool holds_thread = true;    // each runs on a thread of the outside calls' pool
  };
  using Caps = std::array<Cap, outside_call_kinds>;  // in the order of OutsideCall

  // Pages and images are many and quick (5 s at most); searches, the assistant (a minute at most)
  // and sign-ins are few. An image's fetch turn ends with the fetch; its bytes (10 MiB at most)
  // then hold a delivery share until the client has read them, so clients that never read hold
  // none of the fetches, and the delivery cap bounds the images held in memory.
  static constexpr Caps default_caps = {{
      {.total = 16, .per_caller = 4, .holds_thread = true},   // link previews
      {.total = 24, .per_caller = 6, .holds_thread = true},   // image proxy fetches: a message may show several images
      {.total = 8, .per_caller = 2, .holds_thread = true},    // GIF search
      {.total = 8, .per_caller = 2, .holds_thread = true},    // assistant relay
      {.total = 8, .per_caller = 2, .holds_thread = true},    // sign-in provider calls, per client address
      {.total = 48, .per_caller = 6, .holds_thread = false},  // proxied images not yet read
  }};

  // Threads that run every call the caps admit at once and still answer refusals beside them.
  static std::size_t threads_for(const Caps& caps);

  // One running call; its turn goes back when this ends.
  class Turn {
   public:
    Turn(Turn&& other) noexcept
        : calls_(std::exchange(other.calls_, nullptr)), kind_(other.kind_), caller_(std::move(other.caller_)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        leave();
        calls_ = std::exchange(other.calls_, nullptr);
        kind_ = other.kind_;
        caller_ = std::move(other.caller_);
      }
      return *this;
    }
    ~Turn() { leave(); }

   private:
    friend class OutsideCalls;
    Turn(OutsideCalls* calls, OutsideCall kind, std::string caller)
        : calls_(calls), kind_(kind), caller_(std::move(caller)) {}
    void leave();
    OutsideCalls* calls_;
    OutsideCall kind_;
    std::string caller_;
  };

  explicit OutsideCalls(Caps caps = default_caps) : caps_(caps) {}
  OutsideCalls(const OutsideCalls&) = delete;
  OutsideCalls& operator=(const OutsideCalls&) = delete;

  // A turn, or the busy refusal that names the kind ("Too many link previews at once; try again
  // shortly") when the kind or the caller is at its cap.
  std::expected<Turn, Refusal> try_enter(OutsideCall kind, std::string_view caller);

  std::size_t running(OutsideCall kind) const;
  std::size_t running(OutsideCall kind, std::string_view caller) const;
  const Caps& caps() const { return caps_; }

 private:
  struct Counts {
    std::size_t total = 0;
    std::unordered_map<std::string, std::size_t> per_caller;
  };
  void leave(OutsideCall kind, const std::string& caller);

  const Caps caps_;
  mutable std::mutex mutex_;
  std::array<Counts, outside_call_kinds> counts_;
};

}  // namespace tovik
