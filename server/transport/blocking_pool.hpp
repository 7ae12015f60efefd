#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovik::transport {

// Threads for blocking work: handlers, the gateway's database work, file system, housekeeping. The
// runtime owns the one pool (sized against the database pool) and hands it to the connections.
//
// Two threads start with the pool and take work at once; the others are started meanwhile by a
// thread of the pool's own, so that a start does not wait for them (creating the hundred-odd
// threads of the server's pools one after another took about 40 ms of its start on a virtual
// machine, longer than anything the start reads from the database).
class BlockingPool : public boost::asio::thread_pool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Drops the work not begun and waits for every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Waits for the work posted so far, then for every thread.
  void join();

 private:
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
          boost::asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
            work();
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(executor, std::move(handler));
          });
        },
        boost::asio::use_awaitable, std::move(work));
  } else {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
        [&pool](auto handler, Work work) {
          boost::asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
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
