// A one-route HTTP server on 127.0.0.1 for tests that need the body to arrive in
// separate pieces: it serves `body` with its Content-Length in pieces of `piece` bytes
// and sends each piece only after `release(i)` returned for the piece before, so the
// client cannot receive two pieces in one read. Every other path gets `other` (a
// whole reply text). One connection at a time; "Connection: close" on every reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace orv::testing {

class PieceServer {
 public:
  PieceServer(std::string path, std::string body, std::size_t piece, std::function<std::string()> other,
              std::function<bool(std::size_t pieces_sent)> release)
      : path_(std::move(path)), body_(std::move(body)), piece_(piece), other_(std::move(other)),
        release_(std::move(release)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PieceServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (int served = 0; served < 16 && !stop_; ++served) {  // bounded: a test makes two requests
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      answer(conn);
      ::close(conn);
    }
  }

  void answer(int conn) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t sp = head.find(' ');
    const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    if (target != path_) {
      send_all(conn, other_());
      return;
    }
    send_all(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
                   "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n");
    for (std::size_t off = 0, sent = 0; off < body_.size(); off += piece_, ++sent) {
      if (sent > 0 && !release_(sent)) return;
      send_all(conn, body_.substr(off, piece_));
    }
  }

  static void send_all(int conn, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(conn, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  std::string path_;
  std::string body_;
  std::size_t piece_;
  std::function<std::string()> other_;
  std::function<bool(std::size_t)> release_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orv::testing
