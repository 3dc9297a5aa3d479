// tls_test_proxy: a TLS front for the test distribution server, so that the launcher's
// HTTPS path can be run against certificates a test made (valid, expired, for another
// name, self-signed, from an unknown authority). Listens on 127.0.0.1 only.
//
// Usage: tls_test_proxy --cert FILE --key FILE (--backend-port N | --redirect-to URL)
//   --cert FILE          certificate chain (PEM) the proxy presents
//   --key FILE           its private key (PEM)
//   --backend-port N     pass every connection's bytes to and from 127.0.0.1:N unchanged
//   --redirect-to URL    answer every request with "301 Moved Permanently" to URL + the
//                        request's path (a server that sends its clients elsewhere)
//
// When ready it prints "LISTENING <port>" on standard output (flushed). Each connection
// ends after 60 s without a byte either way; a request head is capped at 64 KiB. A
// handshake the client refuses is logged on standard error and the connection closed.
// Runs until it is killed.
#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <CLI/CLI.hpp>

namespace {

using asio::awaitable;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr std::size_t kHeadLimit = 64 * 1024;

struct Args {
  std::string cert;
  std::string key;
  std::optional<unsigned> backend_port;
  std::string redirect_to;
};

// One client connection: its TLS stream, the backend socket when passing bytes through,
// and a timer that ends both after kIdleLimit without traffic.
struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket s, asio::ssl::context& ctx) : tls(std::move(s), ctx), backend(tls.get_executor()), idle(tls.get_executor()) {}

  void touch() { idle.expires_after(kIdleLimit); }
  void close() {
    std::error_code ignored;
    tls.lowest_layer().close(ignored);
    backend.close(ignored);
    idle.cancel();
  }

  TlsStream tls;
  tcp::socket backend;
  asio::steady_timer idle;
};

awaitable<void> watch_idle(std::shared_ptr<Session> s) {
  for (;;) {
    std::error_code ec;
    co_await s->idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!s->tls.lowest_layer().is_open()) co_return;
    if (!ec && s->idle.expiry() <= asio::steady_timer::clock_type::now()) {
      s->close();
      co_return;
    }
  }
}

template <class From, class To>
awaitable<void> pump(std::shared_ptr<Session> s, From& from, To& to) {
  std::array<char, 16 * 1024> buf{};
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    s->touch();
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  s->close();
}

// Reads one request head and answers it with a redirect to `target` + its path.
awaitable<void> redirect(std::shared_ptr<Session> s, std::string target) {
  asio::streambuf head(kHeadLimit);
  std::error_code ec;
  co_await asio::async_read_until(s->tls, head, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    s->close();
    co_return;
  }
  std::istream in(&head);
  std::string method, path;
  in >> method >> path;
  const std::string reply = "HTTP/1.1 301 Moved Permanently\r\nLocation: " + target + path +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(s->tls, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  co_await s->tls.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  s->close();
}

awaitable<void> serve(std::shared_ptr<Session> s, const Args& args) {
  s->touch();
  asio::co_spawn(s->tls.get_executor(), watch_idle(s), asio::detached);
  std::error_code ec;
  co_await s->tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    std::cerr << "tls_test_proxy: handshake failed: " << ec.message() << '\n';
    s->close();
    co_return;
  }
  if (!args.redirect_to.empty()) {
    co_await redirect(s, args.redirect_to);
    co_return;
  }
  const tcp::endpoint backend(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(*args.backend_port));
  co_await s->backend.async_connect(backend, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    std::cerr << "tls_test_proxy: backend connect failed: " << ec.message() << '\n';
    s->close();
    co_return;
  }
  asio::co_spawn(s->tls.get_executor(), pump(s, s->backend, s->tls), asio::detached);
  co_await pump(s, s->tls, s->backend);
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context& ctx, const Args& args) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<Session>(std::move(socket), ctx), args),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  CLI::App app{"TLS front for the test distribution server"};
  app.add_option("--cert", args.cert)->required();
  app.add_option("--key", args.key)->required();
  auto* backend = app.add_option("--backend-port", args.backend_port);
  auto* redirect_opt = app.add_option("--redirect-to", args.redirect_to);
  backend->excludes(redirect_opt);
  CLI11_PARSE(app, argc, argv);
  if (!args.backend_port && args.redirect_to.empty()) {
    std::cerr << "tls_test_proxy: --backend-port or --redirect-to is needed\n";
    return 2;
  }
  try {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file(args.cert);
    ctx.use_private_key_file(args.key, asio::ssl::context::pem);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("LISTENING %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::co_spawn(io, accept_loop(acceptor, ctx, args), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "tls_test_proxy: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
