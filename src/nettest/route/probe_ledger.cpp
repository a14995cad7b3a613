/*
 * Ties each reply to the probe that drew it by destination port, and keeps the hop figures up to
 * date. send books a probe under a port and counts it; answer takes the booking out and times the
 * reply. Bookings past the timeout stay until the next send clears them, so waiting checks the age
 * itself.
 */
#include "nettest/route/probe_ledger.hpp"

#include <algorithm>

namespace bv::nettest {

ProbeLedger::ProbeLedger(int maxHops, std::chrono::milliseconds timeout)
    : timeout_(timeout), stats_(maxHops) {}

int ProbeLedger::probeLimit() const {
  return stats_.endHop.value_or(static_cast<int>(stats_.hops.size()));
}

std::uint16_t ProbeLedger::send(int ttl, Clock::time_point at) {
  forgetExpired(at);
  // At most a few rounds of probes are in flight: a free port is near.
  std::uint16_t port = static_cast<std::uint16_t>(kFirstPort + next_);
  // Offsets wrap at kPorts: after port 34457 (offset 1023) comes 33434 again.
  for (int tried = 0; tried < kPorts && inFlight_.contains(port); ++tried) {
    next_ = static_cast<std::uint16_t>((next_ + 1) % kPorts);
    port = static_cast<std::uint16_t>(kFirstPort + next_);
  }
  next_ = static_cast<std::uint16_t>((next_ + 1) % kPorts);
  inFlight_[port] = Probe{ttl, at};
  stats_.hops[static_cast<size_t>(ttl - 1)].countSent();
  return port;
}

void ProbeLedger::answer(const Reply& reply) {
  auto found = inFlight_.find(reply.port);
  if (found == inFlight_.end()) return;
  const Probe probe = found->second;
  // Erased before the timeout check, so a second reply on this port finds nothing.
  inFlight_.erase(found);
  // A kernel's stamp may put the arrival a hair before our note of sending.
  const auto took = std::max(reply.at - probe.sent, Clock::duration::zero());
  if (took > timeout_) return;
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  stats_.hops[static_cast<size_t>(probe.ttl - 1)].addReply(ms, reply.from ? reply.from->to_string() : "");
  // Probes with a larger TTL reach the target too, so the smallest wins: final replies at 9, then
  // 7, leave 7.
  if (reply.final) stats_.endHop = std::min(stats_.endHop.value_or(probe.ttl), probe.ttl);
}

bool ProbeLedger::waiting(Clock::time_point now) const {
  const int limit = probeLimit();
  return std::any_of(inFlight_.begin(), inFlight_.end(), [&](const auto& entry) {
    return entry.second.ttl <= limit && now - entry.second.sent < timeout_;
  });
}

void ProbeLedger::forgetExpired(Clock::time_point now) {
  std::erase_if(inFlight_, [&](const auto& entry) { return now - entry.second.sent > timeout_; });
}

}  // namespace bv::nettest
