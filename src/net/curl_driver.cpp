#include "net/curl_driver.h"

#include "core/bytes_append.h"
#include "platform/platform.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace orv::net::detail {

namespace {

// How often the driver looks for stalled or overdue transfers.
constexpr std::chrono::milliseconds kMaxWatchdogTick{100};
// Rounds of libcurl's "act at once" done in a row before the next waits for its turn.
constexpr int kActNowRounds = 16;

std::string millis_text(SteadyClock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

Error transport_error(const Transfer& t, CURLcode code) {
  std::string msg = "request to " + t.url + " failed: " + curl_easy_strerror(code);
  if (t.errbuf[0] != '\0') {
    msg += " (";
    msg += t.errbuf.data();
    msg += ")";
  }
  return Error(std::move(msg));
}

Error aborted_error(const Transfer& t) {
  return Error("request to " + t.url + " was cancelled");
}

void append(Bytes& buffer, const char* data, std::size_t n) {
  append_bytes(buffer, std::span(reinterpret_cast<const std::uint8_t*>(data), n));
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

// ---------------------------------------------------------------------------------
// Easy-handle callbacks

std::size_t transfer_on_write(char* data, std::size_t size, std::size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t n = size * nmemb;
  if (t->whole_limit != 0) {
    if (n > t->whole_limit - t->buffer.size()) {
      // Taking fewer bytes than offered makes libcurl end the transfer with an error.
      t->over_limit = true;
      return 0;
    }
    append(t->buffer, data, n);
    t->last_byte = SteadyClock::now();
    return n;
  }
  if (t->buffer.size() >= kBodyHighWater) {
    // Back-pressure: libcurl keeps these bytes and offers them again after unpausing.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A body read piece by piece fills a buffer of its own after each hand-over: room for
  // a few reads up front, so that it is seldom moved as it grows.
  constexpr std::size_t kFirstRoom = 4 * static_cast<std::size_t>(kReceiveBufferSize);
  if (t->buffer.empty() && t->buffer.capacity() < kFirstRoom) t->buffer.reserve(std::max(kFirstRoom, n));
  append(t->buffer, data, n);
  t->last_byte = SteadyClock::now();
  return n;
}

std::size_t transfer_on_header(char* data, std::size_t size, std::size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t n = size * nmemb;
  t->last_byte = SteadyClock::now();
  if (t->head_complete) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) block before it is forgotten.
    t->headers.clear();
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<std::uint16_t>(code);
    return n;
  }
  line = trim_line(line);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<std::uint16_t>(code);
    if (code >= 200) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0) t->content_length = static_cast<std::uint64_t>(length);
      t->head_complete = true;
      if (t->whole_limit != 0) {
        if (code < 200 || code > 299) {
          t->whole_limit = 0;  // an error page is read piece by piece, if at all
        } else if (t->content_length && *t->content_length > t->whole_limit) {
          // Declared over the limit: not read at all. Taking fewer bytes than offered
          // makes libcurl end the transfer.
          t->over_limit = true;
          return 0;
        } else if (t->content_length) {
          t->buffer.reserve(static_cast<std::size_t>(*t->content_length));
        }
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(trim_line(line.substr(colon + 1)))});
  return n;
}

int transfer_on_prereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  t->connected = true;
  t->last_byte = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// ---------------------------------------------------------------------------------
// Driver

Result<std::shared_ptr<CurlDriver>> CurlDriver::create(const asio::any_io_executor& ex, Limits limits) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return fail("libcurl multi handle could not be created");
  auto driver = std::make_shared<CurlDriver>(ex, limits, multi);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlDriver::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, driver.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlDriver::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, driver.get());
  // At most this many connections per host; idle ones stay cached for reuse. The
  // cache is shared by all hosts, so keep it large enough for several.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, limits.max_host_connections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, std::max(64L, limits.max_host_connections * 8));
  return driver;
}

