/*
 * Turns a Request into a libcurl easy handle and exposes the running transfer to coroutines as a
 * Client and a Response. Client::build checks the options and creates a CurlDriver on the network
 * executor. make_transfer copies the request into a Transfer and sets every easy option. send
 * hands the Transfer to the driver and waits on a Oneshot for the head. A Response then reads the
 * body piece by piece (next_piece) or whole (rest_of_body, bytes, text); whole_taken_ records what
 * a whole read returned, so that later reads repeat it. A cancelled wait aborts the transfer and
 * throws operation_aborted, and destroying or overwriting a Response aborts its transfer.
 */
#include "net/http_client.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "net/runtime.h"

namespace orv::net {

bool init_http_library() {
  // A function-local static, so curl_global_init runs once even with concurrent callers; a failure
  // is remembered and returned on every later call, never retried.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

namespace {

#ifndef _WIN32
// Debian's store of trusted roots (the ca-certificates package): one bundle, and the
// same roots one per file under their hashed names.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemCaDir = "/etc/ssl/certs";
#endif

// Accepts tab and printable ASCII (0x20 to 0x7e) and reports the first other byte with its
// position, e.g. "a\nb" fails with byte 0x0a at position 1.
Status check_user_agent(std::string_view ua) {
  for (std::size_t i = 0; i < ua.size(); ++i) {
    const auto c = static_cast<unsigned char>(ua[i]);
    if (c == '\t' || (c >= 0x20 && c <= 0x7e)) continue;
    return fail("invalid user agent: byte 0x" + to_hex(std::span(&c, 1)) + " at position " + std::to_string(i) +
                " is not allowed in a header value");
  }
  return {};
}

// CR, LF or NUL would end the header line early and let the rest of the text become a header of
// its own.
bool header_text_ok(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// ASCII-only case folding: only A to Z are lowered, other bytes are compared as they are, and
// strings of different sizes never match.
bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// header_list is replaced only when the append succeeded, so a failure keeps the list built so far
// attached to the Transfer.
Status append_header(detail::Transfer& t, const std::string& line) {
  curl_slist* next = curl_slist_append(t.header_list, line.c_str());
  if (next == nullptr) return fail("out of memory building request headers");
  t.header_list = next;
  return {};
}

// Certificates are always checked, name included, against the platform's own trusted
// roots and nothing else: the roots are named here rather than left to the library's
// defaults, so that no environment variable or configuration file can add a root or
// turn a check off. On Windows the roots are the system's root store, read by libcurl
// (CURLSSLOPT_NATIVE_CA) and checked by OpenSSL, the same code as on Linux.
void apply_tls_trust(CURL* e) {
  // VERIFYHOST 2 requires the certificate to name the host being contacted.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // Both file locations are cleared, so the native store named below is the only source of roots.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
  curl_easy_setopt(e, CURLOPT_CAINFO, kSystemCaBundle);
  curl_easy_setopt(e, CURLOPT_CAPATH, kSystemCaDir);
#endif
}

// Connection, limits and callbacks shared by every request of a client.
void apply_client_options(detail::Transfer& t, const ClientOptions& o) {
  CURL* e = t.easy;
  // libcurl keeps raw pointers to the Transfer and its errbuf; Transfer is non-copyable and lives
  // in a shared_ptr, so its address does not change while the handle exists.
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  // A URL with any other scheme fails instead of being fetched.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals, which a program with several threads cannot share with it.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::transfer_on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::transfer_on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &detail::transfer_on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  // The header callback then sees only the server's reply headers, not a proxy's answer to
  // CONNECT.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, o.tcp_nodelay ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, detail::kReceiveBufferSize);
  if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
  apply_tls_trust(e);
  // An empty proxy text turns proxies off, the environment's included.
  if (o.proxy == ProxyMode::None) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // The total limit is not given to libcurl; it is kept on the Transfer for the driver's own
  // timer.
  if (o.request_timeout) t.total_limit = *o.request_timeout;
}

}  // namespace

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// ---------------------------------------------------------------------------------
// Client

Result<Client> Client::build(const asio::any_io_executor& ex, ClientOptions options) {
  // The user agent is checked first, so a bad option fails the build before libcurl is touched.
  if (auto ok = check_user_agent(options.user_agent); !ok) return tl::unexpected(ok.error());
  if (!init_http_library()) return fail("libcurl could not be initialised");
  detail::CurlDriver::Limits limits;
  // A per-host limit of 0 is raised to 1, so at least one connection per host is allowed.
  limits.max_host_connections = static_cast<long>(std::max<std::size_t>(options.max_connections_per_host, 1));
  limits.stall_timeout = options.stall_timeout;
  Client c;
  // Every transfer runs on the network context, beside the tasks that wait for them.
  c.driver_ = ORV_TRY(detail::CurlDriver::create(network_executor(ex), limits));
  c.options_ = std::make_shared<const ClientOptions>(std::move(options));
  return c;
}

Result<std::shared_ptr<detail::Transfer>> Client::make_transfer(Request request) const {
  // A Client made without build has no driver; every request on it fails here.
  if (!driver_) return fail("request to " + request.url + " failed: the HTTP client was not built");
  auto t = std::make_shared<detail::Transfer>();
  t->url = std::move(request.url);
  t->body = std::move(request.body);
  // A nonzero gather_limit has the body gathered before the head is handed over; whole_limit is
  // set at once so the driver gathers without pausing, and the caller's buffer is reused for its
  // capacity after its contents are dropped.
  if (request.gather_limit != 0) {
    t->gather = true;
    t->gather_limit = request.gather_limit;
    t->whole_limit = request.gather_limit;
    t->buffer = std::move(request.gather_into);
    t->buffer.clear();
  }
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return fail("request to " + t->url + " failed: libcurl easy handle could not be created");
  apply_client_options(*t, *options_);
  // A name that is empty, holds a colon, or holds CR, LF or NUL in name or value is refused, e.g.
  // "X: y" as a name.
  for (const auto& h : request.headers) {
    if (h.name.empty() || !header_text_ok(h.name) || !header_text_ok(h.value) ||
        h.name.find(':') != std::string::npos) {
      return fail("request to " + t->url + " failed: invalid header " + h.name);
    }
    if (auto ok = append_header(*t, h.name + ": " + h.value); !ok) return tl::unexpected(ok.error());
  }
  // POSTFIELDS does not copy the data, so it points at t->body, which lives as long as the
  // Transfer; the explicit size lets the body hold NUL bytes.
  if (request.method == Method::Post) {
    curl_easy_setopt(t->easy, CURLOPT_POST, 1L);
    curl_easy_setopt(t->easy, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(t->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    // No "Expect: 100-continue" round trip before the body.
    if (auto ok = append_header(*t, "Expect:"); !ok) return tl::unexpected(ok.error());
  }
  // Set only when at least one header line was added.
  if (t->header_list != nullptr) curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

// head_waiter is set before start, which requires it; start takes the shared Transfer, so the
// driver keeps it alive while it runs.
asio::awaitable<Result<Response>> Client::send(Request request) const {
  auto ex = co_await asio::this_coro::executor;
  Result<std::shared_ptr<detail::Transfer>> made = make_transfer(std::move(request));
  if (!made) co_return tl::unexpected(made.error());
  std::shared_ptr<detail::Transfer> t = std::move(*made);
  auto head = std::make_shared<detail::Oneshot<Status>>(ex);
  t->head_waiter = head;
  driver_->start(t);
  std::optional<Status> outcome = co_await head->wait(/*cancellable=*/true);
  // No value means the wait was cancelled rather than that the request failed; the transfer is
  // stopped and the cancellation is thrown.
  if (!outcome) {
    driver_->abort(t);
    throw std::system_error(asio::error::operation_aborted);
  }
  if (!*outcome) co_return tl::unexpected(outcome->error());
  // The Response shares the driver and the still-running transfer, whose body the driver keeps
  // receiving.
  co_return Response(driver_, std::move(t));
}

asio::awaitable<Result<Response>> Client::get(std::string url) const {
  Request r;
  r.url = std::move(url);
  co_return co_await send(std::move(r));
}

asio::awaitable<Result<Response>> Client::post_json(std::string url, std::string json) const {
  Request r;
  r.method = Method::Post;
  r.url = std::move(url);
  r.body = std::move(json);
  r.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  co_return co_await send(std::move(r));
}

// ---------------------------------------------------------------------------------
// Response

Response::Response(std::shared_ptr<detail::CurlDriver> driver, std::shared_ptr<detail::Transfer> transfer)
    : driver_(std::move(driver)), transfer_(std::move(transfer)) {}

// abandon aborts this response's own transfer before it takes over the other's; the self check
// keeps it from aborting the transfer it would keep. The moved-from shared pointers are null, so
// the other's destructor aborts nothing.
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    abandon();
    driver_ = std::move(other.driver_);
    transfer_ = std::move(other.transfer_);
    whole_taken_ = std::move(other.whole_taken_);
  }
  return *this;
}

Response::~Response() {
  abandon();
}

// transfer_ is moved into abort and both pointers are reset, so a second call does nothing.
void Response::abandon() {
  if (driver_ && transfer_) driver_->abort(std::move(transfer_));
  driver_.reset();
  transfer_.reset();
}

// Returns the first header whose name matches without regard to ASCII case; the view points into
// the Transfer's headers, which do not change after the head.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : transfer_->headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// An error, or a success without value (the body passed the limit), is recorded; the limit is kept
// for a later error message.
void Response::note_whole(const detail::PieceOutcome& whole, std::size_t limit) {
  WholeTaken taken;
  taken.limit = limit;
  if (!whole) {
    taken.error = whole.error();
  } else if (!*whole) {
    taken.over_limit = true;
  }
  whole_taken_ = std::move(taken);
}

// After a whole read, a failure repeats, an over-limit read becomes a limit error, and anything
// else reads as the end.
Result<std::optional<Bytes>> Response::piece_after_whole() const {
  if (whole_taken_->error) return tl::unexpected(*whole_taken_->error);
  if (whole_taken_->over_limit) return tl::unexpected(body_limit_error(whole_taken_->limit));
  return std::optional<Bytes>{};
}

asio::awaitable<Result<std::optional<Bytes>>> Response::next_piece() {
  if (whole_taken_) co_return piece_after_whole();
  // Present only when gathering was asked for and the head was a 2xx; it is taken once, and
  // note_whole makes later reads see it as taken.
  if (transfer_->gathered) {
    // The body gathered before the head was handed over, as one piece.
    detail::PieceOutcome whole = std::move(*transfer_->gathered);
    transfer_->gathered.reset();
    note_whole(whole, transfer_->gather_limit);
    if (!whole) co_return tl::unexpected(whole.error());
    if (!*whole) co_return tl::unexpected(body_limit_error(transfer_->gather_limit));
    // An empty gathered body is reported as the end, not as an empty piece, so a reader's loop
    // stops.
    if ((*whole)->empty()) co_return std::optional<Bytes>{};
    co_return std::move(whole);
  }
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<detail::Oneshot<detail::PieceOutcome>>(ex);
  driver_->request_piece(transfer_, w);
  std::optional<detail::PieceOutcome> piece = co_await w->wait(/*cancellable=*/true);
  if (!piece) {
    driver_->abort(transfer_);
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return std::move(*piece);
}

// E.g. limit 1000 with 5000 declared gives "Reply from U declares 5000 bytes, over its 1000 byte
// limit".
Error Response::body_limit_error(std::size_t limit, std::optional<std::uint64_t> declared) const {
  const std::string limit_text = std::to_string(limit) + " byte limit";
  if (declared) {
    return Error("Reply from " + url() + " declares " + std::to_string(*declared) + " bytes, over its " + limit_text);
  }
  return Error("Reply from " + url() + " passed its " + limit_text);
}

asio::awaitable<Result<std::optional<Bytes>>> Response::rest_of_body(std::size_t limit, Bytes into) {
  // A declared length over the limit answers "over the limit" at once, without reading from the
  // transfer.
  if (auto n = content_length(); n && *n > limit) co_return std::optional<Bytes>{};
  if (whole_taken_) {
    // Nothing is left after a body handed over whole, or it failed as before.
    if (whole_taken_->error) co_return tl::unexpected(*whole_taken_->error);
    if (whole_taken_->over_limit) co_return std::optional<Bytes>{};
    co_return std::optional<Bytes>(Bytes{});
  }
  // A gathered body is checked against this call's limit: e.g. 600 KB gathered with a 512 KB limit
  // is reported over, and recorded with 512 KB rather than gather_limit.
  if (transfer_->gathered) {
    detail::PieceOutcome whole = std::move(*transfer_->gathered);
    transfer_->gathered.reset();
    const bool over = whole && *whole && (*whole)->size() > limit;
    if (over) whole = std::optional<Bytes>{};
    note_whole(whole, over ? limit : transfer_->gather_limit);
    co_return whole;
  }
  // request_whole requires a limit above zero, so one piece decides: any piece passes the limit,
  // the end means an empty body, and an error passes through.
  if (limit == 0) {
    // Nothing may arrive: a piece, if any, passes the limit.
    Result<std::optional<Bytes>> piece = co_await next_piece();
    if (!piece) co_return tl::unexpected(piece.error());
    if (*piece) co_return std::optional<Bytes>{};
    co_return std::optional<Bytes>(Bytes{});
  }
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<detail::Oneshot<detail::PieceOutcome>>(ex);
  driver_->request_whole(transfer_, limit, std::move(into), w);
  std::optional<detail::PieceOutcome> whole = co_await w->wait(/*cancellable=*/true);
  if (!whole) {
    driver_->abort(transfer_);
    throw std::system_error(asio::error::operation_aborted);
  }
  // Recorded so that a later read of the body repeats this outcome.
  note_whole(*whole, limit);
  co_return std::move(*whole);
}

asio::awaitable<Result<Bytes>> Response::bytes(std::size_t limit) {
  // The declared-length check comes first so that its message can name the declared size.
  if (auto n = content_length(); n && *n > limit) co_return tl::unexpected(body_limit_error(limit, *n));
  Result<std::optional<Bytes>> whole = co_await rest_of_body(limit);
  if (!whole) co_return tl::unexpected(whole.error());
  if (!*whole) co_return tl::unexpected(body_limit_error(limit));
  co_return std::move(**whole);
}

asio::awaitable<Result<std::string>> Response::text(std::size_t limit) {
  Result<Bytes> body = co_await bytes(limit);
  if (!body) co_return tl::unexpected(body.error());
  // The bytes are copied into the string as they are; no encoding is checked.
  co_return std::string(body->begin(), body->end());
}

// Reads an error page piece by piece, up to kErrorPageLimit bytes, and decodes it with utf8_lossy;
// a failed read gives an empty string, and a body over the limit gives the limit message.
asio::awaitable<std::string> error_page_text(Response& response) {
  if (auto n = response.content_length(); n && *n > kErrorPageLimit) {
    co_return response.body_limit_error(kErrorPageLimit, *n).message();
  }
  std::string text;
  for (;;) {
    Result<std::optional<Bytes>> piece = co_await response.next_piece();
    if (!piece) co_return std::string();
    if (!*piece) break;
    // Written as a comparison with the room left; text.size() never exceeds the limit, so the
    // subtraction cannot wrap.
    if ((*piece)->size() > kErrorPageLimit - text.size()) co_return response.body_limit_error(kErrorPageLimit).message();
    text.append((*piece)->begin(), (*piece)->end());
  }
  co_return utf8_lossy(text);
}

}  // namespace orv::net
