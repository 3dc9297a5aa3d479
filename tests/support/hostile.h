// Hostile peers and callers for the real-binary tests and benchmarks, and a way to see
// what the launcher under test holds (peak memory, open descriptors).
//
// Everything here talks to 127.0.0.1 only, and every loop is bounded in count and in
// time. Each object stops its threads and closes its sockets when destroyed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace orv::test {

// A listening socket on 127.0.0.1 that never accepts: connections pile up in its
// small backlog and then time out, and nothing is ever answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A peer that answers every HELLO with a bitfield claiming all `chunk_count` chunks and
// then never delivers: a CHUNK_REQ gets no reply (Silent) or a CHUNK_DATA header
// announcing the chunk followed by one byte per second (Trickle). Or it does deliver,
// each chunk correctly but only `delay` after its request (Slow; `bodies` maps a
// chunk's 64 lowercase hex digits to its zstd frame, a chunk it lacks is answered
// CHUNK_MISSING). At most 64 connections are served at once (more are closed); each
// ends after `hold` at most.
class ClaimingPeer {
 public:
  enum class Mode { Silent, Trickle, Slow };
  using Bodies = std::map<std::string, std::string>;
  ClaimingPeer(std::uint64_t chunk_count, Mode mode, std::chrono::seconds hold = std::chrono::seconds(120));
  ClaimingPeer(std::uint64_t chunk_count, Bodies bodies, std::chrono::milliseconds delay,
               std::chrono::seconds hold = std::chrono::seconds(120));
  ~ClaimingPeer();
  ClaimingPeer(const ClaimingPeer&) = delete;
  ClaimingPeer& operator=(const ClaimingPeer&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int hellos() const { return hellos_.load(); }
  [[nodiscard]] int requests() const { return requests_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  // Answers one CHUNK_REQ for `digest` after the delay; false when the connection ended.
  bool answer_slowly(int fd, const std::string& digest, std::chrono::steady_clock::time_point until);

  const std::uint64_t chunk_count_;
  const Mode mode_;
  const std::chrono::seconds hold_;
  const Bodies bodies_;
  const std::chrono::milliseconds delay_{0};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> live_{0};
  std::atomic<int> hellos_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> sessions_;
};

// Connections that hold a launcher's inbound sessions while asking for nothing:
// `per_address` connections from each of `addresses` loopback addresses (127.0.0.2,
// 127.0.0.3, ...; never 127.0.0.1, the address honest peers here come from), each
// sending `frame` every `step` (empty: a 5-byte frame of a type the server ignores),
// until destroyed or `hold` has passed. Whatever the server answers is read and
// dropped. Counts the connections the server has closed.
class IdleHolders {
 public:
  IdleHolders(std::uint16_t port, std::size_t addresses, std::size_t per_address, std::chrono::milliseconds step,
              std::chrono::seconds hold = std::chrono::seconds(120), std::string frame = {});
  ~IdleHolders();
  IdleHolders(const IdleHolders&) = delete;
  IdleHolders& operator=(const IdleHolders&) = delete;
  [[nodiscard]] std::size_t opened() const { return fds_.size(); }
  [[nodiscard]] std::size_t closed_by_server() const { return closed_.load(); }

 private:
  void keep_sending(std::chrono::milliseconds step, std::chrono::seconds hold, const std::string& frame);

  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> closed_{0};
  std::thread sender_;
};

// What patient callers got from a chunk server: each request answered with its chunk,
// answered CHUNK_MISSING, or cut (the connection ended, or nothing came in time).
struct RequestTally {
  std::size_t data = 0;
  std::size_t missing = 0;
  std::size_t cut = 0;
};

// Opens `connections` connections to 127.0.0.1:`port` at once and on each asks for the
// chunk `digest_hex` `per_connection` times, one request after the other, reading
// every reply (waiting up to `reply_wait` for each). Bounded by the counts and waits.
[[nodiscard]] RequestTally request_in_parallel(std::uint16_t port, const std::string& digest_hex,
                                               std::size_t connections, std::size_t per_connection,
                                               std::chrono::seconds reply_wait);

// A tracker reply (the announce's JSON) listing `count` made-up peers, all on the LAN at
// 127.0.0.1:`port`, claiming every chunk.
[[nodiscard]] std::string tracker_reply_with_peers(std::size_t count, std::uint16_t port, std::uint64_t chunk_count);

// One wire frame: the 4-byte big-endian length, the type, the payload.
[[nodiscard]] std::string wire_frame(std::uint8_t type, const std::string& payload);

// Opens `connections` connections to 127.0.0.1:`port` and on each announces a frame of
// the largest size (5 MiB), then sends one byte per connection every `step` for
// `duration`. Returns how many connections were opened. Bounded by `connections` and
// `duration`.
std::size_t trickle_flood(std::uint16_t port, std::size_t connections, std::chrono::milliseconds duration,
                          std::chrono::milliseconds step = std::chrono::milliseconds(100));

// Waits for a listener on `port`, then sends `count` HELLOs, each from a new connection
// and a new peer id, naming `claimed_port` as the sender's port; at most `parallel`
// connections are open at once, and the whole flood (the wait included) ends after
// `duration`. Returns how many HELLOs were sent.
std::size_t hello_flood(std::uint16_t port, std::size_t count, std::uint16_t claimed_port,
                        std::chrono::milliseconds duration, std::size_t parallel = 64);

// What a process held at most while it was watched.
struct PeakUsage {
  std::uint64_t rss_kib = 0;  // VmHWM: the peak resident set
  std::size_t fds = 0;        // the most descriptors seen open at one sample
};

// The process's peak resident set so far (VmHWM, KiB) and its open descriptors now; 0
// when it cannot be read.
[[nodiscard]] std::uint64_t peak_rss_kib(pid_t pid);
[[nodiscard]] std::size_t open_fds(pid_t pid);

// Runs `child` to its end (at most `timeout`), sampling it every 20 ms into `usage`.
[[nodiscard]] ChildProcess::Finished finish_watched(ChildProcess& child, std::chrono::milliseconds timeout,
                                                    PeakUsage& usage);

// The environment change that keeps a sanitized build's allocator from holding freed
// memory back for long (its quarantine would otherwise count towards the peak memory
// of a process under test); the options already set are kept.
[[nodiscard]] EnvChange small_sanitizer_quarantine();

// A free TCP port of 127.0.0.1 at the time of the call.
[[nodiscard]] std::uint16_t free_loopback_port();

}  // namespace orv::test
