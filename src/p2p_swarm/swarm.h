// The peer-to-peer swarm of one sync: the running record of the local peer.
//
// A `Swarm` holds the local peer's identity (`peer_id`, `short_id`, release `version`),
// its TCP and UDP ports, its LAN addresses, the sync's HTTP client and chunk store, the
// peer table (`table.peers`, `table.banned`), the upload limiter and three switches
// (`seeding_enabled`, `stop`, `lan_peer_seen`). `Swarm::start` binds the sockets,
// builds the record and spawns its background tasks (the chunk server's listener, the
// UDP relay task and the SSDP probe). The swarm outlives the sync that started it: it
// stays in the `swarm` slot of UiSharedState, serving chunks while `seeding_enabled` is
// set, until the next sync retires it with `Swarm::stop_slot` (which sets `stop`).
//
// Ownership: shared by std::shared_ptr among the slot, the sync pipeline and every task
// working for the swarm; the record is freed when the last of them lets go. The UDP
// socket is bound to the runtime's executor, so a started swarm must be released
// before the Runtime is destroyed (or by its shutdown, with the tasks that hold it).
//
// Invariants after start: `peer_id`, `short_id`, the ports, `version`, `base_url`,
// `relay_addr` and `lan_addrs` never change; `short_id` is never 0.
//
// Thread-safety: the constant fields may be read from any thread. The switches and
// counters are atomics, read and written from any thread without a lock. `table` is
// guarded by its own awaitable locks (lock order in p2p_swarm/peer_table.h). A
// default-constructed Swarm is an empty record with no sockets and no tasks (only its
// flags are of use).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "chunk_store/chunk_store.h"
#include "core/error.h"
#include "net/http_client.h"
#include "p2p_swarm/inbound_limits.h"
#include "p2p_swarm/peer_table.h"
#include "p2p_swarm/tracker_records.h"
#include "p2p_swarm/upload_limiter.h"
#include "sync_state/status.h"

namespace orv {

// The swarm's UDP socket, shared by the relay task (the only receiver) and the outbound
// connections (which send introduction requests). Sends are serialised by a mutex and
// never wait: a datagram that cannot go out at once is dropped.
class SwarmUdpSocket {
 public:
  // Puts `socket` into non-blocking mode (sends never wait; the receiver's asynchronous
  // operations then leave the socket's mode alone while sends run beside them).
  explicit SwarmUdpSocket(asio::ip::udp::socket socket);

  // Sends one datagram to `to`; false on any error (errors are not reported further).
  bool send_to(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& to);

  // The socket itself, for the one receiving task.
  [[nodiscard]] asio::ip::udp::socket& socket() { return socket_; }

 private:
  std::mutex send_mu_;
  asio::ip::udp::socket socket_;
};

class Swarm {
 public:
  // ----- identity and configuration (fixed after start)
  std::string peer_id;                 // "hv-peer-{short_id:08x}-{tcp_port}"
  std::string version;                 // release version of the verified manifest
  std::string base_url;                // server URL without trailing '/'
  std::string relay_addr;              // UDP relay "host:port"
  std::vector<std::string> lan_addrs;  // "a.b.c.d:{tcp_port}", discovery order
  std::uint32_t short_id = 0;          // never 0 once started
  std::uint16_t tcp_port = 0;          // port the listener actually got
  std::uint16_t udp_port = 0;          // port the UDP socket actually got

  // ----- shared parts
  net::Client client;                          // the sync's HTTP client (tracker announce)
  ChunkStorePtr store;                         // the sync's chunk store
  std::shared_ptr<SwarmUdpSocket> udp_socket;  // relay registration and punching
  std::shared_ptr<UploadLimiter> upload_limiter;
  PeerTable table;  // `peers` and `banned`
  InboundLimits inbound;  // sessions and buffers of the chunk server's callers
  // How long an inbound session may go without a HELLO or CHUNK_REQ.
  std::chrono::milliseconds inbound_idle_limit{kInboundIdleLimit};

