/*
 * Starts and runs the local peer's swarm record. `Swarm::start` binds the TCP listener and UDP
 * socket (each falling back to any free port), fills the identity fields from the real ports, a
 * random short id and LAN addresses found by route queries, then spawns the listener, UDP punch
 * loop and SSDP probe. The announce helpers read the record's live counters, and `stop_slot`
 * retires a swarm by emptying its slot and raising its flag.
 */
#include "p2p_swarm/swarm.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include <asio/ip/address_v4.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "core/random.h"
#include "net/runtime.h"
#include "p2p_swarm/server.h"
#include "p2p_swarm/ssdp.h"
#include "p2p_swarm/tracker.h"
#include "p2p_swarm/udp_punch.h"

namespace orv {

SwarmUdpSocket::SwarmUdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;  // without it a send may wait a moment; nothing breaks
  // Non-blocking sends fail at once with a would-block error instead of waiting, and `send_to`
  // then returns false.
  socket_.non_blocking(true, ignored);
}

bool SwarmUdpSocket::send_to(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& to) {
  std::error_code ec;
  // Serialises concurrent senders on the shared socket; the receiving task does not take this
  // lock.
  std::lock_guard lock(send_mu_);
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  return !ec;
}

void Swarm::stop_slot(SharedSlot<std::shared_ptr<Swarm>>& slot) {
  // The flag is set while the slot is locked, so nobody can find the retired swarm in
  // the slot without its flag; the record itself is let go after the lock.
  std::shared_ptr<Swarm> previous;
  slot.update([&previous](std::shared_ptr<Swarm>& value) {
    // The slot is left null and the old pointer handed out; if it was the last owner, the record
    // dies when `previous` leaves scope after the lock.
    previous = std::exchange(value, nullptr);
    if (previous) previous->stop_flag();
  });
}

SwarmAnnounceRequest Swarm::announce_request() const {
  AnnounceIdentity identity{peer_id, short_id, version, tcp_port, udp_port, lan_addrs};
  AnnounceCounters counters;
  counters.seeding_enabled = seeding_enabled.load();
  // A record without a store (default-constructed) announces zero present and total chunks.
  counters.present_count = store ? store->present_count() : 0;
  counters.chunk_count = store ? store->chunk_count() : 0;
  counters.upload_cap_kbps = upload_limiter ? upload_limiter->cap_kbps() : 0;
  return make_announce_request(identity, counters);
}

asio::awaitable<Result<SwarmAnnounceResponse>> Swarm::announce() {
  // Read before the await and handed to the merge as the total chunk count of listed peers.
  const std::uint64_t chunk_count = store ? store->chunk_count() : 0;
  // Named, not temporaries: g++ 12 may destroy temporaries of a co_await expression twice.
  net::Client shared_client = client;
  std::string url = base_url;
  SwarmAnnounceRequest request = announce_request();
  co_return co_await announce_and_merge(std::move(shared_client), std::move(url), std::move(request), table,
                                        chunk_count, lan_peer_seen);
}

bool Swarm::send_udp(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& to) const {
  // Short-circuits: with no socket nothing is sent and the result is false.
  return udp_socket && udp_socket->send_to(datagram, to);
}

asio::awaitable<std::uint64_t> banned_peer_count(Swarm& swarm) {
  // The read lock lasts while `banned` is alive, so the size is taken under it.
  auto banned = co_await swarm.table.banned.read();
  co_return static_cast<std::uint64_t>(banned->size());
}

std::string make_peer_id(std::uint32_t short_id, std::uint16_t tcp_port) {
  char hex[9];
  // Nine bytes hold eight hex digits plus the terminator: short id 0x1a2b and port 7000 give
  // "hv-peer-00001a2b-7000".
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(short_id));
  return "hv-peer-" + std::string(hex) + "-" + std::to_string(tcp_port);
}

std::uint32_t short_id_from_draw(std::uint32_t draw) {
  // Zero is the unstarted record's short id, so a zero draw is replaced; every nonzero draw is
  // kept as is.
  return draw == 0 ? 0xB5500001u : draw;
}

bool usable_lan_address(const std::array<std::uint8_t, 4>& address) {
  const bool unspecified = std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
  return !unspecified && address[0] != 127;
}

namespace {

// Probe targets for LAN discovery: typical home-router and private-network gateways and
// one public address, so that the system names the source address of each route.
constexpr std::array<std::string_view, 4> kLanProbeTargets = {"192.168.1.1:80", "10.0.0.1:80", "172.16.0.1:80",
                                                              "1.1.1.1:80"};

// The local IPv4 address the system would use towards `target`, if any.
std::optional<asio::ip::address_v4> route_source_address(asio::io_context& io, std::string_view target) {
  const std::size_t colon = target.rfind(':');
  std::error_code ec;
  asio::ip::udp::resolver resolver(io);
  auto results = resolver.resolve(std::string(target.substr(0, colon)), std::string(target.substr(colon + 1)),
                                  asio::ip::resolver_base::numeric_host | asio::ip::resolver_base::numeric_service, ec);
  if (ec) return std::nullopt;
  asio::ip::udp::socket socket(io);
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
  if (ec) return std::nullopt;
  bool connected = false;
  for (const auto& entry : results) {
    if (!entry.endpoint().address().is_v4()) continue;
    // A UDP connect sends no packet; it only fixes the route and with it the local address. The
    // first IPv4 entry that connects is used.
    socket.connect(entry.endpoint(), ec);
    if (!ec) {
      connected = true;
      break;
    }
  }
  if (!connected) return std::nullopt;
  // After the connect, the local endpoint carries the source address the system chose for that
  // route.
  const asio::ip::udp::endpoint local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  return local.address().to_v4();
}

}  // namespace

