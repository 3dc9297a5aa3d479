/*
 * Tests write_wire_frame and read_wire_frame over a real loopback TCP connection made by
 * connect_pair. Frames must arrive whole, from an empty payload up to MAX_WIRE_PAYLOAD. An
 * oversized outbound payload is refused without putting any byte on the stream. On the reading
 * side, an oversized length or an early end of stream is an error, and a frame stalled on an open
 * connection is bounded only by the caller's with_timeout. read_after writes raw bytes, optionally
 * closes the writer, and reports what the reader made of them.
 */
#include "p2p_swarm/wire_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/runtime.h"
#include "net/time_limit.h"

namespace orv {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Two ends of one loopback TCP connection.
struct SocketPair {
  tcp::socket a;
  tcp::socket b;
};

// The acceptor is bound and listening once it is constructed, so the connect can finish before
// async_accept is awaited within the same coroutine.
asio::awaitable<SocketPair> connect_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return SocketPair{std::move(client), std::move(server)};
}

class WireIoTest : public ::testing::Test {
 protected:
  net::Runtime rt{2};
};

TEST_F(WireIoTest, FramesTravelWholeFromTheEmptyToTheLargestPayload) {
  auto run = []() -> asio::awaitable<std::vector<WireMessage>> {
    SocketPair s = co_await connect_pair();
    Bytes largest(MAX_WIRE_PAYLOAD);
    // The byte pattern varies over the whole buffer, although the test compares only the size of
    // the received payload.
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    // A frame with type 0 and no payload is included to check that zero bytes in the header
    // survive the trip.
    const std::vector<WireMessage> sent{
        {kMsgBitfieldResp, {}}, {kMsgChunkReq, Bytes(32, 0xEE)}, {kMsgChunkData, largest}, {0, {}}};
    // The reader runs concurrently: the largest frame does not fit the socket buffers.
    auto reader = net::spawn(co_await asio::this_coro::executor,
                             [](tcp::socket& in, std::size_t n) -> asio::awaitable<std::vector<WireMessage>> {
                               std::vector<WireMessage> got;
                               for (std::size_t i = 0; i < n; ++i) {
                                 // Each frame gets 20 s. An empty m means the timer fired, and a
                                 // false *m means a read error; either one stops collection, which
                                 // the size assertion then catches.
                                 auto m = co_await net::with_timeout(std::chrono::seconds(20), read_wire_frame(in));
                                 if (!m || !*m) break;
                                 got.push_back(std::move(**m));
                               }
                               co_return got;
                             }(s.b, sent.size()));
    for (const auto& m : sent) {
      auto w = co_await write_wire_frame(s.a, m.msg_type, m.payload);
      // After a failed write, nothing more is sent, and the reader ends on its timeout with a
      // short list.
      if (!w) break;
    }
    // Joining before co_return keeps the socket pair alive for as long as the reader uses s.b.
    auto got = co_await reader.join();
    co_return got ? std::move(*got) : std::vector<WireMessage>{};
  };
  auto got = rt.block_on(run());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0], (WireMessage{kMsgBitfieldResp, {}}));
  EXPECT_EQ((*got)[1], (WireMessage{kMsgChunkReq, Bytes(32, 0xEE)}));
  EXPECT_EQ((*got)[2].payload.size(), MAX_WIRE_PAYLOAD);
  EXPECT_EQ((*got)[3], (WireMessage{0, {}}));
}

TEST_F(WireIoTest, OversizedPayloadIsRefusedBeforeAnyByteIsSent) {
  auto run = []() -> asio::awaitable<std::pair<Status, Result<WireMessage>>> {
    SocketPair s = co_await connect_pair();
    const Bytes too_big(MAX_WIRE_PAYLOAD + 1, 1);
    Status refused = co_await write_wire_frame(s.a, kMsgChunkData, too_big);
    // The stream is still at a frame boundary: the next frame arrives intact.
    (void)co_await write_wire_frame(s.a, kMsgChunkMissing, Bytes(32, 7));
    // If the refused write had sent part of the frame, this read would see a corrupt or oversized
    // header instead of the CHUNK_MISSING frame.
    auto next = co_await net::with_timeout(std::chrono::seconds(5), read_wire_frame(s.b));
    Result<WireMessage> received = next ? std::move(*next) : Result<WireMessage>(fail("timeout"));
    co_return std::pair{std::move(refused), std::move(received)};
  };
  auto r = rt.block_on(run());
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->first);
  // 5242881 is MAX_WIRE_PAYLOAD + 1, the size of too_big.
  EXPECT_EQ(r->first.error().message(), "Outbound wire payload 5242881 exceeds 5 MiB limit");
  ASSERT_TRUE(r->second) << r->second.error().chain();
  EXPECT_EQ(*r->second, (WireMessage{kMsgChunkMissing, Bytes(32, 7)}));
}

