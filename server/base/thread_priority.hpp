#pragma once

// Scheduling priority of the calling thread.
//
//   lower_this_thread_priority(delivery_priority_steps);   // first thing in a delivery thread
//
// The threads that deliver gateway frames (the broker's workers and the gateway sessions' I/O
// threads) run a few nice steps below the rest of the server. A delivery to thousands of
// connections keeps them busy for long stretches; when every core is taken, the requests' threads
// then still get a core at once and a request does not wait for a delivery to finish. Deliveries
// lose nothing: a thread that is alone on a core runs as fast at any priority.

namespace tovik {

inline constexpr int delivery_priority_steps = 4;

// Raises the calling thread's nice value by `steps` (Linux keeps one per thread). A thread that
// may not change it keeps its priority.
void lower_this_thread_priority(int steps);

}  // namespace tovik
