// Small loopback servers for client tests.
//
// `HttpServer` is a cpp-httplib server on 127.0.0.1 with an ephemeral port; it
// records the client port of every request, so a test can count the connections
// that were used. `RawServer` accepts TCP connections on 127.0.0.1 and hands each to
// a scripted behaviour (answer nothing, send a head and stall, ...); connections are
// kept open until the server is destroyed. Both stop and join in their destructors;
// every wait inside is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <httplib.h>

namespace orv::test {

class HttpServer {
 public:
  HttpServer() {
    server_.set_keep_alive_max_count(1000);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      client_ports_.insert(req.remote_port);
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~HttpServer() { stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Route set-up, before start().
  httplib::Server& routes() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Distinct client ports seen, i.e. connections that carried a request.
  [[nodiscard]] std::size_t connections() const {
    std::lock_guard lock(mu_);
    return client_ports_.size();
  }
  [[nodiscard]] std::size_t requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::set<int> client_ports_;
  std::size_t requests_ = 0;
};

// One accepted connection of a RawServer (a non-blocking socket, polled).
class RawConnection {
 public:
  RawConnection(asio::ip::tcp::socket& socket, const std::atomic<bool>& stopping)
      : socket_(socket), stopping_(stopping) {}

  // Reads until the end of a request head (blank line), the peer closes, the server
  // stops or 5 s pass. Returns what was read.
  std::string read_head() {
    std::string head;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_ && std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec || n == 0) break;
      head.append(buf, n);
    }
    return head;
  }
  bool send(std::string_view data) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!data.empty()) {
      std::error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
      if (ec == asio::error::would_block) {
        if (stopping_ || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec || n == 0) return false;
      data.remove_prefix(n);
    }
    return true;
  }
  // Waits up to `d` for the peer to close the connection, discarding what it sends:
  // true once it has closed.
  bool wait_closed(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    char buf[4096];
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec || n == 0) return true;
    }
    return false;
  }
  // Sleeps up to `d`, returning early when the server stops.
  void hold(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  [[nodiscard]] bool stopping() const { return stopping_; }

 private:
  asio::ip::tcp::socket& socket_;
  const std::atomic<bool>& stopping_;
};

class RawServer {
 public:
  using Behaviour = std::function<void(RawConnection&)>;

  explicit RawServer(Behaviour behaviour)
      : behaviour_(std::move(behaviour)),
        acceptor_socket_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_socket_.non_blocking(true);
    port_ = acceptor_socket_.local_endpoint().port();
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : handlers_) t.join();
    std::error_code ec;
    for (auto& s : sockets_) s->close(ec);
    acceptor_socket_.close(ec);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] int accepted() const { return accepted_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto socket = std::make_unique<asio::ip::tcp::socket>(io_);
      std::error_code ec;
      acceptor_socket_.accept(*socket, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ec == asio::error::would_block ? 20 : 5));
        continue;
      }
      socket->non_blocking(true, ec);
      ++accepted_;
      asio::ip::tcp::socket* raw = socket.get();
      sockets_.push_back(std::move(socket));
      handlers_.emplace_back([this, raw] {
        RawConnection c(*raw, stopping_);
        behaviour_(c);
      });
    }
  }

  Behaviour behaviour_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_socket_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> handlers_;  // acceptor thread only, joined after it
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets_;
};

}  // namespace orv::test
