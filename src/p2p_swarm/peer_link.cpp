#include "p2p_swarm/peer_link.h"

#include <system_error>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "net/time_limit.h"
#include "p2p_swarm/wire_io.h"

namespace orv {

PeerLink::PeerLink(asio::ip::tcp::socket stream) : stream_(std::move(stream)) {
  // Replies already at hand are then read without a round through the runtime
  // (p2p_swarm/wire_io.h); failing to set it only costs time.
  std::error_code ignored;
  stream_.non_blocking(true, ignored);
}

std::size_t PeerLink::outstanding() const {
  std::lock_guard lock(mu_);
  return turns_.broken() ? 0 : static_cast<std::size_t>(turns_.taken() - turns_.turn());
}

bool PeerLink::broken() const {
  std::lock_guard lock(mu_);
  return turns_.broken();
}

bool PeerLink::has_room() const {
  std::lock_guard lock(mu_);
  return !turns_.broken() && turns_.taken() - turns_.turn() < kMaxLinkRequests;
}

std::uint64_t PeerLink::take_ticket() {
  std::lock_guard lock(mu_);
  return turns_.take();
}

asio::awaitable<bool> PeerLink::wait_turn(std::uint64_t ticket) { return turns_.wait_turn(mu_, ticket); }

void PeerLink::pass_turn(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  if (turns_.broken() || turns_.turn() != ticket) return;
  turns_.set_turn(ticket + 1);
}

void PeerLink::break_link() {
  std::optional<std::vector<TurnQueue::Wake>> woken;
  {
    std::lock_guard lock(mu_);
    woken = turns_.break_all();
    if (!woken) return;
    // The reader and writer on the stream see an error at once; the socket itself
    // closes with the last holder of the link.
    std::error_code ignored;
    stream_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  tell_broken(*woken);
}

Error link_broke_error() {
  return Error("Connection to the peer failed before the reply");
}

namespace {

// Breaks the link when the request unwinds between its write and the end of its
// reply: its reply may then stand half read, or still be on its way.
class BreakUnlessFinished {
 public:
  explicit BreakUnlessFinished(PeerLink& link) : link_(link) {}
  BreakUnlessFinished(const BreakUnlessFinished&) = delete;
  BreakUnlessFinished& operator=(const BreakUnlessFinished&) = delete;
  ~BreakUnlessFinished() {
    if (!finished_) link_.break_link();
  }
  void finish() { finished_ = true; }

 private:
  PeerLink& link_;
  bool finished_ = false;
};

// Every request before this one may take its own reply limit; longer means the link is
// stuck.
constexpr std::chrono::milliseconds kTurnWaitLimit{kChunkReplyTimeout * kMaxLinkRequests};

// A failure of the request itself, unless the link was already broken by another:
// then the error is only the consequence.
LinkReply failed(const PeerLink& link, Error error) {
  if (link.broken()) return LinkReply{fail(link_broke_error()), true, false, {}};
  return LinkReply{fail(std::move(error)), false, false, {}};
}

}  // namespace

asio::awaitable<LinkReply> exchange_on_link(PeerLinkPtr link, LinkSlot::Guard send_turn, std::uint8_t msg_type,
                                            std::span<const std::uint8_t> payload,
                                            std::chrono::milliseconds reply_limit) {
  const std::uint64_t ticket = link->take_ticket();
  BreakUnlessFinished guard(*link);
  Status sent = co_await write_wire_frame(link->stream(), msg_type, payload);
  send_turn.unlock();
  if (!sent) co_return failed(*link, sent.error());
  const std::optional<bool> turn = co_await net::with_timeout(kTurnWaitLimit, link->wait_turn(ticket));
  if (!turn) co_return failed(*link, Error("Timed out waiting for the earlier replies on the connection"));
  if (!*turn) {
    guard.finish();  // already broken by whoever failed
    co_return LinkReply{fail(link_broke_error()), true, false, {}};
  }
  const auto started = std::chrono::steady_clock::now();
  auto reply = co_await net::with_timeout(reply_limit, read_wire_frame(link->stream()));
  if (!reply) co_return LinkReply{fail("Timed out waiting for the reply"), false, true, {}};
  if (!*reply) co_return failed(*link, reply->error());
  guard.finish();
  link->pass_turn(ticket);
  co_return LinkReply{std::move(*reply), false, false, std::chrono::steady_clock::now() - started};
}

}  // namespace orv
