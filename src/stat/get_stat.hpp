#pragma once
// GetStat: one status document per call. The sampling window is a timer on
// the calling coroutine's executor, so a waiting request holds no thread;
// blocking readings (child processes, filesystem statistics) run on
// `blocking`. Fails with the first failing reading's error, unchanged.

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "json/value.hpp"

namespace boost::asio {
class thread_pool;
}

namespace bv::stat {

boost::asio::awaitable<Result<json::Value>> GetStat(boost::asio::thread_pool& pool);

}  // namespace bv::stat
