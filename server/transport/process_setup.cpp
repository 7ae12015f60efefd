#include "server/transport/process_setup.hpp"

#include <malloc.h>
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
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Buffers of this size and more (large request bodies and uploads) are mapped on their own and go
// back to the system when freed. A fixed threshold also stops the allocator from raising it to the
// size of every large buffer freed, which would keep the next ones in the heap for good.
//
// The gateway's per-connection buffers of a large community stay below it and are reused from the
// heap: a connection start at 10,000 members holds its co-member list (about 320 KB) and its presence
// snapshot (about 700 KB). Mapping each afresh made a mass reconnect twice as slow and twice as
// costly, the pages faulted in one by one and unmapped again by every start; the heap holds about
// 90 MB more afterwards.
constexpr int own_mapping_threshold = 4 * 1024 * 1024;

void return_large_buffers() { ::mallopt(M_MMAP_THRESHOLD, own_mapping_threshold); }

}  // namespace

std::size_t connection_cap_for(std::size_t descriptor_limit) {
  const std::size_t reserve = std::clamp<std::size_t>(descriptor_limit / 8, 64, 4096);
  return descriptor_limit > reserve ? descriptor_limit - reserve : 1;
}

ProcessLimits prepare_process() {
  ProcessLimits limits;
  return_large_buffers();
  limits.descriptor_limit = raise_descriptor_limit();
  limits.connection_cap = connection_cap_for(limits.descriptor_limit);
  return limits;
}

}  // namespace tovik::transport
