#include "p2p_swarm/peer_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime.h"
#include "net/time_limit.h"
#include "p2p_swarm/wire_io.h"

namespace orv {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What the remote end does with the request of the same position.
struct Act {
  enum Kind { Reply, Silent, Close } kind = Reply;
  std::chrono::milliseconds delay{0};  // before a reply or the close
};
const Act kReply{Act::Reply};
const Act kSilent{Act::Silent};
// Closes once the reply before has surely been read: data still unread when a reset
// comes in may be dropped.
const Act kClose{Act::Close, std::chrono::milliseconds(150)};
Act late(std::chrono::milliseconds d) {
  return Act{Act::Reply, d};
}

// Answers the frames of one connection in order, each as the script says (a reply
// echoes its request's payload); past the script's end it answers every frame.
asio::awaitable<void> scripted_remote(tcp::socket socket, std::vector<Act> script) {
  for (std::size_t i = 0;; ++i) {
    auto frame = co_await read_wire_frame(socket);
    if (!frame) co_return;
    const Act act = i < script.size() ? script[i] : kReply;
    if (act.kind == Act::Silent) continue;
    co_await net::sleep_for(act.delay);
    if (act.kind == Act::Close) co_return;  // the socket closes here
    if (!co_await write_wire_frame(socket, kMsgChunkData, frame->payload)) co_return;
  }
}

// What one request saw.
enum class Seen { Own, Other, TimedOut, BrokeBefore, Failed, Cancelled };

const char* name_of(Seen s) {
  switch (s) {
    case Seen::Own: return "its own reply";
    case Seen::Other: return "another request's reply";
    case Seen::TimedOut: return "timed out";
    case Seen::BrokeBefore: return "broke before its turn";
    case Seen::Failed: return "failed";
    case Seen::Cancelled: return "cancelled";
  }
  return "?";
}

Seen seen_of(const LinkReply& r, const Bytes& payload) {
  if (r.broken_by_another) return Seen::BrokeBefore;
  if (r.timed_out) return Seen::TimedOut;
  if (!r.reply) return Seen::Failed;
  return r.reply->payload == payload ? Seen::Own : Seen::Other;
}

struct Outcome {
  std::vector<Seen> seen;
  bool broken = false;
  std::size_t outstanding = 0;
};

// Writes one request per entry of `want` on one link, each as soon as the one before it
// is written (so all are under way at once), with `limit` for each reply; the request
// at `cancel_at` is cancelled after `cancel_after`.
asio::awaitable<Outcome> run_pipeline(std::vector<Act> script, std::size_t requests, std::chrono::milliseconds limit,
                                      std::optional<std::size_t> cancel_at, std::chrono::milliseconds cancel_after) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto remote = net::spawn(ex, scripted_remote(co_await acceptor.async_accept(asio::use_awaitable), std::move(script)));

  LinkSlot slot;
  **slot.try_lock() = std::make_shared<PeerLink>(std::move(client));
  std::vector<Bytes> payloads;
  for (std::size_t i = 0; i < requests; ++i) payloads.push_back(Bytes(32, static_cast<std::uint8_t>(i + 1)));
  std::vector<net::JoinHandle<LinkReply>> running;
  for (std::size_t i = 0; i < requests; ++i) {
    LinkSlot::Guard turn = co_await slot.lock();
    PeerLinkPtr link = *turn;
    running.push_back(net::spawn(ex, exchange_on_link(link, std::move(turn), kMsgChunkReq, payloads[i], limit)));
  }
  if (cancel_at) {
    co_await net::sleep_for(cancel_after);
    running[*cancel_at].abort();
  }
  Outcome out;
  for (std::size_t i = 0; i < requests; ++i) {
    auto joined = co_await net::with_timeout(10s, running[i].join());
    if (!joined || !*joined) {
      out.seen.push_back(Seen::Cancelled);
      continue;
    }
    out.seen.push_back(seen_of(**joined, payloads[i]));
  }
  const PeerLinkPtr link = **slot.try_lock();
  out.broken = link->broken();
  out.outstanding = link->outstanding();
  remote.abort();
  co_return out;
}

TEST(PeerLinkTest, RepliesGoToTheirRequestsInOrderAndAFailureFailsEveryRequestWaiting) {
  using enum Seen;
  struct Case {
    const char* name;
    std::vector<Act> script;
    std::vector<Seen> want;
    bool want_broken;
    std::optional<std::size_t> cancel_at = std::nullopt;
  };
  const std::vector<Case> cases{
      {"every reply, some slow but in time", {kReply, late(150ms), kReply, late(100ms)}, {Own, Own, Own, Own}, false},
      {"a reply that never comes: the requests behind it are failed at once",
       {kReply, kSilent, kSilent, kSilent},
       {Own, TimedOut, BrokeBefore, BrokeBefore},
       true},
      {"a late reply is never read by the next request",
       {kReply, late(700ms), kReply, kReply},
       {Own, TimedOut, BrokeBefore, BrokeBefore},
       true},
      {"the peer closes with several requests waiting", {kReply, kClose}, {Own, Failed, BrokeBefore, BrokeBefore}, true},
      // Replies are matched by position alone: the digest check of each reply is what
      // rejects those of a peer that skipped one.
      {"a skipped reply shifts the rest", {kReply, kSilent}, {Own, Other, Other, TimedOut}, true},
      {"a request cancelled before its reply breaks the link for those behind it",
       {kReply, kSilent, kSilent, kSilent},
       {Own, Cancelled, BrokeBefore, BrokeBefore},
       true,
       1},
  };
  net::Runtime rt{2};
  for (const Case& c : cases) {
    auto out = rt.block_on(run_pipeline(c.script, c.want.size(), 400ms, c.cancel_at, 150ms));
    ASSERT_TRUE(out) << c.name;
    ASSERT_EQ(out->seen.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(name_of(out->seen[i]), std::string(name_of(c.want[i]))) << c.name << ", request " << i;
    }
    EXPECT_EQ(out->broken, c.want_broken) << c.name;
    EXPECT_EQ(out->outstanding, 0u) << c.name;
  }
}

}  // namespace
}  // namespace orv
