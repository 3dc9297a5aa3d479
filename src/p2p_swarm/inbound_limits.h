// What callers of the chunk server may hold at once.
//
// Anyone who can reach the listener can open connections, announce large frames and
// ask for chunks without reading the replies. `InboundLimits` bounds all of it: a
// session is admitted only while fewer than kMaxInboundSessionsPerAddress sessions
// from the same remote address and fewer than kMaxInboundSessions in total are open
// (a connection past either is closed at once; honest peers retry later as after any
// failure), and every large buffer a session holds (a frame being read, a chunk being
// sent) is first reserved from one shared byte budget of kInboundByteBudget (a session
// whose reservation does not fit is ended). Small frames (up to kInboundSmallFrame
// bytes) need no reservation: the session cap bounds them.
//
// Thread-safety: every member may be called from any thread. Leases are move-only
// values that give their share back when destroyed; the limits must outlive them (the
// swarm that owns the limits is held by every session).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/ip/address.hpp>

namespace orv {

inline constexpr std::size_t kMaxInboundSessions = 64;
inline constexpr std::size_t kMaxInboundSessionsPerAddress = 16;
inline constexpr std::size_t kInboundByteBudget = std::size_t{64} << 20;
inline constexpr std::size_t kInboundSmallFrame = std::size_t{64} << 10;

class InboundLimits {
 public:
  // Gives back its share of the limits when destroyed. An empty lease gives nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        address_ = other.address_;
        bytes_ = std::exchange(other.bytes_, 0);
        session_ = std::exchange(other.session_, false);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

   private:
    friend class InboundLimits;
    void release() {
      if (owner_ != nullptr) owner_->give_back(address_, session_, bytes_);
      owner_ = nullptr;
    }
    InboundLimits* owner_ = nullptr;
    asio::ip::address address_;
    std::size_t bytes_ = 0;
    bool session_ = false;
  };

  // A session slot for a connection from `remote`, or none when a cap is reached.
  [[nodiscard]] std::optional<Lease> admit_session(const asio::ip::address& remote) {
    std::lock_guard lock(mu_);
    std::size_t& from_address = per_address_[remote];
    if (sessions_ >= kMaxInboundSessions || from_address >= kMaxInboundSessionsPerAddress) {
      if (from_address == 0) per_address_.erase(remote);
      return std::nullopt;
    }
    ++from_address;
    ++sessions_;
    Lease lease;
    lease.owner_ = this;
    lease.address_ = remote;
    lease.session_ = true;
    return lease;
  }

  // `bytes` of the shared budget, or none when they do not fit.
  [[nodiscard]] std::optional<Lease> reserve_bytes(std::size_t bytes) {
    std::lock_guard lock(mu_);
    if (bytes > kInboundByteBudget - reserved_) return std::nullopt;
    reserved_ += bytes;
    Lease lease;
    lease.owner_ = this;
    lease.bytes_ = bytes;
    return lease;
  }

  [[nodiscard]] std::size_t open_sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  [[nodiscard]] std::size_t reserved_bytes() const {
    std::lock_guard lock(mu_);
    return reserved_;
  }

 private:
  void give_back(const asio::ip::address& address, bool session, std::size_t bytes) {
    std::lock_guard lock(mu_);
    reserved_ -= bytes;
    if (!session) return;
    --sessions_;
    auto it = per_address_.find(address);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }

  mutable std::mutex mu_;
  std::map<asio::ip::address, std::size_t> per_address_;
  std::size_t sessions_ = 0;
  std::size_t reserved_ = 0;
};

}  // namespace orv
