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
  return broken_ ? 0 : static_cast<std::size_t>(next_ticket_ - turn_);
}

bool PeerLink::broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

bool PeerLink::has_room() const {
  std::lock_guard lock(mu_);
  return !broken_ && next_ticket_ - turn_ < kMaxLinkRequests;
}

std::uint64_t PeerLink::take_ticket() {
  std::lock_guard lock(mu_);
  return next_ticket_++;
}

asio::awaitable<bool> PeerLink::wait_turn(std::uint64_t ticket) {
  auto wake = std::make_shared<net::detail::Oneshot<bool>>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (broken_) co_return false;
    if (turn_ == ticket) co_return true;
    waiting_[ticket] = wake;
  }
  const std::optional<bool> woken = co_await wake->wait(/*cancellable=*/true);
  std::lock_guard lock(mu_);
  waiting_.erase(ticket);
  co_return woken.value_or(false) && !broken_ && turn_ == ticket;
}

void PeerLink::pass_turn(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  if (broken_ || turn_ != ticket) return;
  turn_ = ticket + 1;
  if (auto it = waiting_.find(turn_); it != waiting_.end()) it->second->set(true);
}

void PeerLink::break_link() {
  std::vector<std::shared_ptr<net::detail::Oneshot<bool>>> woken;
  {
    std::lock_guard lock(mu_);
    if (broken_) return;
    broken_ = true;
    for (auto& [ticket, wake] : waiting_) woken.push_back(wake);
    waiting_.clear();
    // The reader and writer on the stream see an error at once; the socket itself
    // closes with the last holder of the link.
    std::error_code ignored;
    stream_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  for (const auto& wake : woken) wake->set(false);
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
