/*
 * Works out how many connections the process can hold from its descriptor limit. prepare_process
 * raises the limit first, since the cap is derived from the result and the share from the cap.
 */
#include "server/transport/process_setup.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace tovik::transport {
namespace {

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the old soft limit stays in force and is the one reported.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::size_t connection_cap_for(std::size_t descriptor_limit) {
  // A limit of 1024 reserves 128 and leaves 896; 65536 reserves 4096, not 8192; 64 or less yields
  // 1.
  const std::size_t reserve = std::clamp<std::size_t>(descriptor_limit / 8, 64, 4096);
  return descriptor_limit > reserve ? descriptor_limit - reserve : 1;
}

std::size_t connection_share_for(std::size_t connection_cap) { return std::max<std::size_t>(1, connection_cap / 16); }

ProcessLimits prepare_process() {
  ProcessLimits limits;
  limits.descriptor_limit = raise_descriptor_limit();
  limits.connection_cap = connection_cap_for(limits.descriptor_limit);
  limits.connection_share = connection_share_for(limits.connection_cap);
  return limits;
}

}  // namespace tovik::transport
