/*
 * Runs a set of I/O contexts, one thread each, and deals them out round robin. The constructor
 * creates the contexts, start() adds the threads, stop() ends their loops and join() waits for
 * them, so stop() has to come before join() returns.
 */
#include "server/transport/io_contexts.hpp"

#include <algorithm>
#include <exception>

#include "server/base/cores.hpp"
#include "server/base/log.hpp"
#include "server/base/thread_priority.hpp"

namespace tovik::transport {
namespace {

thread_local bool running_io = false;

}  // namespace

bool IoContexts::on_io_thread() { return running_io; }

std::size_t IoContexts::one_per_core(std::size_t asked) {
  return asked > 0 ? asked : usable_cores();
}

IoContexts::IoContexts(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without the guard, run() would return as soon as its context had no work, ending the thread.
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

boost::asio::io_context& IoContexts::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoContexts::start(int lower_priority_by) {
  for (auto& context : contexts_) {
    threads_.emplace_back([io = context.get(), lower_priority_by] {
      running_io = true;
      if (lower_priority_by > 0) lower_this_thread_priority(lower_priority_by);
      // An exception from a handler leaves run() without stopping the context, so it is simply
      // entered again; a normal return ends the thread.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log::error("I/O thread: {}", e.what());
        }
      }
    });
  }
}

void IoContexts::stop() {
  work_.clear();
  for (auto& context : contexts_) context->stop();
}

void IoContexts::join() {
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace tovik::transport