std::vector<std::string> discover_lan_addrs(std::uint16_t tcp_port) {
  asio::io_context io;  // only for the blocking socket calls; never run
  std::vector<asio::ip::address_v4> found;
  for (std::string_view target : kLanProbeTargets) {
    std::optional<asio::ip::address_v4> address = route_source_address(io, target);
    if (!address || !usable_lan_address(address->to_bytes())) continue;
    // Several targets often share one route, so the same address would repeat; only its first
    // discovery is kept, in target order.
    if (std::find(found.begin(), found.end(), *address) == found.end()) found.push_back(*address);
  }
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto& address : found) out.push_back(address.to_string() + ":" + std::to_string(tcp_port));
  return out;
}

namespace {

using asio::ip::tcp;
using asio::ip::udp;

Result<tcp::acceptor> listen_on(const asio::any_io_executor& ex, std::uint16_t port) {
  std::error_code ec;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint at(asio::ip::address_v4::any(), port);
  acceptor.open(at.protocol(), ec);
  // Lets a restarted process bind the port again while old connections still linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  // Each step runs only if every earlier one succeeded, so the message returned is that of the
  // first failure.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

Result<udp::socket> bind_udp(const asio::any_io_executor& ex, std::uint16_t port) {
  std::error_code ec;
  udp::socket socket(ex);
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) return fail(ec.message());
  return socket;
}

// The requested port, else any free one; the error of the second attempt.
template <typename Bind>
auto bind_with_fallback(Bind bind, const asio::any_io_executor& ex, std::uint16_t port) {
  auto bound = bind(ex, port);
  // Port 0 asks the system for any free port; when the requested port was already 0 the retry
  // repeats the same request.
  if (!bound) bound = bind(ex, 0);
  return bound;
}

template <typename Socket>
Result<std::uint16_t> local_port(const Socket& socket) {
  std::error_code ec;
  // With a fallback or port 0 the real port is known only from the bound socket.
  const auto local = socket.local_endpoint(ec);
  if (ec) return fail(ec.message());
  return local.port();
}

asio::awaitable<void> probe_gateway(std::uint16_t tcp_port) {
  co_await ssdp_probe(tcp_port);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Swarm>>> Swarm::start(std::string server_url, std::string relay_addr,
                                                             net::Client client, ChunkStorePtr store,
                                                             std::uint32_t upload_cap_kbps, std::uint16_t p2p_port) {
  const asio::any_io_executor ex = net::context_executor(co_await asio::this_coro::executor);
  // Only a listener failure is wrapped with its own message; later errors pass through unchanged.
  Result<tcp::acceptor> listener = bind_with_fallback(listen_on, ex, p2p_port);
  if (!listener) co_return fail("Failed binding P2P TCP listener", std::move(listener).error());
  // On a later failure the record and the bound listener are dropped as the coroutine returns,
  // closing the socket.
  auto swarm = std::make_shared<Swarm>();
  Result<std::uint16_t> tcp_port = local_port(*listener);
  if (!tcp_port) co_return tl::unexpected(std::move(tcp_port).error());
  // Asks for the same port number as the listener, but falls back on its own, so the TCP and UDP
  // ports may differ.
  Result<udp::socket> udp_socket = bind_with_fallback(bind_udp, ex, p2p_port);
  if (!udp_socket) co_return tl::unexpected(std::move(udp_socket).error());
  Result<std::uint16_t> udp_port = local_port(*udp_socket);
  if (!udp_port) co_return tl::unexpected(std::move(udp_port).error());

  // The random 64-bit value is cut to its low 32 bits before the zero check.
  swarm->short_id = short_id_from_draw(static_cast<std::uint32_t>(random_u64()));
  swarm->tcp_port = *tcp_port;
  swarm->udp_port = *udp_port;
  // Uses the port the listener actually got, so it must follow the assignment of `tcp_port`.
  swarm->peer_id = make_peer_id(swarm->short_id, swarm->tcp_port);
  swarm->lan_addrs = discover_lan_addrs(swarm->tcp_port);
  // `start` needs a non-null store: its manifest supplies the version.
  swarm->version = store->index().manifest.version;
  swarm->base_url = net::trim_trailing_slashes(server_url);
  swarm->relay_addr = std::move(relay_addr);
  swarm->client = std::move(client);
  swarm->store = std::move(store);
  swarm->udp_socket = std::make_shared<SwarmUdpSocket>(std::move(*udp_socket));
  swarm->upload_limiter = UploadLimiter::create(upload_cap_kbps);

  // Detached: nothing waits for them; each holds the swarm while it runs.
  net::spawn(ex, listener_loop(std::move(*listener), swarm));
  // The tasks are spawned only once every field is set, so none sees a half-built record.
  net::spawn(ex, udp_punch_loop(swarm));
  net::spawn(ex, probe_gateway(swarm->tcp_port));
  co_return swarm;
}

}  // namespace orv