  // ----- switches and counters (atomics)
  std::atomic<bool> seeding_enabled{true};        // false: serve nothing, announce 0 chunks
  std::atomic<bool> stop{false};                  // set once when a later sync retires the swarm
  std::atomic<bool> lan_peer_seen{false};         // a usable LAN peer was announced (never cleared)
  std::atomic<std::uint64_t> bytes_uploaded{0};   // zstd bytes sent in CHUNK_DATA replies
  std::atomic<std::uint64_t> chunks_uploaded{0};  // CHUNK_DATA replies sent

  // Binds the sockets, discovers the LAN addresses, builds the swarm and spawns its
  // tasks (listener, UDP relay task, SSDP probe) detached on the runtime behind the
  // calling task (not on its strand).
  // `server_url` may end in '/'; `relay_addr` is "host:port"; `p2p_port` 0 asks for any
  // free port. A busy port is not an error: the listener and the UDP socket each fall
  // back to a free port. Must run in a task of the Runtime.
  // Errors: "Failed binding P2P TCP listener" (cause: the bind error); the system error
  // of the UDP bind or of reading a local address.
  [[nodiscard]] static asio::awaitable<Result<std::shared_ptr<Swarm>>> start(std::string server_url,
                                                                             std::string relay_addr, net::Client client,
                                                                             ChunkStorePtr store,
                                                                             std::uint32_t upload_cap_kbps,
                                                                             std::uint16_t p2p_port);

  // Takes the swarm out of `slot` (leaving it empty) and sets that swarm's `stop`; an
  // empty slot stays empty. Holds the slot's lock only for the take.
  static void stop_slot(SharedSlot<std::shared_ptr<Swarm>>& slot);

  // Asks the swarm's tasks to stop serving; they notice the flag at their next turn.
  void stop_flag() { stop.store(true); }
  [[nodiscard]] bool stopping() const { return stop.load(); }

  void set_seeding(bool enabled) { seeding_enabled.store(enabled); }

  // The announce body as of now (seeding switch, present count and cap read live).
  [[nodiscard]] SwarmAnnounceRequest announce_request() const;

  // Tells the tracker about the local peer and merges the usable peers it lists into
  // `table` (setting `lan_peer_seen` for a LAN peer). Returns the reply unchanged.
  // Errors: those of `announce_to_tracker` (p2p_swarm/tracker.h); nothing changes then.
  [[nodiscard]] asio::awaitable<Result<SwarmAnnounceResponse>> announce();

  // Sends one datagram on the swarm's UDP socket; false when the swarm has none or the
  // send failed.
  bool send_udp(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& to) const;
};

// The number of ids in `banned` (read under its read lock).
[[nodiscard]] asio::awaitable<std::uint64_t> banned_peer_count(Swarm& swarm);

// "hv-peer-" + `short_id` as 8 lower-case hex digits + "-" + `tcp_port` in decimal.
[[nodiscard]] std::string make_peer_id(std::uint32_t short_id, std::uint16_t tcp_port);

// A random draw turned into a short id: the draw itself, or 0xB5500001 for 0.
[[nodiscard]] std::uint32_t short_id_from_draw(std::uint32_t draw);

// The local IPv4 addresses that routes to well-known private and public targets would
// use, as "a.b.c.d:{tcp_port}", each once, in discovery order. Uses short-lived
// blocking UDP sockets (a UDP connect sends nothing); every failure is silent and the
// list may be empty. Loopback and 0.0.0.0 are never listed.
[[nodiscard]] std::vector<std::string> discover_lan_addrs(std::uint16_t tcp_port);

// The address filter of LAN discovery on raw IPv4 bytes: false for 0.0.0.0 and 127.x.
[[nodiscard]] bool usable_lan_address(const std::array<std::uint8_t, 4>& address);

}  // namespace orv