CurlDriver::CurlDriver(const asio::any_io_executor& ex, Limits limits, CURLM* multi)
    : strand_(asio::make_strand(ex)), limits_(limits), multi_(multi), curl_timer_(strand_), watchdog_(strand_) {}

CurlDriver::~CurlDriver() {
  // Nothing else refers to the driver now, so no strand handler can run concurrently.
  for (auto& [raw, t] : running_) curl_multi_remove_handle(multi_, t->easy);
  running_.clear();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_multi_cleanup(multi_);
  sockets_.clear();
}

void CurlDriver::start(std::shared_ptr<Transfer> t) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t)] {
    self->do_start(t);
    self->act_now_if_asked();
  });
}

void CurlDriver::request_piece(std::shared_ptr<Transfer> t, std::shared_ptr<Oneshot<PieceOutcome>> w) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t), w = std::move(w)]() mutable {
    self->do_request_piece(t, std::move(w));
    self->act_now_if_asked();
  });
}

void CurlDriver::request_whole(std::shared_ptr<Transfer> t, std::size_t limit, Bytes into,
                               std::shared_ptr<Oneshot<PieceOutcome>> w) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t), limit, into = std::move(into),
                       w = std::move(w)]() mutable {
    self->do_request_whole(t, limit, std::move(into), std::move(w));
    self->act_now_if_asked();
  });
}

void CurlDriver::abort(std::shared_ptr<Transfer> t) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t)] {
    if (t->in_multi) self->end_transfer(t, aborted_error(*t));
    if (!t->error) t->error = aborted_error(*t);
    self->deliver(t);
    self->act_now_if_asked();
  });
}

void CurlDriver::do_start(const std::shared_ptr<Transfer>& t) {
  const auto now = SteadyClock::now();
  t->last_byte = now;
  if (t->total_limit) t->deadline = now + *t->total_limit;
  // Sockets this transfer opens are closed through the driver, which then releases
  // their watches (a connection keeps the callback of the transfer that opened it).
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlDriver::on_close_socket);
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
  const CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
  if (rc != CURLM_OK) {
    t->ended = true;
    t->error = Error("request to " + t->url + " could not be started: " + curl_multi_strerror(rc));
    deliver(t);
    return;
  }
  t->in_multi = true;
  running_.emplace(t.get(), t);
  arm_watchdog();
}

void CurlDriver::do_request_piece(const std::shared_ptr<Transfer>& t, std::shared_ptr<Oneshot<PieceOutcome>> w) {
  t->piece_waiter = std::move(w);
  deliver(t);
}

void CurlDriver::do_request_whole(const std::shared_ptr<Transfer>& t, std::size_t limit, Bytes into,
                                  std::shared_ptr<Oneshot<PieceOutcome>> w) {
  t->piece_waiter = std::move(w);
  t->whole_limit = std::max<std::size_t>(limit, 1);
  // The bytes buffered so far move into the caller's buffer, whose room is kept.
  into.clear();
  if (into.capacity() > t->buffer.capacity()) {
    append_bytes(into, t->buffer);
    t->buffer.swap(into);
  }
  if (t->buffer.size() > t->whole_limit) {
    t->over_limit = true;
    if (t->in_multi) end_transfer(t, Error("request to " + t->url + " was stopped: its body passed the limit"));
  } else if (!t->ended) {
    // Room for the declared rest at once, so that the body is not moved while it grows.
    if (t->content_length && *t->content_length <= t->whole_limit) {
      t->buffer.reserve(std::max(t->buffer.size(), static_cast<std::size_t>(*t->content_length)));
    }
    resume_paused(*t);
  }
  deliver(t);
}

void CurlDriver::socket_action(curl_socket_t s, int mask) {
  const bool outermost = !acting_;
  acting_ = true;
  act(s, mask);
  // What libcurl asked to do at once meanwhile. After a few rounds in a row the rest
  // waits its turn on the strand, so that no other handler is held up.
  for (int round = 0; outermost && act_now_; ++round) {
    act_now_ = false;
    if (round == kActNowRounds) {
      asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
      });
      break;
    }
    act(CURL_SOCKET_TIMEOUT, 0);
  }
  if (outermost) acting_ = false;
}

