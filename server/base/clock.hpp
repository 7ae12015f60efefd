#pragma once

// Where the server reads the time: AppState::clock. The default reads the real clocks; a unit test
// installs functions over its own time points and moves them by hand.
//
//   Timestamp wall = now();
//   state.clock = Clock{[&] { return wall; }, [&] { return steady; }};
//   wall += std::chrono::hours(1);   // the next check sees an hour later
//
// Everything the server stores, sends or compares as its own time reads that clock, and a layer
// without AppState is handed it (or the instant) by its caller. The one other reading is
// `machine_time`, for waits that the operating system measures in real time whatever a test sets.
// The build refuses any other `now()` in server/.

#include <chrono>
#include <cstdint>
#include <functional>

#include "shared/time.hpp"

namespace tovik {

struct Clock {
  using SteadyTime = std::chrono::steady_clock::time_point;

  std::function<Timestamp()> wall = [] { return tovik::now(); };
  std::function<SteadyTime()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// Whole seconds since 1970 of an instant (rounded down): the form of token claims and code expiries.
inline std::int64_t unix_seconds(Timestamp instant) {
  return std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
}

// The real steady clock, for deadlines that the operating system's own waits keep: the event loop's
// timers, condition variables, transfer and lock time-outs, the ages of pooled connections. These
// pass in real time, so they never follow a clock a test moves.
inline Clock::SteadyTime machine_time() { return std::chrono::steady_clock::now(); }

}  // namespace tovik
