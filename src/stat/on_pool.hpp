#pragma once
// Work handed to the blocking pool from a coroutine on the event loop.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace bv::stat {

namespace asio = boost::asio;

// Runs `work` on `pool` and resumes the caller on its own executor: one
// hand-off each way. Every hand-off wakes a sleeping thread, which costs more
// CPU than most readings; co_spawn would post once more on the pool before
// handing back.
template <class Work>
asio::awaitable<void> onPool(asio::thread_pool& pool, Work& work) {
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, &work, &failure](auto handler) {
        asio::post(pool, [&work, &failure, handler = std::move(handler)]() mutable {
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          auto resume = asio::get_associated_executor(handler);
          asio::post(resume, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace bv::stat
