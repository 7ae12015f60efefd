// The rate limiter at its key cap: a check of a new key while every one of the 100,000 windows held
// is live (admitted by dropping the entries worth least, a batch at a time), beside a check of a key
// already held (the ordinary client's cost).
//
//   bench_limiter --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/http/rate_limit.hpp"

namespace {

using tovik::RateLimiter;

RateLimiter& full_limiter() {
  static RateLimiter* limiter = [] {
    auto* filled = new RateLimiter(1'000'000, 3600);
    for (std::size_t i = 0; i < RateLimiter::max_keys; ++i) filled->check("10.0." + std::to_string(i));
    return filled;
  }();
  return *limiter;
}

void BM_NewKeyAtTheCap(benchmark::State& state) {
  RateLimiter& limiter = full_limiter();
  // Every check a key never seen before, as from a flood of fresh addresses.
  std::string key = "192.168." + std::to_string(state.thread_index()) + ".";
  const std::size_t stem = key.size();
  std::uint64_t next = 0;
  for (auto _ : state) {
    key.resize(stem);
    key += std::to_string(next++);
    benchmark::DoNotOptimize(limiter.check(key));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HeldKeyAtTheCap(benchmark::State& state) {
  RateLimiter& limiter = full_limiter();
  const std::string key = "10.0." + std::to_string(state.thread_index() * 7);
  for (auto _ : state) benchmark::DoNotOptimize(limiter.check(key));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_NewKeyAtTheCap)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_HeldKeyAtTheCap)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
