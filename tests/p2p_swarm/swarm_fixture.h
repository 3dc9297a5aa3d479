// Test helpers for the running swarm: a small release with a chunk store, a swarm
// record built by hand around it (no sockets, no tasks), and loopback peers.
#pragma once


#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "chunk_store/release_fixture.h"
#include "net/runtime.h"
#include "net/time_limit.h"
#include "p2p_swarm/swarm.h"
#include "p2p_swarm/wire_io.h"
#include "support/network.h"
#include "support/temp_dir.h"

namespace orv::test {

// A release of 9 chunks (so its bitfield has 2 bytes) with every chunk present in the
// cache unless `complete` is false (then nothing is present). The release files are not
// installed: uploads read the cache.
struct SwarmRelease {
  explicit SwarmRelease(bool complete = true)
      : rel(make_release(files())), store(ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index)) {
    if (!complete) return;
    fill_cache(rel, *store);
  }
  static std::vector<FileSpec> files() {
    return {{"a.bin", pseudo_random_bytes(11, 9 * 300), {300, 300, 300, 300, 300, 300, 300, 300, 300}}};
  }
  const UniqueChunk& chunk(std::size_t i) const { return rel.index->unique_chunks.at(i); }
  TempDir dir;
  TestRelease rel;
  ChunkStorePtr store;
};

// A swarm record around `store` with a fixed identity and no sockets or tasks.
inline std::shared_ptr<Swarm> hand_built_swarm(ChunkStorePtr store, std::uint32_t cap_kbps = 0) {
  auto swarm = std::make_shared<Swarm>();
  swarm->short_id = 0x0001a2b3;
  swarm->tcp_port = 40000;
  swarm->peer_id = make_peer_id(swarm->short_id, swarm->tcp_port);
  swarm->version = store->index().manifest.version;
  swarm->store = std::move(store);
  swarm->upload_limiter = UploadLimiter::create(cap_kbps);
  return swarm;
}

inline asio::awaitable<asio::ip::tcp::socket> connect_loopback(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return socket;
}

// One frame within 5 s; none when the connection ended (or nothing came in time).
inline asio::awaitable<std::optional<WireMessage>> read_reply(asio::ip::tcp::socket& socket) {
  auto frame = co_await net::with_timeout(std::chrono::seconds(5), read_wire_frame(socket));
  if (!frame || !*frame) co_return std::nullopt;
  co_return std::move(**frame);
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace orv::test
