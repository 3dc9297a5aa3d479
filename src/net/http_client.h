// The HTTP(S) client: libcurl's multi interface driven from the runtime's event loop,
// with no thread per request.
//
// A `Client` is built once (for example once per sync) and shared by every request
// that should reuse its connections: copies of a Client share one connection pool.
// Requests are GET or POST (a JSON body); the response arrives as soon as its head
// (status and headers) is complete, and its body is then read whole or piece by piece
// with back-pressure (at most about 256 KiB is buffered per response before the
// connection is paused until the reader catches up), or whole in one hand-over.
//
// Limits, per client:
//  - connect timeout (name resolution, TCP and TLS set-up);
//  - optional total time limit per request, from its start until its whole body has
//    arrived;
//  - stall limit: a request that receives no byte for this long (30 s by default)
//    fails, head or body; time spent paused because the reader is slow does not count.
// Connections: at most `max_connections_per_host` open to one host at a time (further
// requests queue for a free one); finished connections stay open for reuse.
// TLS verifies the peer against the system's root certificates. HTTP/1.1.
//
// Errors are values (`Result`); their message names the URL and the reason. The only
// exception is the runtime's cancellation (std::system_error operation_aborted) when
// the awaiting task is aborted or loses a time limit; the request is then abandoned
// and the client stays usable.
//
// Thread-safety: Client and Response may be used from any runtime task; one Response
// is read by one task at a time. Awaiting must happen in a task of the Runtime.
// A Client must not outlive the runtime its executor belongs to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/encoding.h"
#include "core/error.h"
#include "net/curl_driver.h"
#include "net/http_status.h"

namespace orv::net {

enum class ProxyMode {
  FromEnvironment,  // http_proxy / https_proxy / no_proxy as libcurl reads them
  None,             // always connect directly
};

struct ClientOptions {
  // Sent as User-Agent with every request (none when empty). Bytes must be 0x20-0x7E
  // or TAB.
  std::string user_agent;
  // Time allowed to connect (resolution, TCP, TLS); none: libcurl's default (300 s).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Total time per request including the whole body; none: no limit.
  std::optional<std::chrono::milliseconds> request_timeout;
  // A request with no byte received for this long fails; zero disables the limit.
  std::chrono::milliseconds stall_timeout{30'000};
  // Connections open at once to one host, kept for reuse when idle.
  std::size_t max_connections_per_host = 8;
  bool tcp_nodelay = true;
  ProxyMode proxy = ProxyMode::FromEnvironment;
};

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  // Extra request headers (names and values without CR, LF or NUL).
  std::vector<HttpHeader> headers;
  // Request body (POST only).
  std::string body;
  // Nonzero: the body of a 2xx reply is gathered whole, at most this many bytes, before
  // `send` completes, so that `rest_of_body` hands it over at once (one wake-up of the
  // caller per request instead of one per piece). A body that declares more is not
  // read and one that passes the limit is stopped; rest_of_body then gives no value.
  // Replies outside 2xx are handed over at their head as usual.
  std::size_t gather_limit = 0;
  // With gather_limit: a buffer whose room is reused for the body (contents dropped).
  Bytes gather_into;
};

// A response whose head has arrived. Move-only. Dropping it before its body has been
// read to the end abandons the transfer (the connection is closed, not reused).
class Response {
 public:
  Response(std::shared_ptr<detail::CurlDriver> driver, std::shared_ptr<detail::Transfer> transfer);
  Response(Response&& other) noexcept = default;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  [[nodiscard]] const std::string& url() const { return transfer_->url; }
  [[nodiscard]] std::uint16_t status() const { return transfer_->status; }
  [[nodiscard]] bool is_success() const { return is_success_status(status()); }
  // "404 Not Found"; see status_text in http_status.h.
  [[nodiscard]] std::string status_text() const { return net::status_text(status()); }
  // Response headers in arrival order, names as sent.
  [[nodiscard]] const std::vector<HttpHeader>& headers() const { return transfer_->headers; }
  // The first header named `name` (compared without regard to ASCII case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The declared body length (Content-Length), when the server declared one.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const { return transfer_->content_length; }

