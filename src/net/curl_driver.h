// Internal to the HTTP client: one libcurl multi handle driven from an Asio strand.
//
// Every libcurl call runs on the driver's strand, so libcurl's callbacks run there
// too; completions are handed to waiting coroutines through Oneshots, never resumed
// inside a libcurl callback. Sockets are watched through private duplicates of
// libcurl's descriptors (libcurl owns and closes its own, through the driver's close
// callback, which also releases the duplicate). A timer of the
// driver's own enforces the per-request total time limit and the stall limit.
//
// Thread-safety: the public members may be called from any thread; they post to the
// strand. A Transfer's head fields (status, headers, content_length, gathered) are
// written on the strand before its head waiter is woken and never change afterwards
// (except `gathered`, which its reader takes); the fields set before the start
// (gather, gather_limit) are only read; all other Transfer fields belong to the
// strand.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/generic/datagram_protocol.hpp>
#include <asio/steady_timer.hpp>

#include "core/encoding.h"
#include "core/error.h"
#include "net/oneshot.h"

namespace orv::net {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

namespace detail {

using SteadyClock = std::chrono::steady_clock;
using PieceOutcome = Result<std::optional<Bytes>>;

// Body bytes buffered per transfer before libcurl is told to pause it: room for the
// transfer to run ahead of its reader by several socket reads, so that a body read
// piece by piece moves at the network's pace, not at one hand-over between threads per
// read (on a loaded machine each hand-over waits for the scheduler).
inline constexpr std::size_t kBodyHighWater = std::size_t{2} << 20;
// libcurl's receive buffer: one read from the socket hands over at most this much, so
// a large body costs few reads and few calls of the write callback.
inline constexpr long kReceiveBufferSize = 256 * 1024;

struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  std::optional<SteadyClock::duration> total_limit;

  // Set before the start: a 2xx body is gathered whole (up to whole_limit bytes)
  // before the head waiter is woken.
  bool gather = false;
  std::size_t gather_limit = 0;

  // Head: complete once `head_complete` is set.
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::optional<std::uint64_t> content_length;
  bool head_complete = false;
  // With `gather`, when the head was a 2xx: the gathered body, as request_whole would
  // hand it over. Written before the head waiter is woken; then the reader's.
  std::optional<PieceOutcome> gathered;

  // Strand only.
  Bytes buffer;
  // Nonzero once the reader asked for the rest of the body in one piece: the body is
  // then gathered without pausing, up to this many bytes in all.
  std::size_t whole_limit = 0;
  bool over_limit = false;  // the body passed `whole_limit`; the transfer was stopped
  bool paused = false;
  bool in_multi = false;
  bool ended = false;          // no further bytes will arrive
  std::optional<Error> error;  // why it ended, when it failed
  bool connected = false;      // a connection has been assigned and set up
  SteadyClock::time_point last_byte{};
  std::optional<SteadyClock::time_point> deadline;
  std::shared_ptr<Oneshot<Status>> head_waiter;
  std::shared_ptr<Oneshot<PieceOutcome>> piece_waiter;
};

class CurlDriver : public std::enable_shared_from_this<CurlDriver> {
 public:
  struct Limits {
    long max_host_connections = 8;
    std::chrono::milliseconds stall_timeout{30'000};
  };

  // Creates the multi handle. Error when libcurl cannot be initialised.
  [[nodiscard]] static Result<std::shared_ptr<CurlDriver>> create(const asio::any_io_executor& ex, Limits limits);
  CurlDriver(const asio::any_io_executor& ex, Limits limits, CURLM* multi);
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // Starts `t` (its easy handle fully set up, `head_waiter` set).
  void start(std::shared_ptr<Transfer> t);
  // Hands the buffered body (or the end, or the failure) to `w`, now or when it comes.
  void request_piece(std::shared_ptr<Transfer> t, std::shared_ptr<Oneshot<PieceOutcome>> w);
  // Hands the rest of the body, at most `limit` bytes in all (limit > 0), to `w` once
  // it has arrived whole: the bytes (possibly none), or no value when the body passed
  // `limit` (the transfer is then stopped), or the failure. The body is gathered in
  // `into` (its contents dropped) when that has more room than the buffered bytes.
  void request_whole(std::shared_ptr<Transfer> t, std::size_t limit, Bytes into,
                     std::shared_ptr<Oneshot<PieceOutcome>> w);
  // Stops `t` if it is still running; its waiters get an error. The client stays usable.
  void abort(std::shared_ptr<Transfer> t);

