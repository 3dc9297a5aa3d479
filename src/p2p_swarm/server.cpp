#include "p2p_swarm/server.h"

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

// Answers one CHUNK_REQ with CHUNK_DATA (paced, counted once sent) or CHUNK_MISSING.
asio::awaitable<Status> serve_chunk(asio::ip::tcp::socket& socket, Swarm& swarm,
                                    const std::vector<std::uint8_t>& request) {
  Digest32 digest{};
  std::copy(request.begin(), request.end(), digest.begin());
  std::optional<Bytes> chunk = co_await chunk_to_serve(swarm, digest);
  if (!chunk) co_return co_await write_reply(socket, kMsgChunkMissing, request);
  if (swarm.upload_limiter) co_await swarm.upload_limiter->acquire(chunk->size());
  Bytes reply;
  reply.reserve(kDigestSize + chunk->size());
  reply.insert(reply.end(), digest.begin(), digest.end());
  reply.insert(reply.end(), chunk->begin(), chunk->end());
  Status sent = co_await write_reply(socket, kMsgChunkData, reply);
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

asio::awaitable<Status> inbound_session(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote,
                                        std::shared_ptr<Swarm> swarm) {
  while (!swarm->stopping()) {
    std::optional<Result<WireMessage>> frame = co_await net::with_timeout(kInboundFrameLimit, read_wire_frame(socket));
    if (!frame || !*frame) co_return Status{};  // timeout, end of stream, read error, oversized
    Status handled = co_await handle_frame(socket, remote.address(), *swarm, **frame);
    if (!handled) co_return handled;
  }
  co_return Status{};
}

namespace {

asio::awaitable<void> discard_result(asio::awaitable<Status> session) {
  (void)co_await std::move(session);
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
    socket.set_option(asio::ip::tcp::no_delay(true), ec);  // a failure only costs latency
    net::spawn(listener.get_executor(), discard_result(inbound_session(std::move(socket), remote, swarm)));
  }
  std::error_code ignored;
  listener.close(ignored);
}

}  // namespace orv
