/*
 * Keeps the session table, the per-address counts, the reserved bytes and the refusal count under
 * one mutex. Each grant is handed out as a Lease whose destruction calls give_back, which undoes
 * exactly what that grant took. Session ids come from a counter that starts at 1, so 0 in a lease
 * means it holds no session.
 */
#include "p2p_swarm/inbound_limits.h"

namespace orv {

std::optional<InboundLimits::Lease> InboundLimits::admit_session(const asio::ip::address& remote,
                                                                 Clock::time_point now) {
  // The evicted session is moved out here so that its evictor can run after the lock is released.
  std::optional<Session> evicted;
  Lease lease;
  {
    std::lock_guard lock(mu_);
    const auto from_address = per_address_.find(remote);
    // The per-address cap is checked before eviction, so an address at its cap never displaces
    // anyone.
    if (from_address != per_address_.end() && from_address->second >= kMaxInboundSessionsPerAddress) {
      return std::nullopt;
    }
    if (sessions_.size() >= kMaxInboundSessions) {
      evicted = take_longest_idle();
      if (!evicted) return std::nullopt;
    }
    // Ids are never reused, so a late set_evictor or mark_idle for an ended session finds nothing.
    const std::uint64_t id = next_id_++;
    sessions_.emplace(id, Session{remote, now, false, {}});
    ++per_address_[remote];
    lease.owner_ = this;
    lease.session_ = id;
  }
  // Outside the lock: the evictor may reach into the runtime.
  if (evicted && evicted->evictor) evicted->evictor();
  return lease;
}

std::optional<InboundLimits::Session> InboundLimits::take_longest_idle() {
  auto victim = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.busy || !it->second.evictor) continue;
    // The strict < keeps the earliest entry in map order (the lowest id) on ties, and busy
    // sessions or ones without an evictor are never chosen.
    if (victim == sessions_.end() || it->second.idle_since < victim->second.idle_since) victim = it;
  }
  if (victim == sessions_.end()) return std::nullopt;
  Session taken = std::move(victim->second);
  forget(victim);
  return taken;
}

void InboundLimits::forget(std::map<std::uint64_t, Session>::iterator it) {
  auto count = per_address_.find(it->second.address);
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
  sessions_.erase(it);
}

void InboundLimits::set_evictor(std::uint64_t id, Evictor evictor) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second.evictor = std::move(evictor);
}

void InboundLimits::mark_busy(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second.busy = true;
}

void InboundLimits::mark_idle(std::uint64_t id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second.busy = false;
  it->second.idle_since = now;
}

std::optional<InboundLimits::Lease> InboundLimits::reserve_bytes(std::size_t bytes) {
  std::lock_guard lock(mu_);
  // Compares against the remaining budget instead of adding, so a huge request cannot overflow.
  // For example, with 60 MiB reserved, only 4 MiB remain and a 5 MiB request is refused.
  if (bytes > kInboundByteBudget - reserved_) return std::nullopt;
  reserved_ += bytes;
  Lease lease;
  lease.owner_ = this;
  lease.bytes_ = bytes;
  return lease;
}

std::optional<InboundLimits::Lease> InboundLimits::admit_refusal() {
  std::lock_guard lock(mu_);
  if (refusals_ >= kMaxInboundRefusals) return std::nullopt;
  ++refusals_;
  Lease lease;
  lease.owner_ = this;
  lease.refusal_ = true;
  return lease;
}

std::size_t InboundLimits::open_sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t InboundLimits::reserved_bytes() const {
  std::lock_guard lock(mu_);
  return reserved_;
}

void InboundLimits::give_back(std::uint64_t session, std::size_t bytes, bool refusal) {
  std::lock_guard lock(mu_);
  reserved_ -= bytes;
  if (refusal) --refusals_;
  // Byte and refusal leases carry session 0 and touch no session entry.
  if (session == 0) return;
  // An evicted session has left the table already.
  auto it = sessions_.find(session);
  if (it != sessions_.end()) forget(it);
}

}  // namespace orv