  // libcurl callbacks (strand).
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static int on_close_socket(void* clientp, curl_socket_t s);

 private:
  // Lives as long as libcurl's socket: made when libcurl first asks for it to be
  // watched, idled (its waits cancelled) when libcurl no longer wants events from it,
  // for instance while the connection waits in the pool, and destroyed only when
  // libcurl closes the socket. On Windows a socket can be tied to the completion port
  // only once, so a watch dropped while the connection is idle could not be made
  // again when the connection is reused.
  struct SocketWatch {
    explicit SocketWatch(const asio::any_io_executor& ex) : dup(ex) {}
    // A private duplicate of libcurl's socket, only ever waited on (never read or
    // written through asio). It is opened as a datagram socket on purpose: on Windows
    // asio waits for a stream socket's input with a zero-byte overlapped receive,
    // which does not see input that libcurl's own reads race for; a datagram socket is
    // watched with select(), like every socket on the POSIX reactors.
    asio::generic::datagram_protocol::socket dup;
    std::string identity;
    std::uint64_t generation = 0;
    bool want_read = false;
    bool want_write = false;
    bool read_pending = false;
    bool write_pending = false;
  };

  void do_start(const std::shared_ptr<Transfer>& t);
  void do_request_piece(const std::shared_ptr<Transfer>& t, std::shared_ptr<Oneshot<PieceOutcome>> w);
  void do_request_whole(const std::shared_ptr<Transfer>& t, std::size_t limit, Bytes into,
                        std::shared_ptr<Oneshot<PieceOutcome>> w);
  void resume_paused(Transfer& t);
  static PieceOutcome take_whole(Transfer& t);
  void socket_action(curl_socket_t s, int mask);
  void act(curl_socket_t s, int mask);
  void act_now_if_asked();
  void collect_finished();
  void end_transfer(const std::shared_ptr<Transfer>& t, std::optional<Error> error);
  void deliver(const std::shared_ptr<Transfer>& t);
  void deliver_all();
  void hand_over_buffer(Transfer& t);

  void watch_socket(curl_socket_t s, int what);
  void idle_socket(curl_socket_t s);
  void forget_socket(curl_socket_t s);
  void arm(curl_socket_t s, SocketWatch& w);
  void on_ready(curl_socket_t s, std::uint64_t generation, bool read, const std::error_code& ec);

  void arm_watchdog();
  void on_watchdog();
  void wait_for_curl_timeout(SteadyClock::time_point at);

  asio::any_io_executor strand_;
  Limits limits_;
  CURLM* multi_;
  asio::steady_timer curl_timer_;
  // When libcurl wants its timeout action (none: it wants none), and the wait for it.
  std::optional<SteadyClock::time_point> curl_due_;
  std::uint64_t curl_wait_generation_ = 0;
  bool curl_wait_pending_ = false;
  asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  // libcurl asked to act at once (a timer of zero) during a call made on the strand:
  // done when that handler's work is done, without a trip through the executor.
  bool act_now_ = false;
  bool acting_ = false;
  std::uint64_t next_generation_ = 1;
  std::unordered_map<curl_socket_t, std::unique_ptr<SocketWatch>> sockets_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> running_;
  // Transfers that ended during the current action and may still owe a waiter.
  std::vector<std::shared_ptr<Transfer>> just_ended_;
};

// libcurl easy-handle callbacks (strand).
std::size_t transfer_on_write(char* data, std::size_t size, std::size_t nmemb, void* userp);
std::size_t transfer_on_header(char* data, std::size_t size, std::size_t nmemb, void* userp);
int transfer_on_prereq(void* userp, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                       int conn_local_port);

}  // namespace detail
}  // namespace orv::net
