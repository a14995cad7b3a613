#pragma once
// GetMetrics: the /metrics text of this moment. The readings run on
// `blocking` in one hand-off (statfs, the process listing); the text is
// written back on the caller's executor. Never fails: failed readings show
// in the text as success gauges at 0. Mount points that `excluded` matches
// are left out.

#include <boost/asio/awaitable.hpp>
#include <string>

namespace boost::asio {
class thread_pool;
}

namespace bv::metrics {

class MountPointFilter;

boost::asio::awaitable<std::string> GetMetrics(boost::asio::thread_pool& blocking,
                                               const MountPointFilter& excluded);

}  // namespace bv::metrics
