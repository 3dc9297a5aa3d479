#include "p2p_swarm/server.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime.h"
#include "net/time_limit.h"
#include "p2p_swarm/reply_turns.h"
#include "p2p_swarm/swarm.h"
#include "p2p_swarm/wire_io.h"

namespace orv {

bool is_lan_ip(const asio::ip::address& ip) {
  if (ip.is_v6()) return ip.to_v6() == asio::ip::address_v6::loopback();
  const auto b = ip.to_v4().to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && b[1] >= 16 && b[1] <= 31);
}

TrackerPeerDescriptor hello_descriptor(const HelloPayload& hello, const asio::ip::address& remote,
                                       std::uint64_t chunk_count) {
  TrackerPeerDescriptor d;
  d.peer_id = hello.peer_id;
  d.ip = remote.to_string();
  d.tcp_port = hello.tcp_port;
  d.same_lan = is_lan_ip(remote);
  if (d.same_lan) {
    const std::string host = remote.is_v6() ? "[" + d.ip + "]" : d.ip;
    d.lan_addrs.push_back(host + ":" + std::to_string(hello.tcp_port));
  }
  d.total_chunks = chunk_count;
  return d;
}

namespace {

std::uint64_t chunk_count_of(const Swarm& swarm) {
  return swarm.store ? swarm.store->chunk_count() : 0;
}

// Enters the sender of a HELLO into the peer table unless it is unusable, ourselves,
// banned or already known (a known peer is left exactly as it is).
asio::awaitable<void> learn_peer(Swarm& swarm, const std::vector<std::uint8_t>& payload,
                                 const asio::ip::address& remote) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  Result<HelloPayload> hello = parse_hello_payload(text);
  if (!hello || hello->peer_id.empty() || hello->peer_id == swarm.peer_id || hello->tcp_port == 0) co_return;
  if (hello->peer_id.size() > kMaxHelloPeerIdBytes) co_return;
  {
    auto banned = co_await swarm.table.banned.read();
    if (banned->contains(hello->peer_id)) co_return;
  }
  auto peers = co_await swarm.table.peers.write();
  if (peers->contains(hello->peer_id) || peers->size() >= kMaxPeersFromHello) co_return;
  const std::uint64_t chunks = chunk_count_of(swarm);
  peers->emplace(hello->peer_id, Peer::create(hello_descriptor(*hello, remote, chunks), chunks));
}

// The bitfield we offer: the store's while seeding, else the same length all zero.
std::vector<std::uint8_t> offered_bitfield(const Swarm& swarm) {
  if (!swarm.store) return {};
  if (swarm.seeding_enabled.load()) return swarm.store->have_bitfield();
  return std::vector<std::uint8_t>((swarm.store->chunk_count() + 7) / 8, 0);
}

// The stored zstd frame of the chunk `digest`, read on the blocking pool; none when we
// do not serve it (seeding off, not in the release, absent, unreadable).
asio::awaitable<std::optional<Bytes>> chunk_to_serve(const Swarm& swarm, const Digest32& digest) {
  if (!swarm.seeding_enabled.load() || !swarm.store) co_return std::nullopt;
  ChunkStorePtr store = swarm.store;
  auto read = [store, digest] { return store->read_chunk_for_upload(digest); };
  Result<std::optional<Bytes>> chunk = co_await net::run_blocking(std::move(read));
  if (!chunk) co_return std::nullopt;
  co_return std::move(*chunk);
}

// Writes one reply frame within kInboundWriteLimit; an error ends the session.
asio::awaitable<Status> write_reply(asio::ip::tcp::socket& socket, std::uint8_t msg_type,
                                    const std::vector<std::uint8_t>& payload) {
  std::optional<Status> sent = co_await net::with_timeout(kInboundWriteLimit, write_wire_frame(socket, msg_type, payload));
  if (!sent) co_return fail("Peer did not take the reply in time");
  co_return std::move(*sent);
}

// The stored size of the chunk `digest` as the release lists it, when we serve it now
// (seeding on, in the release, present); none otherwise.
std::optional<std::size_t> servable_size(const Swarm& swarm, const Digest32& digest) {
  if (!swarm.seeding_enabled.load() || !swarm.store) return std::nullopt;
  const ReleaseIndex& index = swarm.store->index();
  const auto i = index.index_of(digest);
  if (!i || !swarm.store->is_present(static_cast<std::uint64_t>(*i))) return std::nullopt;
  return static_cast<std::size_t>(index.unique_chunks[static_cast<std::size_t>(*i)].zstd_size);
}

