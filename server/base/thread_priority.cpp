/*
 * Adds steps to the calling thread's nice value, addressing the thread by its kernel id.
 */
#include "server/base/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace tovik {

void lower_this_thread_priority(int steps) {
  const auto thread = static_cast<id_t>(::gettid());
  // -1 is also a valid nice value, so only errno, cleared beforehand, reveals a failed read.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (current == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, thread, current + steps);
}

}  // namespace tovik