  // The next piece of the body: every byte that has arrived since the last call (never
  // empty), or none at the end of the body. Errors: the transfer failed (connection
  // lost, time limit, stall); the bytes before the failure are handed over first.
  [[nodiscard]] asio::awaitable<Result<std::optional<Bytes>>> next_piece();
  // The rest of the body in one hand-over, at most `limit` bytes in all: the bytes
  // (possibly none), or no value when the body declares more than `limit` (nothing is
  // read) or passes it while arriving (the transfer is stopped). It is gathered without
  // pausing, so up to `limit` bytes are held. Errors: the transfer failed (connection
  // lost, time limit, stall); the bytes before the failure are dropped.
  // `into` may bring a buffer whose room is reused for the body (its contents are
  // dropped): a reader of many bodies saves a fresh allocation, and the page faults of
  // touching it, per body.
  [[nodiscard]] asio::awaitable<Result<std::optional<Bytes>>> rest_of_body(std::size_t limit, Bytes into = {});
  // The rest of the body, whole, at most `limit` bytes: a reader that keeps a body in
  // memory says how much it is willing to keep. A declared length above `limit` fails
  // at once (nothing is read); a body that passes `limit` fails as soon as it does.
  // Both errors name the URL and the limit (`body_limit_error`); the rest of the body
  // stays unread (at most the buffered piece) until the Response is dropped.
  [[nodiscard]] asio::awaitable<Result<Bytes>> bytes(std::size_t limit);
  // The rest of the body as a string of the same bytes (no character decoding), with
  // the same limit.
  [[nodiscard]] asio::awaitable<Result<std::string>> text(std::size_t limit);
  // The error of a body that declares `declared` bytes or passes `limit` (declared
  // none).
  [[nodiscard]] Error body_limit_error(std::size_t limit, std::optional<std::uint64_t> declared = std::nullopt) const;

 private:
  void abandon();
  void note_whole(const detail::PieceOutcome& whole, std::size_t limit);
  [[nodiscard]] Result<std::optional<Bytes>> piece_after_whole() const;

  // How the body ended once it was handed over whole (gathered, or by rest_of_body):
  // later reads get the end of the body, or the same failure, instead of asking the
  // transfer, whose emptied buffer would answer with an empty piece forever.
  struct WholeTaken {
    std::optional<Error> error;
    bool over_limit = false;
    std::size_t limit = 0;
  };

  std::shared_ptr<detail::CurlDriver> driver_;
  std::shared_ptr<detail::Transfer> transfer_;
  std::optional<WholeTaken> whole_taken_;
};

// Initialises the HTTP library, and with it the TLS library, once for the process (false
// when that failed). Safe from any thread; Client::build calls it too, so calling it
// early only lets that work overlap other start-up work.
bool init_http_library();

class Client {
 public:
  // An empty client; every request fails. Use `build`.
  Client() = default;

  // Builds a client for the tasks of `ex` (the runtime's executor); its transfers run on
  // that runtime's network context (on `ex` itself outside a Runtime). Errors: an
  // invalid user agent; libcurl cannot be initialised.
  [[nodiscard]] static Result<Client> build(const asio::any_io_executor& ex, ClientOptions options);

  // Sends the request and waits for the response head. Errors: the request could not
  // be sent or no complete head arrived (connection, TLS, time limits); a status
  // outside 2xx is not an error here.
  [[nodiscard]] asio::awaitable<Result<Response>> send(Request request) const;
  [[nodiscard]] asio::awaitable<Result<Response>> get(std::string url) const;
  // POST with `json` as body and Content-Type application/json.
  [[nodiscard]] asio::awaitable<Result<Response>> post_json(std::string url, std::string json) const;

  [[nodiscard]] const ClientOptions& options() const { return *options_; }

 private:
  [[nodiscard]] Result<std::shared_ptr<detail::Transfer>> make_transfer(Request request) const;

  std::shared_ptr<const ClientOptions> options_;
  std::shared_ptr<detail::CurlDriver> driver_;
};

// Limits of the bodies read whole. Small replies (health, tracker, launcher metadata,
// error pages) are a few KiB; a server that sends more is not given the memory.
inline constexpr std::size_t kSmallReplyLimit = std::size_t{1} << 20;
// The text shown of an error page.
inline constexpr std::size_t kErrorPageLimit = std::size_t{64} << 10;

// The body of a failed reply, shown in its error: the text (lossy UTF-8) when it fits
// kErrorPageLimit, the limit's error message when it does not, empty when it cannot be
// read.
[[nodiscard]] asio::awaitable<std::string> error_page_text(Response& response);

// `url` without any trailing '/'.
[[nodiscard]] std::string trim_trailing_slashes(std::string_view url);

}  // namespace orv::net
