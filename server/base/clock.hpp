#pragma once

// Where the server reads the time: AppState::clock. The default reads the real clocks; a unit test
// installs functions over its own time points and moves them by hand.
//
//   Timestamp wall = now();
//   state.clock = Clock{[&] { return wall; }, [&] { return steady; }};
//   wall += std::chrono::hours(1);   // the next check sees an hour later

#include <chrono>
#include <functional>

#include "shared/time.hpp"

namespace tovik {

struct Clock {
  using SteadyTime = std::chrono::steady_clock::time_point;

  std::function<Timestamp()> wall = [] { return tovik::now(); };
  std::function<SteadyTime()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace tovik
