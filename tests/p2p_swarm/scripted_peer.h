// A scripted remote launcher for the client side's tests: a loopback acceptor that
// reads frames and answers each one as the test's handler says.
//
// The handler sees every received frame and returns the frames to send back (none:
// stay silent; a frame of type kHangUp: close the connection there). Counters tell how many connections, HELLOs and requests arrived.
// Everything runs on one strand of the test's Runtime. The destructor closes the
// listener and every accepted connection and waits (bounded) for its tasks to end, so
// the Runtime must outlive the peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p_swarm/outbound.h"
#include "p2p_swarm/wire.h"
#include "p2p_swarm/wire_io.h"

namespace orv::test {

class ScriptedPeer {
 public:
  using Handler = std::function<std::vector<WireMessage>(const WireMessage&)>;
  // Not a frame type: the connection closes where the handler returns it.
  static constexpr std::uint8_t kHangUp = 0xFF;

  ScriptedPeer(const asio::any_io_executor& ex, Handler handler)
      : state_(std::make_shared<State>(asio::make_strand(ex), std::move(handler))) {
    state_->live.fetch_add(1);
    asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer() {
    asio::post(state_->strand, [s = state_] {
      s->acceptor.close();
      for (const auto& weak : s->sessions) {
        if (auto socket = weak.lock()) socket->close();
      }
    });
    for (int i = 0; i < 400 && state_->live.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  [[nodiscard]] std::uint16_t port() const { return state_->port; }
  [[nodiscard]] int connections() const { return state_->connections.load(); }
  [[nodiscard]] int hellos() const { return state_->hellos.load(); }
  [[nodiscard]] int requests() const { return state_->requests.load(); }

 private:
  struct State {
    State(asio::any_io_executor ex, Handler h)
        : strand(std::move(ex)),
          acceptor(strand, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          port(acceptor.local_endpoint().port()),
          handler(std::move(h)) {}
    asio::any_io_executor strand;
    asio::ip::tcp::acceptor acceptor;
    std::vector<std::weak_ptr<asio::ip::tcp::socket>> sessions;  // touched on `strand` only
    std::atomic<int> live{0};                                    // running coroutines
    std::uint16_t port;
    Handler handler;
    std::atomic<int> connections{0};
    std::atomic<int> hellos{0};
    std::atomic<int> requests{0};
  };

  // Counts a coroutine as running until its frame goes.
  struct Live {
    explicit Live(std::shared_ptr<State> s) : state(std::move(s)) {}
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    ~Live() { state->live.fetch_sub(1); }
    std::shared_ptr<State> state;
  };

  static asio::awaitable<void> session(std::shared_ptr<State> s, std::shared_ptr<asio::ip::tcp::socket> stream) {
    Live live(s);
    asio::ip::tcp::socket& socket = *stream;
    for (;;) {
      auto frame = co_await read_wire_frame(socket);
      if (!frame) co_return;
      if (frame->msg_type == kMsgHello) s->hellos.fetch_add(1);
      if (frame->msg_type == kMsgChunkReq) s->requests.fetch_add(1);
      for (const WireMessage& reply : s->handler(*frame)) {
        if (reply.msg_type == kHangUp) co_return;
        if (!co_await write_wire_frame(socket, reply.msg_type, reply.payload)) co_return;
      }
    }
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
    Live live(s);
    for (;;) {
      auto socket =
          std::make_shared<asio::ip::tcp::socket>(co_await s->acceptor.async_accept(s->strand, asio::use_awaitable));
      s->connections.fetch_add(1);
      s->sessions.push_back(socket);
      s->live.fetch_add(1);
      asio::co_spawn(s->strand, session(s, std::move(socket)), asio::detached);
    }
  }

  std::shared_ptr<State> state_;
};

// A TCP port on 127.0.0.1 where nothing listens (bound, then closed at once).
inline std::uint16_t closed_loopback_port(const asio::any_io_executor& ex) {
  asio::ip::tcp::acceptor a(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The local side of the client tests: HELLO ("1.0.0", "hv-peer-00000001-5000", 5000)
// for `index`, no relay.
inline OutboundContext outbound_context(ReleaseIndexPtr index) {
  OutboundContext ctx;
  ctx.hello = HelloPayload{"1.0.0", "hv-peer-00000001-5000", 5000};
  ctx.index = std::move(index);
  return ctx;
}

}  // namespace orv::test
