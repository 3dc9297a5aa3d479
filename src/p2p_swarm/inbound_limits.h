// What callers of the chunk server may hold at once.
//
// Anyone who can reach the listener can open connections, announce large frames and
// ask for chunks without reading the replies. `InboundLimits` bounds all of it: a
// session is admitted only while fewer than kMaxInboundSessionsPerAddress sessions
// from the same remote address are open, and every large buffer a session holds (a
// frame being read, a chunk being sent) is first reserved from one shared byte budget
// of kInboundByteBudget. Small frames (up to kInboundSmallFrame bytes) need no
// reservation: the session cap bounds them.
//
// Many honest players can share one address (a home or campus router), so the cap per
// address is three quarters of the table: a crowd behind one address gets most of the
// sessions while a stranger, whatever it opens from one address, leaves a quarter of
// the table to everybody else, and its idle sessions are the first to give way.
//
// A connection that finds no slot is not simply closed: while fewer than
// kMaxInboundRefusals are under way it is told so (`admit_refusal`; the reply is in
// p2p_swarm/wire.h), so that the caller backs off instead of taking it for a failure.
// Past that it is closed at once.
//
// The table of sessions holds kMaxInboundSessions. When it is full, a newcomer takes
// the place of the session that has been idle longest (the session is told to end
// through the evictor it registered): callers that hold slots without asking for
// anything cannot keep peers that do out. A session is idle from its admission and
// from the end of each reply; it is never evicted while it handles a request, nor
// before it has registered its evictor. With every session busy, the newcomer is
// closed at once.
//
// Thread-safety: every member may be called from any thread. Leases are move-only
// values that give their share back when destroyed; the limits must outlive them (the
// swarm that owns the limits is held by every session). An evictor is called without
// the limits' lock held and must not wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/ip/address.hpp>

namespace orv {

inline constexpr std::size_t kMaxInboundSessions = 64;
inline constexpr std::size_t kMaxInboundSessionsPerAddress = kMaxInboundSessions * 3 / 4;
// Refusals being answered at once; each lasts at most kRefusalTimeLimit.
inline constexpr std::size_t kMaxInboundRefusals = 16;
inline constexpr std::chrono::milliseconds kRefusalTimeLimit{1000};
inline constexpr std::size_t kInboundByteBudget = std::size_t{64} << 20;
inline constexpr std::size_t kInboundSmallFrame = std::size_t{64} << 10;
// How long a session may go without asking for anything before it is ended.
inline constexpr std::chrono::seconds kInboundIdleLimit{60};

class InboundLimits {
 public:
  using Clock = std::chrono::steady_clock;
  using Evictor = std::function<void()>;

  // Gives back its share of the limits when destroyed. An empty lease gives nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        session_ = std::exchange(other.session_, 0);
        refusal_ = std::exchange(other.refusal_, false);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // The session this lease admitted (0 for a byte reservation).
    [[nodiscard]] std::uint64_t session() const { return session_; }

   private:
    friend class InboundLimits;
    void release() {
      if (owner_ != nullptr) owner_->give_back(session_, bytes_, refusal_);
      owner_ = nullptr;
    }
    InboundLimits* owner_ = nullptr;
    std::size_t bytes_ = 0;
    std::uint64_t session_ = 0;
    bool refusal_ = false;
  };

  // A session slot for a connection from `remote`, idle from `now`; none when the
  // address has its cap or the table is full of sessions that may not be evicted. A
  // session evicted for it is told to end before this returns.
  [[nodiscard]] std::optional<Lease> admit_session(const asio::ip::address& remote, Clock::time_point now = Clock::now());

  // Registers how session `id` is told to end; nothing when it has ended (or was
  // evicted) meanwhile.
  void set_evictor(std::uint64_t id, Evictor evictor);
  // Session `id` handles a request (not evictable) / is idle again from `now`.
  void mark_busy(std::uint64_t id);
  void mark_idle(std::uint64_t id, Clock::time_point now = Clock::now());

  // A place among the refusals being answered, or none when kMaxInboundRefusals are.
  [[nodiscard]] std::optional<Lease> admit_refusal();

  // `bytes` of the shared budget, or none when they do not fit.
  [[nodiscard]] std::optional<Lease> reserve_bytes(std::size_t bytes);

  [[nodiscard]] std::size_t open_sessions() const;
  [[nodiscard]] std::size_t reserved_bytes() const;

 private:
  struct Session {
    asio::ip::address address;
    Clock::time_point idle_since;
    bool busy = false;
    Evictor evictor;
  };

  // The evictable session idle longest, taken out of the table; none when there is
  // none. The caller holds `mu_`.
  std::optional<Session> take_longest_idle();
  void forget(std::map<std::uint64_t, Session>::iterator it);
  void give_back(std::uint64_t session, std::size_t bytes, bool refusal);

  mutable std::mutex mu_;
  std::map<std::uint64_t, Session> sessions_;
  std::map<asio::ip::address, std::size_t> per_address_;
  std::uint64_t next_id_ = 1;
  std::size_t reserved_ = 0;
  std::size_t refusals_ = 0;
};

}  // namespace orv