void CurlDriver::act(curl_socket_t s, int mask) {
  int running = 0;
  curl_multi_socket_action(multi_, s, mask, &running);
  collect_finished();
  deliver_all();
}

void CurlDriver::act_now_if_asked() {
  if (act_now_ && !acting_) socket_action(CURL_SOCKET_TIMEOUT, 0);
}

void CurlDriver::collect_finished() {
  int left = 0;
  std::vector<std::pair<CURL*, CURLcode>> done;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg == CURLMSG_DONE) done.emplace_back(m->easy_handle, m->data.result);
  }
  for (auto [easy, code] : done) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    auto it = running_.find(raw);
    if (it == running_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    std::optional<Error> error;
    if (code != CURLE_OK) {
      error = transport_error(*t, code);
    } else if (!t->head_complete) {
      error = Error("request to " + t->url + " failed: connection closed before a complete response head");
    }
    end_transfer(t, std::move(error));
  }
}

void CurlDriver::end_transfer(const std::shared_ptr<Transfer>& t, std::optional<Error> error) {
  if (t->in_multi) {
    curl_multi_remove_handle(multi_, t->easy);
    t->in_multi = false;
  }
  t->ended = true;
  if (error && !t->error) t->error = std::move(error);
  running_.erase(t.get());
  just_ended_.push_back(t);
}

void CurlDriver::deliver_all() {
  std::vector<std::shared_ptr<Transfer>> ended;
  ended.swap(just_ended_);
  for (auto& t : ended) deliver(t);
  for (auto& [raw, t] : running_) {
    if (t->head_waiter || t->piece_waiter) deliver(t);
  }
}

void CurlDriver::deliver(const std::shared_ptr<Transfer>& t) {
  // A body gathered before the head is handed over is waited for too.
  const bool gathering = t->gather && t->head_complete && t->whole_limit != 0 && !t->over_limit && !t->ended;
  if (t->head_waiter && (t->head_complete || t->ended) && !gathering) {
    auto w = std::move(t->head_waiter);
    if (t->head_complete) {
      if (t->gather && t->whole_limit != 0) t->gathered = take_whole(*t);
      w->set(Status{});
    } else {
      w->set(tl::unexpected(t->error.value_or(aborted_error(*t))));
    }
  }
  if (!t->piece_waiter || !t->head_complete) return;
  if (t->whole_limit != 0) {
    if (!t->over_limit && !t->ended) return;
    auto w = std::move(t->piece_waiter);
    w->set(take_whole(*t));
    return;
  }
  if (!t->buffer.empty()) {
    hand_over_buffer(*t);
  } else if (t->ended) {
    auto w = std::move(t->piece_waiter);
    if (t->error) {
      w->set(tl::unexpected(*t->error));
    } else {
      w->set(std::optional<Bytes>{});
    }
  }
}

PieceOutcome CurlDriver::take_whole(Transfer& t) {
  if (t.over_limit) {
    t.buffer = Bytes();
    return std::optional<Bytes>{};
  }
  if (t.error) return tl::unexpected(*t.error);
  Bytes out;
  out.swap(t.buffer);
  return std::optional<Bytes>(std::move(out));
}

void CurlDriver::hand_over_buffer(Transfer& t) {
  auto w = std::move(t.piece_waiter);
  Bytes out;
  if (t.buffer.size() < t.buffer.capacity() / 4) {
    // A small piece leaves in a buffer of its own size and the large one stays for the
    // next: a reader that queues many small pieces holds what they weigh, not a
    // receive buffer's room for each.
    out.assign(t.buffer.begin(), t.buffer.end());
    t.buffer.clear();
  } else {
    out.swap(t.buffer);
  }
  w->set(std::optional<Bytes>(std::move(out)));
  resume_paused(t);
}

