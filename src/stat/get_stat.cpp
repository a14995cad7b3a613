#include "stat/get_stat.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "stat/stat.hpp"

namespace bv::stat {

namespace asio = boost::asio;

namespace {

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

}  // namespace

asio::awaitable<Result<json::Value>> GetStat(asio::thread_pool& pool) {
  // The window starts before the first samples, so the real gap between
  // samples is the window less the time the first samples took.
  asio::steady_timer window(co_await asio::this_coro::executor, kSamplingWindow);

  Result<FirstSamples> first = takeFirstSamples();
  if (!first) co_return first.error();

  co_await window.async_wait(asio::as_tuple(asio::use_awaitable));

  const sys::System& system = sys::liveSystem();
  Result<json::Object> document = collectAfterWindow(std::move(first).value(), system);
  if (!document) co_return document.error();

  std::optional<Result<BlockingReadings>> blocking;
  auto readThem = [&] { blocking.emplace(readBlocking(system)); };
  co_await onPool(pool, readThem);
  if (!*blocking) co_return blocking->error();
  addBlockingReadings(document.value(), **blocking);
  blocking.reset();  // what the pool allocated goes back at once
  co_return json::Value(std::move(document).value());
}

}  // namespace bv::stat
