#pragma once

// A group of I/O contexts, each run by a thread of its own, with connections dealt to them in turn.
//
//   IoContexts requests(IoContexts::one_per_core(0));
//   asio::io_context& io = requests.next();   // from any thread
//   requests.start();                          // one thread per context
//   sessions.start(delivery_priority_steps);   // threads a few nice steps lower
//   requests.stop(); requests.join();
//
// A connection lives on one context from its start to its end, so its handlers never run at once
// without a strand, and the threads share no scheduler, reactor or timer queue (one shared context
// had every thread take the same locks for each socket operation and timeout). The server keeps two
// groups: one for HTTP requests and one for gateway sessions, so that a request never waits in a
// queue behind the writes of a delivery to thousands of connections.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace tovik::transport {

class IoContexts {
 public:
  // `asked` contexts, or one per usable core (usable_cores) for 0.
  static std::size_t one_per_core(std::size_t asked);

  explicit IoContexts(std::size_t count);
  IoContexts(const IoContexts&) = delete;
  IoContexts& operator=(const IoContexts&) = delete;

  // True on a thread that runs a context of any group.
  static bool on_io_thread();

  boost::asio::io_context& front() { return *contexts_.front(); }
  // The context for the next connection; safe from any thread.
  boost::asio::io_context& next();
  std::size_t size() const { return contexts_.size(); }

  // Starts one thread per context, `lower_priority_by` nice steps below the caller's
  // (lower_this_thread_priority); each runs until stop(), logging and going on after an exception.
  void start(int lower_priority_by = 0);
  // From any thread: the threads return from their contexts.
  void stop();
  void join();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tovik::transport
