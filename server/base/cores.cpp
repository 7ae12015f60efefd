/*
 * Counts the CPUs the scheduler allows the calling thread, never returning zero, even where the
 * fallback count is unknown.
 */
#include "server/base/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tovik {

unsigned usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&allowed));
}

}  // namespace tovik
