#pragma once

// The cores this process may run on.
//
//   IoContexts requests(usable_cores());   // one thread per core the process can use
//
// Thread counts follow the process's CPU affinity rather than the machine's core count: a server
// held to four cores of a larger machine (taskset, a container's cpuset) that started a thread per
// machine core had several delivery threads queued on each of its cores, and a request woken behind
// them waited for the ones ahead of it.

namespace tovik {

// The number of cores in the calling thread's affinity mask, at least one; the machine's count when
// the mask cannot be read.
unsigned usable_cores();

}  // namespace tovik
