// One outbound connection to a peer that carries several requests at once.
//
// A peer answers the frames of a connection one after another, in the order they came
// in, with one reply to each HELLO and each CHUNK_REQ. So a request can be written
// while earlier replies are still on their way, and the replies are matched to the
// requests by position: the n-th reply read answers the n-th request written. This
// keeps the peer busy between replies without a second connection.
//
// `PeerLink` keeps that order. A request takes a ticket while it holds the peer's
// `connection` lock and writes its frame under the same lock, so tickets follow the
// order of the writes; it then waits for its ticket's turn, reads exactly its one reply
// and passes the turn on. Anything that may leave the stream off a frame boundary or
// out of step (a failed write or read, a reply later than its limit, a request
// cancelled between its write and the end of its reply) breaks the link: the stream is
// shut down and every request still waiting for its turn is told at once. A broken
// link is never written to again (the next request opens a new connection), so a late
// reply is never read as the answer to another request, and no request waits for a
// reply that will not come. At most kMaxLinkRequests requests are on a link at once.
//
// Thread-safety: the ticket bookkeeping is under a plain mutex and may be used from
// any thread. The stream has at most one writer (the holder of the peer's `connection`
// lock) and one reader (the ticket whose turn it is) at a time; `break_link` only shuts
// the stream down, which is safe beside them. The socket closes when the last holder
// of the link lets it go. Waiting must happen in a task of the Runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.h"
#include "net/async_lock.h"
#include "p2p_swarm/turn_queue.h"
#include "p2p_swarm/wire.h"

namespace orv {

// Requests (HELLOs included) that may be under way on one link at once.
inline constexpr std::size_t kMaxLinkRequests = 6;
// Longest wait for the reply to a CHUNK_REQ once it is the next on its link.
inline constexpr std::chrono::milliseconds kChunkReplyTimeout{8000};

class PeerLink {
 public:
  explicit PeerLink(asio::ip::tcp::socket stream);
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  [[nodiscard]] asio::ip::tcp::socket& stream() { return stream_; }

  // Requests written whose replies have not been read yet (0 once broken).
  [[nodiscard]] std::size_t outstanding() const;
  [[nodiscard]] bool broken() const;
  // Whether another request may be written now: not broken and below kMaxLinkRequests.
  [[nodiscard]] bool has_room() const;

  // The next ticket; the caller holds the peer's `connection` lock and writes its
  // frame next, under that lock.
  [[nodiscard]] std::uint64_t take_ticket();
  // Waits until the replies before `ticket` have been read: true then, false when the
  // link broke first. A cancellation of the waiting task ends the wait with false.
  [[nodiscard]] asio::awaitable<bool> wait_turn(std::uint64_t ticket);
  // The reply of `ticket` (whose turn it is) has been read whole: the next ticket reads.
  void pass_turn(std::uint64_t ticket);
  // Shuts the stream down and fails every waiting ticket; later calls change nothing.
  void break_link();

 private:
  asio::ip::tcp::socket stream_;
  mutable std::mutex mu_;
  TurnQueue turns_;  // the ticket whose reply is read next
};

using PeerLinkPtr = std::shared_ptr<PeerLink>;
// The peer's `connection` lock and what it guards: the open link, or none.
using LinkSlot = net::AsyncMutex<PeerLinkPtr>;

// The reply to one frame sent on a link.
struct LinkReply {
  Result<WireMessage> reply;
  // The failure was another's: the link was broken (by a request before this one, a
  // ban, ...) before this request's turn or under its write or read.
  bool broken_by_another = false;
  // The reply was not there within its limit.
  bool timed_out = false;
  // From the start of this reply's turn (its write, or the end of the reply before
  // it, whichever came later) to the end of its read.
  std::chrono::steady_clock::duration took{};
};

// "Connection to the peer failed before the reply".
[[nodiscard]] Error link_broke_error();

// Writes one frame on `link` while `send_turn` (the peer's `connection` lock) is held,
// lets the lock go, waits for the frame's turn (at most kMaxLinkRequests reply limits)
// and reads its one reply within `reply_limit` of the turn. Every failure breaks the
// link (one that another caused is told apart by `broken_by_another`); so does a
// cancellation, which propagates.
[[nodiscard]] asio::awaitable<LinkReply> exchange_on_link(PeerLinkPtr link, LinkSlot::Guard send_turn,
                                                          std::uint8_t msg_type, std::span<const std::uint8_t> payload,
                                                          std::chrono::milliseconds reply_limit);

}  // namespace orv