// What the reader sees after the peer wrote `raw` (and closed its end when `close`);
// "timeout" when the read was still waiting after `limit`.
Result<WireMessage> read_after(net::Runtime& rt, Bytes raw, bool close = true,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto run = [](Bytes bytes, bool close_writer,
                std::chrono::milliseconds bound) -> asio::awaitable<Result<WireMessage>> {
    SocketPair s = co_await connect_pair();
    co_await asio::async_write(s.a, asio::buffer(bytes), asio::use_awaitable);
    // Closing after the full write makes the reader meet end of stream right after the given
    // bytes, rather than wait.
    if (close_writer) s.a.close();
    auto m = co_await net::with_timeout(bound, read_wire_frame(s.b));
    co_return m ? std::move(*m) : Result<WireMessage>(fail("timeout"));
  };
  auto r = rt.block_on(run(std::move(raw), close, limit));
  // A failure of the runtime itself is passed through as the error.
  return r ? std::move(*r) : fail(r.error());
}

// The header of a MAX_WIRE_PAYLOAD frame and only the first 100 KiB of its payload.
Bytes partial_largest_frame() {
  // The length 0x00500000 is 5242880, which is MAX_WIRE_PAYLOAD, followed by the type byte. The
  // payload is padded with 0x42 to 100 KiB, so the stream ends well short.
  Bytes raw{0x00, 0x50, 0x00, 0x00, kMsgChunkData};
  raw.resize(raw.size() + 100 * 1024, 0x42);
  return raw;
}

TEST_F(WireIoTest, ReaderRefusesOversizeAndReportsAnEarlyEnd) {
  struct Case {
    const char* name;
    Bytes raw;
    const char* message;  // empty: an I/O error whatever its text
  };
  // The length 0x00500001 is one byte over the limit. The "inside the payload" case announces 4
  // bytes but carries only 2.
  const std::vector<Case> cases{
      {"length one over the limit", {0x00, 0x50, 0x00, 0x01, 4}, "Inbound wire payload 5242881 exceeds 5 MiB limit"},
      {"end inside the header", {0x00, 0x00}, ""},
      {"end inside the payload", {0x00, 0x00, 0x00, 0x04, 4, 1, 2}, ""},
      {"end before any byte", {}, ""},
      {"end after 100 KiB of a 5 MiB payload", partial_largest_frame(), ""},
  };
  for (const auto& c : cases) {
    auto m = read_after(rt, c.raw);
    ASSERT_FALSE(m) << c.name;
    // Each failure must come from read_wire_frame itself, not from the 5 s timer.
    EXPECT_NE(m.error().message(), "timeout") << c.name;
    // An empty expected message accepts any error text.
    if (*c.message) {
      EXPECT_EQ(m.error().message(), c.message) << c.name;
    }
  }
  // A zero-length frame is complete after its 5 bytes: no wait for more.
  auto empty = read_after(rt, {0, 0, 0, 0, kMsgHello}, /*close=*/false);
  ASSERT_TRUE(empty) << empty.error().chain();
  EXPECT_EQ(*empty, (WireMessage{kMsgHello, {}}));

  // A frame that stops half-way on an open connection is bounded by the caller's timer.
  auto stalled = read_after(rt, {0, 0, 0, 4, kMsgChunkReq, 1, 2}, /*close=*/false, std::chrono::milliseconds(200));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "timeout");
}

}  // namespace
}  // namespace orv