// Longest wait for room in the inbound byte budget once the limiter has granted a
// chunk: replies to callers that read them give their room back within moments, and
// many grants of a capped limiter tend to end together.
constexpr std::chrono::seconds kBudgetWait{2};
constexpr std::chrono::milliseconds kBudgetRetryPause{10};

// `bytes` of the inbound budget, waiting up to kBudgetWait for room; none when it
// stays short (or the swarm stops).
asio::awaitable<std::optional<InboundLimits::Lease>> reserve_for_reply(Swarm& swarm, std::size_t bytes) {
  const auto until = std::chrono::steady_clock::now() + kBudgetWait;
  for (;;) {
    if (auto held = swarm.inbound.reserve_bytes(bytes)) co_return held;
    if (swarm.stopping() || std::chrono::steady_clock::now() >= until) co_return std::nullopt;
    co_await net::sleep_for(kBudgetRetryPause);
  }
}

// Longest wait for the upload cap that a request is queued for: well inside the reply
// limit of the peer that asked (8 s), so that an honest seeder with more callers than
// its cap serves in time is never taken for a dead one.
constexpr std::chrono::seconds kUploadQueueWait{4};

// What the session keeps of one frame: a HELLO whole (a large one only while the
// inbound budget has room, `held` then keeps the room), a CHUNK_REQ only at its fixed
// size, any other type read and dropped. None: the session ends quietly (end of
// stream, read error, oversized, no room).
struct InboundFrame {
  Result<WireMessage> message;
  std::optional<InboundLimits::Lease> held;
};

asio::awaitable<std::optional<InboundFrame>> read_inbound_frame(asio::ip::tcp::socket& socket, Swarm& swarm) {
  Result<WireHeader> header = co_await read_wire_header(socket);
  if (!header) co_return std::nullopt;
  InboundFrame frame{WireMessage{}, std::nullopt};
  switch (header->msg_type) {
    case kMsgHello:
      if (header->length > kInboundSmallFrame) {
        frame.held = swarm.inbound.reserve_bytes(header->length);
        if (!frame.held) co_return std::nullopt;
      }
      frame.message = co_await read_wire_payload(socket, *header);
      break;
    case kMsgChunkReq:
      if (header->length != kDigestSize) {
        frame.message = fail("Invalid CHUNK_REQ length " + std::to_string(header->length));
        co_return frame;
      }
      frame.message = co_await read_wire_payload(socket, *header);
      break;
    default:
      frame.message = co_await skip_wire_payload(socket, *header);
      break;
  }
  if (!frame.message) co_return std::nullopt;
  co_return frame;
}

// What a request is answered with, decided in the order the requests came in.
struct ReplyPlan {
  enum Kind { Bitfield, Chunk, Missing } kind = Missing;
  Digest32 digest{};
  // The chunk's room in the inbound budget, held until its reply has been written.
  std::optional<InboundLimits::Lease> held;
};

// Plans the answer to one CHUNK_REQ. The wait for the upload limiter comes first and
// holds nothing, since a capped seeder may have many requests waiting at once; only
// then are the chunk's bytes reserved from the inbound budget, for as long as they are
// held. When the budget stays short, or the cap already has more bytes queued than it
// sends in kUploadQueueWait, the caller hears that the chunk is missing and asks
// elsewhere or later: cutting the connection or letting the reply come too late would
// count as a failure of an honest seeder. Planned in request order, so that an earlier
// request of the session never waits for room that a later one took.
asio::awaitable<ReplyPlan> plan_chunk(Swarm& swarm, const std::vector<std::uint8_t>& request) {
  ReplyPlan plan;
  std::copy(request.begin(), request.end(), plan.digest.begin());
  const std::optional<std::size_t> listed = servable_size(swarm, plan.digest);
  if (!listed) co_return plan;
  if (swarm.upload_limiter && !co_await swarm.upload_limiter->acquire_within(*listed, kUploadQueueWait)) co_return plan;
  plan.held = co_await reserve_for_reply(swarm, *listed);
  if (plan.held) plan.kind = ReplyPlan::Chunk;
  co_return plan;
}