void CurlDriver::resume_paused(Transfer& t) {
  if (!t.paused || !t.in_multi) return;
  t.paused = false;
  t.last_byte = SteadyClock::now();
  // May call the write callback at once; libcurl then asks for a socket action
  // through the timer callback.
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

// ---------------------------------------------------------------------------------
// Sockets and timers

int CurlDriver::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* d = static_cast<CurlDriver*>(userp);
  if (what == CURL_POLL_REMOVE) {
    // Not closed yet: the connection may wait in the pool and be used again.
    d->idle_socket(s);
  } else {
    d->watch_socket(s, what);
  }
  return 0;
}

int CurlDriver::on_close_socket(void* clientp, curl_socket_t s) {
  // Called by libcurl instead of closing the socket itself, from inside a libcurl call
  // on the strand (the driver's destructor included): the watch goes first, then the
  // socket.
  static_cast<CurlDriver*>(clientp)->forget_socket(s);
  platform::close_socket(static_cast<platform::NativeSocket>(s));
  return 0;
}

int CurlDriver::on_timer(CURLM*, long timeout_ms, void* userp) {
  // libcurl moves or removes its one timeout several times per request, and cancelling
  // a waiting timer costs a wake-up of another thread for a handler that does nothing.
  // So the wanted moment is only noted; the wait is replaced only when the moment comes
  // sooner than the wait would end, and a wait that ends early finds nothing due or
  // waits again for the rest.
  auto* d = static_cast<CurlDriver*>(userp);
  if (timeout_ms < 0) {
    d->curl_due_.reset();
    return 0;
  }
  if (timeout_ms == 0) {
    // "Act now" (a transfer was added or resumed): every libcurl call is made on the
    // strand, so this is done as soon as that call has returned and the running
    // handler's own work is done, not through a timer or a post, which would each cost
    // a wake-up of another thread.
    d->curl_due_.reset();
    d->act_now_ = true;
    return 0;
  }
  const SteadyClock::time_point due = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  d->curl_due_ = due;
  if (d->curl_wait_pending_ && d->curl_timer_.expiry() <= due) return 0;
  d->wait_for_curl_timeout(due);
  return 0;
}

void CurlDriver::wait_for_curl_timeout(SteadyClock::time_point at) {
  // A wait still pending ends as cancelled; only the newest one counts.
  curl_timer_.expires_at(at);
  const std::uint64_t generation = ++curl_wait_generation_;
  curl_wait_pending_ = true;
  curl_timer_.async_wait([weak = weak_from_this(), generation](const std::error_code& ec) {
    auto self = weak.lock();
    if (!self || generation != self->curl_wait_generation_) return;
    self->curl_wait_pending_ = false;
    if (ec || !self->curl_due_) return;
    if (SteadyClock::now() < *self->curl_due_) {
      self->wait_for_curl_timeout(*self->curl_due_);
      return;
    }
    self->curl_due_.reset();
    self->socket_action(CURL_SOCKET_TIMEOUT, 0);
  });
}

void CurlDriver::watch_socket(curl_socket_t s, int what) {
  auto it = sockets_.find(s);
  if (it != sockets_.end() && platform::socket_identity(static_cast<platform::NativeSocket>(s)) != it->second->identity) {
    // The number was closed and reused behind our back: the old watch is stale.
    sockets_.erase(it);
    it = sockets_.end();
  }
  if (it == sockets_.end()) {
    platform::SocketCopy copy;
    if (platform::duplicate_socket(static_cast<platform::NativeSocket>(s), copy)) {
      return;  // libcurl's own time limits end the transfer
    }
    auto w = std::make_unique<SocketWatch>(strand_);
    std::error_code ec;
    w->dup.assign(asio::generic::datagram_protocol(copy.family, copy.protocol),
                  static_cast<asio::generic::datagram_protocol::socket::native_handle_type>(copy.handle), ec);
    if (ec) {
      platform::close_socket(copy.handle);
      return;
    }
    w->identity = std::move(copy.identity);
    w->generation = next_generation_++;
    it = sockets_.emplace(s, std::move(w)).first;
  }
  SocketWatch& w = *it->second;
  w.want_read = (what & CURL_POLL_IN) != 0;
  w.want_write = (what & CURL_POLL_OUT) != 0;
  arm(s, w);
}

