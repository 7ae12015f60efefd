#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovik::transport {

// Threads for blocking work: handlers, the gateway's database work, file system, housekeeping. The
// runtime owns the one pool (sized against the database pool) and hands it to the connections.
//
//   BlockingPool pool(8);
//   pool.submit([] { write_the_file(); });             // runs on one of the pool's threads
//   auto rows = co_await run_blocking(pool, [&] { return read_rows(); });  // from a coroutine
//
// Work waits in one queue and runs in the order it was submitted; a thread that finishes its work
// takes the next at once. Work that finds threads idle wakes the one that went idle last: a client
// sending one request after another meets the same warm thread (its stack, its allocator's cache,
// often its core) each time instead of going round every idle thread of the pool, which cost each
// of its requests a cold start on another thread.
//
// Two threads start with the pool and take work at once; the others are started meanwhile by a
// thread of the pool's own, so that a start does not wait for them (creating the hundred-odd
// threads of the server's pools one after another took about 40 ms of its start on a virtual
// machine, longer than anything the start reads from the database).
class BlockingPool {
 public:
  using Work = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t threads);
  // Drops the work not begun and waits for every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(Work work);
  // Waits for the work submitted so far (and what it submits), then for every thread.
  void join();
  // Threads waiting for work now (tests wait on it to know which thread is idle).
  std::size_t idle_threads() const;

 private:
  // One thread's wake-up, kept as long as the pool so that it can be signalled outside the lock.
  struct Idle {
    std::condition_variable wake;
    bool woken = false;
  };
  void run_thread();
  void stop();

  mutable std::mutex mutex_;
  std::deque<Work> queue_;
  std::deque<Idle> slots_;    // one per thread
  std::vector<Idle*> idle_;   // the last to go idle at the back
  bool stopping_ = false;     // drop what is queued and end
  bool joining_ = false;      // end once nothing is queued
  std::vector<std::thread> first_;
  std::thread starter_;
  std::vector<std::thread> later_;  // written by the starter only, until it is joined
};

// Runs `work` on the pool and resumes the awaiting coroutine on its own executor with the result
// (nothing for work that returns void).
template <class Work>
auto run_blocking(BlockingPool& pool, Work work) {
  using Result = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Result>) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&pool](auto handler, Work work) {
          pool.submit([handler = std::move(handler), work = std::move(work)]() mutable {
            work();
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(executor, std::move(handler));
          });
        },
        boost::asio::use_awaitable, std::move(work));
  } else {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
        [&pool](auto handler, Work work) {
          pool.submit([handler = std::move(handler), work = std::move(work)]() mutable {
            Result result = work();
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        boost::asio::use_awaitable, std::move(work));
  }
}

}  // namespace tovik::transport