// What an inbound session shares with the tasks that answer its requests. The socket
// is read by the session and written by the task whose turn it is; all of them run on
// the session's strand.
struct SessionState {
  SessionState(asio::ip::tcp::socket s, std::shared_ptr<Swarm> sw, std::uint64_t id)
      : socket(std::move(s)), swarm(std::move(sw)), turns(kInboundReadAhead, busy_marker(swarm, id)) {}

  static ReplyTurns::BusyChange busy_marker(const std::shared_ptr<Swarm>& swarm, std::uint64_t id) {
    // The session's reference to the swarm outlives its turns.
    InboundLimits* limits = &swarm->inbound;
    return [limits, id](bool busy, ReplyTurns::Clock::time_point now) {
      if (busy) {
        limits->mark_busy(id);
      } else {
        limits->mark_idle(id, now);
      }
    };
  }

  // A reply could not be written whole: nothing more goes out, and the reader stops.
  void break_stream(Error why) {
    {
      std::lock_guard lock(mu);
      if (failure) failure = fail(std::move(why));
    }
    turns.break_all();
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  Status first_failure() {
    std::lock_guard lock(mu);
    return failure;
  }

  // Keeps the handle of an answering task (forgetting those that have ended), so that
  // a session that unwinds can stop them.
  void keep(net::JoinHandle<void> task) {
    std::lock_guard lock(mu);
    std::erase_if(tasks, [](const net::JoinHandle<void>& t) { return t.is_finished(); });
    tasks.push_back(std::move(task));
  }

  void abort_tasks() {
    std::lock_guard lock(mu);
    for (const auto& t : tasks) t.abort();
  }

  asio::ip::tcp::socket socket;
  std::shared_ptr<Swarm> swarm;
  ReplyTurns turns;
  std::mutex mu;
  Status failure;
  std::vector<net::JoinHandle<void>> tasks;
};

// Finishes a ticket on every path. A ticket that ends without its reply written
// breaks the stream: the replies after it would answer the wrong requests.
class TicketGuard {
 public:
  TicketGuard(SessionState& s, std::uint64_t ticket) : s_(s), ticket_(ticket) {}
  TicketGuard(const TicketGuard&) = delete;
  TicketGuard& operator=(const TicketGuard&) = delete;
  ~TicketGuard() {
    if (!answered_) s_.break_stream(Error("Reply abandoned"));
    s_.turns.finish(ticket_);
  }
  void answered() { answered_ = true; }

