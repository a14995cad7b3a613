#include "stat/get_stat.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "stat/on_pool.hpp"
#include "stat/stat.hpp"

namespace bv::stat {

namespace asio = boost::asio;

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
