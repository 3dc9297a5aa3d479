/*
 * Plays misbehaving peers and clients against the program's framed TCP protocol on loopback, and
 * samples a child process's memory and descriptor use from /proc. A frame is a 4-byte big-endian
 * length, a type byte, then the payload. SilentListener never accepts connections. ClaimingPeer
 * runs an accept thread plus one thread per connection: it advertises every chunk, then answers
 * slowly, trickles, or stays silent. IdleHolders keeps many connections from several source
 * addresses busy with a repeated frame. Each object with threads sets an atomic stop flag and
 * joins its threads before closing descriptors.
 */
#include "support/hostile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace orv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Once 64 sessions are live, new connections are closed as soon as they are accepted. 5 MiB is
// both the largest reply request_in_parallel will read and the length trickle_flood announces.
constexpr std::size_t kMaxClaimingSessions = 64;
constexpr std::size_t kLargestFrame = std::size_t{5} * 1024 * 1024;

// A listening socket on 127.0.0.1 with the given backlog; -1 on failure.
int listen_loopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A connection to 127.0.0.1:`port` within about a second; -1 on failure.
int connect_loopback_fd(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A one-second send timeout also bounds each blocking send_all on this socket.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. Partial sends are
// continued from where they stopped, and 0 or -1 gives false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly `n` bytes within `until`; false on end of stream, error, `stop` or time.
bool recv_exact(int fd, char* out, std::size_t n, Clock::time_point until, const std::atomic<bool>& stop) {
  while (n > 0) {
    if (stop.load() || Clock::now() > until) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Example: type 3 with length 32 gives the bytes 00 00 00 20 03. Only the low 32 bits of the
// length are kept.
std::string header_bytes(std::uint8_t type, std::size_t length) {
  std::string h(5, '\0');
  h[0] = static_cast<char>((length >> 24) & 0xff);
  h[1] = static_cast<char>((length >> 16) & 0xff);
  h[2] = static_cast<char>((length >> 8) & 0xff);
  h[3] = static_cast<char>(length & 0xff);
  h[4] = static_cast<char>(type);
  return h;
}

// Produces lowercase hex, two digits per byte. The keys of bodies_ must use the same form to be
// found.
std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Reads pairs of hex digits and ignores a trailing odd digit. std::stoi throws
// std::invalid_argument on a pair such as "zz".
std::string bytes_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A connection from `source` to 127.0.0.1:`port` within about a second; -1 on failure.
int connect_from_fd(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the other side has closed `fd` (end of stream or an error), without waiting.
// Whether the other end closed `fd`; what it sent before is read and dropped (at most
// 1 MiB a call), so that replies waiting to be read do not hide the end behind them.
bool closed_by_peer(int fd) {
  // A poll timeout of 0 and MSG_DONTWAIT mean this never blocks. A recv result of 0 is end of
  // stream and a negative one is an error. The 64 reads of 16 KiB give the 1 MiB cap.
  char buffer[16 * 1024];
  for (int i = 0; i < 64; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return true;
  }
  return false;
}

}  // namespace

std::string wire_frame(std::uint8_t type, const std::string& payload) {
  return header_bytes(type, payload.size()) + payload;
}

// Backlog 1 and no accept call: connections queue in the kernel and are never answered. fd_ stays
// -1 if listening failed.
SilentListener::SilentListener() {
  fd_ = listen_loopback(1, port_);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

// The accept thread starts only after fd_ and port_ are set in the body, because accept_loop reads
// them.
ClaimingPeer::ClaimingPeer(std::uint64_t chunk_count, Mode mode, std::chrono::seconds hold)
    : chunk_count_(chunk_count), mode_(mode), hold_(hold) {
  fd_ = listen_loopback(64, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ClaimingPeer::ClaimingPeer(std::uint64_t chunk_count, Bodies bodies, std::chrono::milliseconds delay,
                           std::chrono::seconds hold)
    : chunk_count_(chunk_count), mode_(Mode::Slow), hold_(hold), bodies_(std::move(bodies)), delay_(delay) {
  fd_ = listen_loopback(64, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Waits out delay_ in 20 ms sleeps, giving up on stop or the session deadline. It then sends a
// type 4 frame of digest plus body if bodies_ has the digest, and a type 5 frame holding just the
// digest otherwise.
bool ClaimingPeer::answer_slowly(int fd, const std::string& digest, Clock::time_point until) {
  const auto reply_at = Clock::now() + delay_;
  while (Clock::now() < reply_at) {
    if (stop_.load() || Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto body = bodies_.find(hex_of(digest));
  if (body == bodies_.end()) return send_all(fd, wire_frame(5, digest));
  return send_all(fd, header_bytes(4, digest.size() + body->second.size()) + digest + body->second);
}

// The acceptor is joined first so that no session is added while sessions_ is walked. Sessions
// notice stop_ within about 50 ms through recv_exact. The listening socket is closed last.
ClaimingPeer::~ClaimingPeer() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mu_);
  for (auto& t : sessions_) t.join();
  if (fd_ >= 0) ::close(fd_);
}

// Accepts only until hold_ has passed since the thread started; later connections wait in the
// backlog. live_ is raised before the session thread starts, so sessions that are still starting
// count toward the cap. Finished session threads stay in sessions_ until the destructor joins
// them.
void ClaimingPeer::accept_loop() {
  const auto until = Clock::now() + hold_;
  while (!stop_.load() && Clock::now() < until && fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (static_cast<std::size_t>(live_.load()) >= kMaxClaimingSessions) {
      ::close(conn);
      continue;
    }
    live_.fetch_add(1);
    std::lock_guard lock(mu_);
    sessions_.emplace_back([this, conn] {
      serve(conn);
      ::close(conn);
      live_.fetch_sub(1);
    });
  }
}

// Each connection has its own hold_ deadline and a cap of 10000 frames. The bitfield sets every
// bit: for 10 chunks it is 2 bytes of 0xff. A payload over 64 KiB ends the session. Type 1 is
// answered with a type 2 bitfield, and type 3 is a chunk request. Any other type is read and
// ignored.
void ClaimingPeer::serve(int fd) {
  const auto until = Clock::now() + hold_;
  const std::string bitfield((chunk_count_ + 7) / 8, static_cast<char>(0xff));
  for (int frames = 0; frames < 10000; ++frames) {
    char head[5];
    if (!recv_exact(fd, head, sizeof head, until, stop_)) return;
    const std::size_t length = (std::size_t{static_cast<unsigned char>(head[0])} << 24) |
                               (std::size_t{static_cast<unsigned char>(head[1])} << 16) |
                               (std::size_t{static_cast<unsigned char>(head[2])} << 8) |
                               std::size_t{static_cast<unsigned char>(head[3])};
    if (length > 64 * 1024) return;
    std::string payload(length, '\0');
    if (!recv_exact(fd, payload.data(), length, until, stop_)) return;
    const auto type = static_cast<std::uint8_t>(head[4]);
    if (type == 1) {
      hellos_.fetch_add(1);
      if (!send_all(fd, wire_frame(2, bitfield))) return;
      continue;
    }
    if (type != 3) continue;
    requests_.fetch_add(1);
    if (mode_ == Mode::Slow) {
      if (!answer_slowly(fd, payload, until)) return;
      continue;
    }
    if (mode_ == Mode::Trickle) {
      // Announces the chunk and then sends one byte a second: never the whole of it.
      if (!send_all(fd, header_bytes(4, 32 + 1024 * 1024) + payload)) return;
      while (!stop_.load() && Clock::now() < until) {
        if (!send_all(fd, "z")) return;
        for (int i = 0; i < 20 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    // Silent: the request is never answered; the connection is kept until the end.
  }
}

IdleHolders::IdleHolders(std::uint16_t port, std::size_t addresses, std::size_t per_address,
                         std::chrono::milliseconds step, std::chrono::seconds hold, std::string frame) {
  for (std::size_t a = 0; a < addresses; ++a) {
    const std::string source = "127.0.0." + std::to_string(2 + a);
    for (std::size_t k = 0; k < per_address; ++k) {
      const int fd = connect_from_fd(source, port);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  if (frame.empty()) frame = header_bytes(9, 0);
  sender_ = std::thread([this, step, hold, frame = std::move(frame)] { keep_sending(step, hold, frame); });
}

// Joining before closing keeps the sender from touching a closed descriptor.
IdleHolders::~IdleHolders() {
  stop_.store(true);
  sender_.join();
  for (int fd : fds_) ::close(fd);
}

// In each round, a connection the peer has closed is counted once in closed_ and then skipped.
// Every other connection gets the frame non-blockingly, so a full send buffer silently drops that
// copy. The wait between rounds sleeps in 20 ms slices so that stop_ ends it promptly.
void IdleHolders::keep_sending(std::chrono::milliseconds step, std::chrono::seconds hold, const std::string& frame) {
  std::vector<bool> closed(fds_.size(), false);
  const auto until = Clock::now() + hold;
  for (int round = 0; round < 100000 && !stop_.load() && Clock::now() < until; ++round) {
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (closed[i]) continue;
      if (closed_by_peer(fds_[i])) {
        closed[i] = true;
        closed_.fetch_add(1);
        continue;
      }
      (void)::send(fds_[i], frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const auto next = Clock::now() + step;
    while (!stop_.load() && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Opens one thread per connection, and each thread sends per_connection requests one after
// another. A reply must arrive within reply_wait, begin with the digest, and have type 4 (data) or
// 5 (missing). The first failure counts all remaining requests of that connection as cut: with 5
// per connection and the third failing, cut grows by 3. A failed connect (fd -1) counts all of its
// requests as cut. `never` is never set, so only the deadline ends a wait.
RequestTally request_in_parallel(std::uint16_t port, const std::string& digest_hex, std::size_t connections,
                                 std::size_t per_connection, std::chrono::seconds reply_wait) {
  const std::string digest = bytes_of_hex(digest_hex);
  const std::string request = wire_frame(3, digest);
  std::atomic<std::size_t> data{0};
  std::atomic<std::size_t> missing{0};
  std::atomic<std::size_t> cut{0};
  const std::atomic<bool> never{false};
  auto ask = [&](int fd) {
    for (std::size_t k = 0; k < per_connection; ++k) {
      const auto until = Clock::now() + reply_wait;
      char head[5];
      if (fd < 0 || !send_all(fd, request) || !recv_exact(fd, head, sizeof head, until, never)) {
        cut.fetch_add(per_connection - k);
        return;
      }
      const std::size_t length = (std::size_t{static_cast<unsigned char>(head[0])} << 24) |
                                 (std::size_t{static_cast<unsigned char>(head[1])} << 16) |
                                 (std::size_t{static_cast<unsigned char>(head[2])} << 8) |
                                 std::size_t{static_cast<unsigned char>(head[3])};
      // The buffer is capped so that an announced huge length is rejected without allocating it.
      std::string payload(std::min(length, kLargestFrame), '\0');
      if (length > kLargestFrame || !recv_exact(fd, payload.data(), payload.size(), until, never) ||
          payload.compare(0, digest.size(), digest) != 0) {
        cut.fetch_add(per_connection - k);
        return;
      }
      if (head[4] != 4 && head[4] != 5) {
        cut.fetch_add(per_connection - k);
        return;
      }
      (head[4] == 4 ? data : missing).fetch_add(1);
    }
  };
  std::vector<int> fds;
  for (std::size_t i = 0; i < connections; ++i) fds.push_back(connect_loopback_fd(port));
  std::vector<std::thread> askers;
  for (int fd : fds) askers.emplace_back(ask, fd);
  for (auto& t : askers) t.join();
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return RequestTally{data.load(), missing.load(), cut.load()};
}

std::string tracker_reply_with_peers(std::size_t count, std::uint16_t port, std::uint64_t chunk_count) {
  std::ostringstream out;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  out << R"({"peers":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out << ',';
    out << R"({"peerId":"hv-peer-)" << i << R"(","ip":"127.0.0.1","tcpPort":)" << port << R"(,"sameLan":true,)"
        << R"("lanAddrs":[")" << addr << R"("],"haveChunks":)" << chunk_count << R"(,"totalChunks":)" << chunk_count
        << R"(,"isSeed":true})";
  }
  out << R"(],"seeders":)" << count << R"(,"leechers":1,"observedIp":"127.0.0.1"})";
  return out.str();
}

// Each connection announces a 5 MiB type 1 frame and sends "{", then one space per step, so the
// frame is never completed. Sends are non-blocking. Returns the number of connections opened, and
// all of them are closed before returning.
std::size_t trickle_flood(std::uint16_t port, std::size_t connections, std::chrono::milliseconds duration,
                          std::chrono::milliseconds step) {
  std::vector<int> fds;
  const std::string header = header_bytes(1, kLargestFrame) + "{";
  for (std::size_t i = 0; i < connections; ++i) {
    const int fd = connect_loopback_fd(port);
    if (fd < 0) continue;
    (void)send_all(fd, header);
    fds.push_back(fd);
  }
  const auto until = Clock::now() + duration;
  for (int round = 0; round < 100000 && Clock::now() < until; ++round) {
    for (int fd : fds) (void)::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(step);
  }
  for (int fd : fds) ::close(fd);
  return fds.size();
}

// Probes the port up to 1000 times, 20 ms apart, within `duration`. It then keeps at most
// `parallel` connections open, closing the oldest first, and each connection sends one hello with
// a distinct peerId claiming claimed_port. Returns how many hellos were fully sent.
std::size_t hello_flood(std::uint16_t port, std::size_t count, std::uint16_t claimed_port,
                        std::chrono::milliseconds duration, std::size_t parallel) {
  const auto until = Clock::now() + duration;
  // The listener may not be up yet: wait for it first.
  for (int i = 0; i < 1000 && Clock::now() < until; ++i) {
    const int probe = connect_loopback_fd(port);
    if (probe >= 0) {
      ::close(probe);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::size_t sent = 0;
  std::vector<int> open;
  for (std::size_t i = 0; i < count && Clock::now() < until; ++i) {
    if (open.size() >= parallel) {
      ::close(open.front());
      open.erase(open.begin());
    }
    const int fd = connect_loopback_fd(port);
    if (fd < 0) continue;
    const std::string hello = R"({"version":"1.0.0","peerId":"hv-peer-flood-)" + std::to_string(i) +
                              R"(","tcpPort":)" + std::to_string(claimed_port) + "}";
    if (send_all(fd, wire_frame(1, hello))) ++sent;
    open.push_back(fd);
  }
  for (int fd : open) ::close(fd);
  return sent;
}

// A line such as "VmHWM:   12345 kB" gives 12345, because stoull skips the spaces and stops at "
// kB". Returns 0 if the file can't be read or has no such line.
std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Counts the entries of /proc/<pid>/fd. An error stops the count, so a vanished process gives 0 or
// a partial count.
std::size_t open_fds(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Samples every 20 ms while child.finish blocks and keeps the maxima in `usage`, so the caller's
// starting values act as a floor. The watcher gives up after timeout plus 5 s. `usage` is read
// only after the join.
ChildProcess::Finished finish_watched(ChildProcess& child, std::chrono::milliseconds timeout, PeakUsage& usage) {
  std::atomic<bool> done{false};
  const pid_t pid = child.pid();
  std::thread watcher([&] {
    const auto until = Clock::now() + timeout + std::chrono::seconds(5);
    while (!done.load() && Clock::now() < until) {
      usage.rss_kib = std::max(usage.rss_kib, peak_rss_kib(pid));
      usage.fds = std::max(usage.fds, open_fds(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ChildProcess::Finished finished = child.finish(timeout);
  done.store(true);
  watcher.join();
  return finished;
}

EnvChange small_sanitizer_quarantine() {
  const char* set = std::getenv("ASAN_OPTIONS");
  // Existing options are kept and separated by ":". For example, "detect_leaks=0" becomes
  // "detect_leaks=0:quarantine_size_mb=4:thread_local_quarantine_size_kb=64".
  std::string options = set != nullptr ? std::string(set) + ":" : std::string();
  return {"ASAN_OPTIONS", options + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"};
}

// The socket is closed before returning, so the port is only known to have been free at that
// moment. Returns 0 if listening failed.
std::uint16_t free_loopback_port() {
  std::uint16_t port = 0;
  const int fd = listen_loopback(1, port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace orv::test