 private:
  SessionState& s_;
  std::uint64_t ticket_;
  bool answered_ = false;
};

// Writes the planned reply once the earlier ones have gone. A chunk is read from disk
// before the turn comes, side by side with the replies still ahead of it.
asio::awaitable<void> answer_request(std::shared_ptr<SessionState> s, std::uint64_t ticket, ReplyPlan plan) {
  TicketGuard guard(*s, ticket);
  // Declared after the guard: the room goes back before the ticket makes room for
  // another request.
  const std::optional<InboundLimits::Lease> held = std::move(plan.held);
  Swarm& swarm = *s->swarm;
  std::optional<Bytes> chunk;
  if (plan.kind == ReplyPlan::Chunk) chunk = co_await chunk_to_serve(swarm, plan.digest);
  if (!co_await s->turns.wait_turn(ticket)) {
    guard.answered();  // the stream is already broken; nothing to add
    co_return;
  }
  Status sent;
  if (plan.kind == ReplyPlan::Bitfield) {
    const std::vector<std::uint8_t> bitfield = offered_bitfield(swarm);
    sent = co_await write_reply(s->socket, kMsgBitfieldResp, bitfield);
  } else if (chunk) {
    std::optional<Status> written = co_await net::with_timeout(
        kInboundWriteLimit, write_wire_frame(s->socket, kMsgChunkData, plan.digest, *chunk));
    sent = written ? std::move(*written) : fail("Peer did not take the reply in time");
    if (sent) {
      swarm.bytes_uploaded.fetch_add(chunk->size());
      swarm.chunks_uploaded.fetch_add(1);
    }
  } else {
    const std::vector<std::uint8_t> digest(plan.digest.begin(), plan.digest.end());
    sent = co_await write_reply(s->socket, kMsgChunkMissing, digest);
  }
  if (!sent) s->break_stream(sent.error());
  guard.answered();
}

// Stops the answering tasks when the session unwinds before they have all ended (it
// was evicted, or the runtime stops).
class AbortTasksUnlessDrained {
 public:
  explicit AbortTasksUnlessDrained(SessionState& s) : s_(s) {}
  AbortTasksUnlessDrained(const AbortTasksUnlessDrained&) = delete;
  AbortTasksUnlessDrained& operator=(const AbortTasksUnlessDrained&) = delete;
  ~AbortTasksUnlessDrained() {
    if (drained_) return;
    s_.abort_tasks();
    s_.turns.break_all();
    std::error_code ignored;
    s_.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  void drained() { drained_ = true; }

 private:
  SessionState& s_;
  bool drained_ = false;
};

// Frames that ask for something: only these keep a session open.
bool asks_for_something(const WireMessage& frame) {
  return frame.msg_type == kMsgHello || frame.msg_type == kMsgChunkReq;
}

// How long the session waits for its next frame: the idle limit, counted from the end
// of the last reply (or the start), or in full while replies are still under way.
std::chrono::steady_clock::duration frame_wait(const SessionState& s) {
  const std::optional<ReplyTurns::Clock::time_point> idle = s.turns.idle_since();
  if (!idle) return s.swarm->inbound_idle_limit;
  return *idle + s.swarm->inbound_idle_limit - std::chrono::steady_clock::now();
}

// Reads the session's requests until it ends, planning each in turn and handing it to
// a task of its own; at most kInboundReadAhead are under way. Success for a quiet end.
asio::awaitable<Status> read_requests(std::shared_ptr<SessionState> s, const asio::ip::address& remote) {
  Swarm& swarm = *s->swarm;
  const auto ex = co_await asio::this_coro::executor;
  while (!swarm.stopping()) {
    co_await s->turns.wait_room();
    if (s->turns.broken()) co_return Status{};
    const auto left = frame_wait(*s);
    if (left <= std::chrono::steady_clock::duration::zero()) co_return Status{};
    std::optional<std::optional<InboundFrame>> read = co_await net::with_timeout(left, read_inbound_frame(s->socket, swarm));
    if (!read || !*read) co_return Status{};  // idle too long, end of stream, read error, oversized, no room
    std::optional<InboundFrame>& frame = *read;
    if (!frame->message) co_return fail(frame->message.error());  // a CHUNK_REQ of the wrong size
    if (!asks_for_something(*frame->message)) continue;          // read, dropped, and no reason to stay
    const std::uint64_t ticket = s->turns.take_ticket();
    ReplyPlan plan;
    if (frame->message->msg_type == kMsgHello) {
      co_await learn_peer(swarm, frame->message->payload, remote);
      plan.kind = ReplyPlan::Bitfield;
    } else {
      plan = co_await plan_chunk(swarm, frame->message->payload);
    }
    s->keep(net::spawn(ex, answer_request(s, ticket, std::move(plan))));
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> inbound_session(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote,
                                        std::shared_ptr<Swarm> swarm, std::uint64_t session) {
  auto s = std::make_shared<SessionState>(std::move(socket), std::move(swarm), session);
  AbortTasksUnlessDrained guard(*s);
  Status ended = co_await read_requests(s, remote.address());
  // The replies to the requests already read still go out (each within its limits).
  co_await s->turns.wait_drained();
  guard.drained();
  Status failed = s->first_failure();
  co_return failed ? ended : failed;
}

namespace {

// Runs a session and keeps its slot in the inbound limits until it ends. When the
// runtime stops, this task is destroyed while it waits, and the session may hold the
// last other reference to the swarm that owns the limits: the slot, a local declared
// after `keep`, gives its share back before the swarm can go.
asio::awaitable<void> discard_result(std::shared_ptr<Swarm> owner, asio::awaitable<Status> session,
                                     InboundLimits::Lease slot) {
  const std::shared_ptr<Swarm> keep = std::move(owner);
  [[maybe_unused]] const InboundLimits::Lease held = std::move(slot);
  (void)co_await std::move(session);
}

// The one reply of a refusal to a frame (wire.h): kNoSessionBitfield to a HELLO, an
// empty CHUNK_MISSING to a CHUNK_REQ; none to anything else.
asio::awaitable<bool> answer_refused_frame(asio::ip::tcp::socket& socket) {
  Result<WireHeader> header = co_await read_wire_header(socket);
  if (!header) co_return false;
  const bool hello = header->msg_type == kMsgHello && header->length <= kInboundSmallFrame;
  const bool request = header->msg_type == kMsgChunkReq && header->length == kDigestSize;
  if (!hello && !request) co_return false;
  if (!co_await read_wire_payload(socket, *header)) co_return false;
  const std::vector<std::uint8_t> reply =
      hello ? std::vector<std::uint8_t>(kNoSessionBitfield.begin(), kNoSessionBitfield.end()) : std::vector<std::uint8_t>{};
  co_return static_cast<bool>(co_await write_wire_frame(socket, hello ? kMsgBitfieldResp : kMsgChunkMissing, reply));
}

// Tells a caller that found no free session so, within kRefusalTimeLimit: the first
// frame is answered as above, and a second one too (a peer that does not know the
// refusal may send its request right after its HELLO), then the connection closes.
// `owner` keeps the swarm whose limits the lease belongs to (declared before the lease,
// so that the lease goes first).
asio::awaitable<void> refuse_session(asio::ip::tcp::socket socket, std::shared_ptr<Swarm> owner,
                                     InboundLimits::Lease refusal) {
  const std::shared_ptr<Swarm> keep = std::move(owner);
  [[maybe_unused]] const InboundLimits::Lease held = std::move(refusal);
  auto answer = [&socket]() -> asio::awaitable<bool> {
    if (co_await answer_refused_frame(socket)) (void)co_await answer_refused_frame(socket);
    co_return true;
  };
  (void)co_await net::with_timeout(kRefusalTimeLimit, answer());
  std::error_code ignored;
  socket.close(ignored);
}

// One accept within kStopCheckInterval: the socket and its remote address, an error, or
// none when nobody came in time.
asio::awaitable<std::optional<std::error_code>> accept_one(asio::ip::tcp::acceptor& listener,
                                                           asio::ip::tcp::socket& socket,
                                                           asio::ip::tcp::endpoint& remote) {
  auto accept = [&]() -> asio::awaitable<std::error_code> {
    std::error_code ec;
    co_await listener.async_accept(socket, remote, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  co_return co_await net::with_timeout(kStopCheckInterval, accept());
}

}  // namespace

asio::awaitable<void> listener_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<Swarm> swarm) {
  while (!swarm->stopping()) {
    asio::ip::tcp::endpoint remote;
    asio::ip::tcp::socket socket(listener.get_executor());
    std::optional<std::error_code> accepted = co_await accept_one(listener, socket, remote);
    // An accept that completed just as the wait ran out still has its caller.
    if (!accepted && socket.is_open()) accepted = std::error_code();
    if (!accepted) continue;  // look at `stop` again
    std::error_code ec = *accepted;
    if (ec) {
      co_await net::sleep_for(kAcceptRetryPause);
      continue;
    }
    std::optional<InboundLimits::Lease> admitted = swarm->inbound.admit_session(remote.address());
    if (!admitted) {
      // Past a cap: the caller hears that there is no slot for it now, or, when too
      // many refusals are under way, finds the connection closed at once.
      if (std::optional<InboundLimits::Lease> refusal = swarm->inbound.admit_refusal()) {
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        net::spawn(listener.get_executor(), refuse_session(std::move(socket), swarm, std::move(*refusal)));
      } else {
        socket.close(ec);
      }
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);  // a failure only costs latency
    socket.non_blocking(true, ec);  // so does this one (p2p_swarm/wire_io.h)
    const std::uint64_t session = admitted->session();
    const net::JoinHandle<void> task = net::spawn(
        listener.get_executor(),
        discard_result(swarm, inbound_session(std::move(socket), remote, swarm, session), std::move(*admitted)));
    // A newcomer that finds the table full ends the session idle longest this way.
    swarm->inbound.set_evictor(session, [task] { task.abort(); });
  }
  std::error_code ignored;
  listener.close(ignored);
}

}  // namespace orv
