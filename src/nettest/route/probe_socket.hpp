#pragma once
// The socket a trace sends its probes from: UDP, so that no privilege is
// needed (raw sockets take CAP_NET_RAW, ICMP datagram sockets a group in
// net.ipv4.ping_group_range, which is empty by default). With IP_RECVERR /
// IPV6_RECVERR the kernel queues the ICMP messages that probes draw (time
// exceeded from routers, port unreachable from the target) on the socket's
// error queue, with the offending router's address and the probe's
// destination port. The thin layer over the system calls; the loop waits
// on it through socket().

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "nettest/route/probe_ledger.hpp"

namespace bv::nettest {

class ProbeSocket {
 public:
  explicit ProbeSocket(const boost::asio::any_io_executor& executor) : socket_(executor) {}

  // A non-blocking UDP socket of the target's family, asking for ICMP
  // errors and their arrival times. Error: the system's reason.
  Status open(const boost::asio::ip::address& target);
  // One probe to target:port that lives for `ttl` hops. A send that fails
  // only because an earlier probe's ICMP error was pending is repeated.
  Status send(const boost::asio::ip::address& target, std::uint16_t port, int ttl);
  // Every reply queued now, from the error queue and from the target's own
  // answers; never blocks.
  std::vector<Reply> drain(const boost::asio::ip::address& target);

  boost::asio::ip::udp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::udp::socket socket_;
};

// What one error-queue message says, given its origin and ICMP type and
// code; nullopt for what is no answer to a probe (a local error).
struct IcmpMeaning {
  bool final;
  // Port unreachable: only the destination itself sends it, so that it
  // stands for the target even where the message lacks the sender's
  // address (qemu's user-mode emulation of 32-bit ARM loses it).
  bool fromDestination;
};
std::optional<IcmpMeaning> meaningOf(std::uint8_t origin, std::uint8_t type, std::uint8_t code);

}  // namespace bv::nettest
