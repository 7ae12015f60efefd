#pragma once

// The server's periods and time-outs: one value in the shared state (AppState::timings), read by
// the gateway, the transport's WebSocket sessions, housekeeping and start-up.
//
// A shipped build always runs with the defaults below. A test build (TOVIK_TEST_HOOKS) may shorten
// them at start through the environment, so that tests of pings, time-outs, grace periods and
// ringing take milliseconds instead of minutes:
//
//   TOVIK_TEST_TIMINGS="ping_interval=200ms,read_timeout=500ms,first_frame_wait=1s"
//
// Unit tests set the fields of their own AppState.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tovik {

struct Timings {
  using Duration = std::chrono::milliseconds;

  Duration first_frame_wait{5'000};      // a gateway connection must send its auth frame within this
  Duration ping_interval{30'000};        // the gateway pings each connection this often
  Duration read_timeout{45'000};         // a gateway connection silent this long is closed
  Duration grace_period{20'000};         // voice state outlives a user's last connection this long
  Duration rate_window{5'000};           // the gateway's frame limit counts per window of this length
  Duration auth_rate_window{60'000};     // the sign-in routes' per-address limit counts per window of this length
  Duration housekeeping_period{15'000};  // one housekeeping pass per period
  Duration ringing_limit{60'000};        // an unanswered direct call rings at most this long
  Duration body_room_wait{10'000};       // a request body waits this long for room among the bodies held
  Duration status_batching{100};         // presence, activity and voice-state changes wait this long for company
  Duration write_stall{30'000};          // an HTTP answer or gateway write making no progress this long is dropped
  Duration reader_behind{1'000};         // a gateway client that takes nothing of a write this long is behind
  Duration body_idle{30'000};            // a request body of which no byte arrives this long gets 408
  Duration orphan_grace{600'000};        // a stored file nothing names is removed once this old

  bool operator==(const Timings&) const = default;
};

// The defaults with the listed fields replaced: "name=<count>ms" or "name=<count>s", separated by
// commas; the error names the faulty entry ("unknown timing `x`", "bad duration `ping_interval=5m`").
std::expected<Timings, std::string> parse_timings(std::string_view text);

// The timings the server starts with: the defaults, or in a test build those of TOVIK_TEST_TIMINGS
// when it is set; an unreadable value is "Invalid TOVIK_TEST_TIMINGS: <error>".
std::expected<Timings, std::string> timings_from_env();

}  // namespace tovik
