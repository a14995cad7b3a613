#include "nettest/route/probe_socket.hpp"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/errors.hpp"

namespace bv::nettest {
namespace {

namespace ip = boost::asio::ip;

constexpr std::uint8_t kIcmpUnreachable = 3;
constexpr std::uint8_t kIcmpPortUnreachable = 3;  // its code
constexpr std::uint8_t kIcmpTimeExceeded = 11;
constexpr std::uint8_t kIcmp6Unreachable = 1;
constexpr std::uint8_t kIcmp6PortUnreachable = 4;
constexpr std::uint8_t kIcmp6TimeExceeded = 3;
// The IPv4 packet is 64 bytes, as mtr's by default.
constexpr std::array<char, 36> kPayload{};

Status optionFailed(const char* what) {
  return Error{std::string("probe socket: ") + what + ": " + errnoText(errno)};
}

std::optional<ip::address> addressOf(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    return ip::address_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return ip::address_v6(bytes, v6.sin6_scope_id);
  }
  return std::nullopt;
}

std::uint16_t portOf(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
}

// When the message arrived, on the steady clock: the kernel's stamp
// (wall-clock time) taken back from now, so that time the loop spent on
// other work does not count; now when there is no stamp.
Clock::time_point arrival(const timespec* stamp) {
  const Clock::time_point now = Clock::now();
  if (stamp == nullptr) return now;
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const auto age = std::chrono::seconds(wall.tv_sec - stamp->tv_sec) +
                   std::chrono::nanoseconds(wall.tv_nsec - stamp->tv_nsec);
  if (age < Clock::duration::zero() || age > std::chrono::seconds(10)) return now;  // clock stepped
  return now - std::chrono::duration_cast<Clock::duration>(age);
}

sockaddr_storage socketAddress(const ip::address& address, std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (address.is_v4()) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(address.to_v4().to_uint());
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&v6.sin6_addr, bytes.data(), bytes.size());
    v6.sin6_scope_id = static_cast<std::uint32_t>(address.to_v6().scope_id());
    length = sizeof v6;
  }
  return storage;
}

// What an earlier probe's ICMP error leaves pending on the socket, which
// the next send reports instead of sending.
bool pendingIcmpError(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN ||
         err == EPROTO || err == EACCES;
}

// One message of the error queue, or nullopt when it is none of a probe's.
std::optional<Reply> errorReply(msghdr& message, const sockaddr_storage& original) {
  const sock_extended_err* error = nullptr;
  const timespec* stamp = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
      error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      stamp = reinterpret_cast<const timespec*>(CMSG_DATA(c));
    }
  }
  if (error == nullptr) return std::nullopt;
  const std::optional<IcmpMeaning> meaning = meaningOf(error->ee_origin, error->ee_type, error->ee_code);
  // The offender's address follows the error in the message's data.
  sockaddr_storage offender{};
  const auto* end = static_cast<const unsigned char*>(message.msg_control) + message.msg_controllen;
  const auto* start = reinterpret_cast<const unsigned char*>(SO_EE_OFFENDER(error));
  if (start < end) {
    std::memcpy(&offender, start, std::min<size_t>(static_cast<size_t>(end - start), sizeof offender));
  }
  if (!meaning) return std::nullopt;
  std::optional<ip::address> from = addressOf(offender);
  if (!from && meaning->fromDestination) from = addressOf(original);
  return Reply{portOf(original), from, meaning->final, arrival(stamp)};
}

}  // namespace

std::optional<IcmpMeaning> meaningOf(std::uint8_t origin, std::uint8_t type, std::uint8_t code) {
  if (origin == SO_EE_ORIGIN_ICMP && type == kIcmpTimeExceeded) return IcmpMeaning{false, false};
  if (origin == SO_EE_ORIGIN_ICMP && type == kIcmpUnreachable) {
    return IcmpMeaning{true, code == kIcmpPortUnreachable};
  }
  if (origin == SO_EE_ORIGIN_ICMP6 && type == kIcmp6TimeExceeded) return IcmpMeaning{false, false};
  if (origin == SO_EE_ORIGIN_ICMP6 && type == kIcmp6Unreachable) {
    return IcmpMeaning{true, code == kIcmp6PortUnreachable};
  }
  return std::nullopt;
}

Status ProbeSocket::open(const ip::address& target) {
  boost::system::error_code error;
  socket_.open(target.is_v4() ? ip::udp::v4() : ip::udp::v6(), error);
  if (!error) socket_.non_blocking(true, error);
  if (error) return Error{"probe socket: " + error.message()};
  const int fd = socket_.native_handle();
  const int on = 1;
  if (target.is_v4()) {
    if (::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0) return optionFailed("IP_RECVERR");
  } else if (::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) != 0) {
    return optionFailed("IPV6_RECVERR");
  }
  // Arrival times are only a refinement: without them, the drain's time.
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return okStatus();
}

Status ProbeSocket::send(const ip::address& target, std::uint16_t port, int ttl) {
  const int fd = socket_.native_handle();
  const bool v4 = target.is_v4();
  if (::setsockopt(fd, v4 ? SOL_IP : SOL_IPV6, v4 ? IP_TTL : IPV6_UNICAST_HOPS, &ttl, sizeof ttl) != 0) {
    return optionFailed(v4 ? "IP_TTL" : "IPV6_UNICAST_HOPS");
  }
  socklen_t length = 0;
  const sockaddr_storage to = socketAddress(target, port, length);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::sendto(fd, kPayload.data(), kPayload.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), length) >= 0) {
      return okStatus();
    }
    if (attempt > 0 || !pendingIcmpError(errno)) break;
  }
  return Error{"send to " + target.to_string() + ": " + errnoText(errno)};
}

std::vector<Reply> ProbeSocket::drain(const ip::address& target) {
  std::vector<Reply> replies;
  const int fd = socket_.native_handle();
  std::array<char, 512> data;
  alignas(cmsghdr) std::array<char, 512> control;
  // Bounded, so that a flood cannot hold the loop; the rest waits for the
  // next wake-up.
  constexpr int kMostPerDrain = 256;
  for (int flags : {int{MSG_ERRQUEUE}, 0}) {
    for (int read = 0; read < kMostPerDrain; ++read) {
      sockaddr_storage name{};
      iovec buffer{data.data(), data.size()};
      msghdr message{};
      message.msg_name = &name;
      message.msg_namelen = sizeof name;
      message.msg_iov = &buffer;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      if (::recvmsg(fd, &message, flags | MSG_DONTWAIT) < 0) {
        // A data read reports an ICMP error that arrived meanwhile once;
        // the error itself waits in the queue for the next drain.
        if (flags == 0 && pendingIcmpError(errno)) continue;
        break;
      }
      std::optional<Reply> reply;
      if (flags == MSG_ERRQUEUE) {
        reply = errorReply(message, name);
      } else if (addressOf(name) == target) {
        // Something listens on the probe's port and answered: the target.
        reply = Reply{portOf(name), target, true, arrival(nullptr)};
      }
      if (reply) replies.push_back(*reply);
    }
  }
  return replies;
}

}  // namespace bv::nettest
