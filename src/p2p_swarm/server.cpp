#include "p2p_swarm/server.h"

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime.h"
#include "net/time_limit.h"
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

// Answers one CHUNK_REQ with CHUNK_DATA (paced, counted once sent) or CHUNK_MISSING.
// The wait for the upload limiter comes first and holds nothing, since a capped seeder
// may have many requests waiting at once; only then are the chunk's bytes reserved from
// the inbound budget, for as long as they are held. When the budget stays short, or the
// cap already has more bytes queued than it sends in kUploadQueueWait, the caller hears
// that the chunk is missing and asks elsewhere or later: cutting the connection or
// letting the reply come too late would count as a failure of an honest seeder.
asio::awaitable<Status> serve_chunk(asio::ip::tcp::socket& socket, Swarm& swarm,
                                    const std::vector<std::uint8_t>& request) {
  Digest32 digest{};
  std::copy(request.begin(), request.end(), digest.begin());
  const std::optional<std::size_t> listed = servable_size(swarm, digest);
  if (!listed) co_return co_await write_reply(socket, kMsgChunkMissing, request);
  if (swarm.upload_limiter && !co_await swarm.upload_limiter->acquire_within(*listed, kUploadQueueWait)) {
    co_return co_await write_reply(socket, kMsgChunkMissing, request);
  }
  const std::optional<InboundLimits::Lease> held = co_await reserve_for_reply(swarm, *listed);
  if (!held) co_return co_await write_reply(socket, kMsgChunkMissing, request);
  std::optional<Bytes> chunk = co_await chunk_to_serve(swarm, digest);
  if (!chunk) co_return co_await write_reply(socket, kMsgChunkMissing, request);
  std::optional<Status> written =
      co_await net::with_timeout(kInboundWriteLimit, write_wire_frame(socket, kMsgChunkData, digest, *chunk));
  Status sent = written ? std::move(*written) : fail("Peer did not take the reply in time");
  if (!sent) co_return sent;
  swarm.bytes_uploaded.fetch_add(chunk->size());
  swarm.chunks_uploaded.fetch_add(1);
  co_return Status{};
}

// One frame's reply; an error ends the session.
asio::awaitable<Status> handle_frame(asio::ip::tcp::socket& socket, const asio::ip::address& remote, Swarm& swarm,
                                     const WireMessage& frame) {
  switch (frame.msg_type) {
    case kMsgHello: {
      co_await learn_peer(swarm, frame.payload, remote);
      const std::vector<std::uint8_t> bitfield = offered_bitfield(swarm);
      co_return co_await write_reply(socket, kMsgBitfieldResp, bitfield);
    }
    case kMsgChunkReq:
      if (frame.payload.size() != kDigestSize) {
        co_return fail("Invalid CHUNK_REQ length " + std::to_string(frame.payload.size()));
      }
      co_return co_await serve_chunk(socket, swarm, frame.payload);
    default:
      co_return Status{};  // other types are read whole and ignored
  }
}

}  // namespace

namespace {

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

}  // namespace

namespace {

// Frames that ask for something: only these keep a session open.
bool asks_for_something(const WireMessage& frame) {
  return frame.msg_type == kMsgHello || frame.msg_type == kMsgChunkReq;
}

}  // namespace

asio::awaitable<Status> inbound_session(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote,
                                        std::shared_ptr<Swarm> swarm, std::uint64_t session) {
  auto idle_since = std::chrono::steady_clock::now();
  while (!swarm->stopping()) {
    const auto left = idle_since + swarm->inbound_idle_limit - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return Status{};
    std::optional<std::optional<InboundFrame>> read = co_await net::with_timeout(left, read_inbound_frame(socket, *swarm));
    if (!read || !*read) co_return Status{};  // idle too long, end of stream, read error, oversized, no room
    std::optional<InboundFrame>& frame = *read;
    if (!frame->message) co_return fail(frame->message.error());  // a CHUNK_REQ of the wrong size
    if (!asks_for_something(*frame->message)) continue;          // read, dropped, and no reason to stay
    swarm->inbound.mark_busy(session);
    Status handled = co_await handle_frame(socket, remote.address(), *swarm, *frame->message);
    idle_since = std::chrono::steady_clock::now();
    swarm->inbound.mark_idle(session, idle_since);
    if (!handled) co_return handled;
  }
  co_return Status{};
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