void CurlDriver::idle_socket(curl_socket_t s) {
  auto it = sockets_.find(s);
  if (it == sockets_.end()) return;
  SocketWatch& w = *it->second;
  w.want_read = false;
  w.want_write = false;
  // The cancelled waits complete on the strand; a wait wanted again by then is armed
  // anew there (see on_ready).
  std::error_code ec;
  w.dup.cancel(ec);
}

void CurlDriver::forget_socket(curl_socket_t s) {
  // Destroying the watch closes only our duplicate and cancels its waits.
  sockets_.erase(s);
}

void CurlDriver::arm(curl_socket_t s, SocketWatch& w) {
  auto weak = weak_from_this();
  if (w.want_read && !w.read_pending) {
    w.read_pending = true;
    w.dup.async_wait(asio::socket_base::wait_read,
                     [weak, s, gen = w.generation](const std::error_code& ec) {
                       if (auto self = weak.lock()) self->on_ready(s, gen, true, ec);
                     });
  }
  if (w.want_write && !w.write_pending) {
    w.write_pending = true;
    w.dup.async_wait(asio::socket_base::wait_write,
                     [weak, s, gen = w.generation](const std::error_code& ec) {
                       if (auto self = weak.lock()) self->on_ready(s, gen, false, ec);
                     });
  }
}

void CurlDriver::on_ready(curl_socket_t s, std::uint64_t generation, bool read, const std::error_code& ec) {
  auto find = [&]() -> SocketWatch* {
    auto it = sockets_.find(s);
    return (it != sockets_.end() && it->second->generation == generation) ? it->second.get() : nullptr;
  };
  SocketWatch* w = find();
  if (w == nullptr) return;
  (read ? w->read_pending : w->write_pending) = false;
  if (!(read ? w->want_read : w->want_write)) return;
  if (ec == asio::error::operation_aborted) {
    // Cancelled while the socket was idle, and wanted again since: wait anew.
    arm(s, *w);
    return;
  }
  if (ec) return;
  socket_action(s, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  if (SocketWatch* again = find()) arm(s, *again);
}

void CurlDriver::arm_watchdog() {
  if (watchdog_armed_ || running_.empty()) return;
  watchdog_armed_ = true;
  // A disabled stall limit (zero) still ticks for the total limit, at the slow rate.
  auto tick = limits_.stall_timeout.count() > 0
                  ? std::min<SteadyClock::duration>(kMaxWatchdogTick, limits_.stall_timeout / 4)
                  : SteadyClock::duration(kMaxWatchdogTick);
  tick = std::max<SteadyClock::duration>(tick, std::chrono::milliseconds(1));
  watchdog_.expires_after(tick);
  watchdog_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_watchdog();
  });
}

void CurlDriver::on_watchdog() {
  watchdog_armed_ = false;
  const auto now = SteadyClock::now();
  const SteadyClock::duration stall = limits_.stall_timeout;
  std::vector<std::pair<std::shared_ptr<Transfer>, Error>> failed;
  for (auto& [raw, t] : running_) {
    if (t->deadline && now >= *t->deadline) {
      failed.emplace_back(t, Error("request to " + t->url + " timed out after " + millis_text(*t->total_limit)));
    } else if (stall.count() > 0 && t->connected && !t->paused && now - t->last_byte >= stall) {
      // A paused transfer waits for its reader, not for the server.
      failed.emplace_back(t, Error("request to " + t->url + " stalled: no data received for " + millis_text(stall)));
    }
  }
  for (auto& [t, error] : failed) end_transfer(t, std::move(error));
  deliver_all();
  act_now_if_asked();
  arm_watchdog();
}

}  // namespace orv::net::detail
