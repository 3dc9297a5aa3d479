/*
 * Runs the async HTTP client against loopback servers and checks both what it returns and what it
 * does on the wire. HttpServer serves well-formed httplib routes and counts requests and
 * connections. RawServer hands each accepted connection to a handler that writes raw bytes, so
 * tests can stall, trickle, drop or oversize replies. The fixture owns one Runtime, builds clients
 * on its executor and drives each coroutine to completion with block_on. fetch collects status,
 * header, length and body into Fetched, which most tests compare. The tests cover status text,
 * user-agent rules, pooling and closing, per-host limits, back-pressure, timeouts, body limits,
 * abandoned requests and proxies.
 */
#include "net/http_client.h"

#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/env.h"
#include "net/loopback_servers.h"
#include "net/runtime.h"
#include "net/time_limit.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RawConnection;
using test::RawServer;

class HttpClientTest : public ::testing::Test {
 protected:
  // Forces ProxyMode::None so a proxy in the environment cannot reroute loopback requests. A
  // failed build is recorded as a test failure, and a default Client is returned so the caller's
  // own checks then fail.
  Client make_client(ClientOptions options = {}) {
    options.proxy = ProxyMode::None;
    auto c = Client::build(rt_.executor(), std::move(options));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : Client();
  }

  // Runs `task` on the runtime and returns its value.
  template <typename T>
  T run(asio::awaitable<T> task) {
    // block_on runs the awaitable on the runtime's executor and returns its Result; a failure is
    // reported with its message.
    Result<T> r = rt_.block_on(std::move(task));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return std::move(*r);
  }

  Runtime rt_{4};
};

// The defaults let a failed request leave everything but status unset, with status holding the
// error.
struct Fetched {
  Result<std::uint16_t> status = 0;
  std::string status_text;
  std::optional<std::uint64_t> length;
  std::optional<std::string> header;
  Result<std::string> body = std::string();
};

// The Client is taken by value. The close test shows copies share one pool, since two fetches
// there are served on a single accepted connection.
asio::awaitable<Fetched> fetch(Client client, std::string url) {
  Fetched f;
  Result<Response> r = co_await client.get(url);
  if (!r) {
    f.status = tl::unexpected(r.error());
    co_return f;
  }
  f.status = r->status();
  f.status_text = r->status_text();
  f.length = r->content_length();
  // The server sets "X-Tag", and the lookup uses "x-tag", so header names match regardless of
  // case.
  if (auto h = r->header("x-tag")) f.header = std::string(*h);
  // The body is read whole under kSmallReplyLimit, and its error, if any, is kept in body rather
  // than status.
  f.body = co_await r->text(kSmallReplyLimit);
  co_return f;
}

TEST(HttpStatusTest, StatusTextUsesTheStandardPhraseOrTheUnknownMarker) {
  struct Case {
    std::uint16_t code;
    const char* text;
  };
  // 200, 404, 503 and 429 get their standard phrase; 299 and 599 have none and get the marker.
  constexpr std::array cases = {
      Case{200, "200 OK"},
      Case{404, "404 Not Found"},
      Case{503, "503 Service Unavailable"},
      Case{429, "429 Too Many Requests"},
      Case{599, "599 <unknown status code>"},
      Case{299, "299 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text) << c.code;
}

TEST_F(HttpClientTest, GetReportsStatusHeadersLengthAndBody) {
  HttpServer server;
  server.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Tag", "seven");
    res.set_content("hello body", "text/plain");
  });
  server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such thing", "text/plain");
  });
  server.routes().Get("/odd", [](const httplib::Request&, httplib::Response& res) {
    res.status = 599;
    res.set_content("", "text/plain");
  });
  server.start();
  Client client = make_client();

  Fetched ok = run(fetch(client, server.url("/ok")));
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().message();
  EXPECT_EQ(*ok.status, 200);
  EXPECT_EQ(ok.status_text, "200 OK");
  // The declared length equals the 10 bytes of "hello body".
  EXPECT_EQ(ok.length, std::optional<std::uint64_t>(10));
  EXPECT_EQ(ok.header, std::optional<std::string>("seven"));
  EXPECT_EQ(ok.body.value_or(""), "hello body");

  Fetched missing = run(fetch(client, server.url("/missing")));
  EXPECT_EQ(missing.status.value_or(0), 404);
  EXPECT_EQ(missing.status_text, "404 Not Found");
  EXPECT_EQ(missing.body.value_or(""), "no such thing");

  Fetched odd = run(fetch(client, server.url("/odd")));
  EXPECT_EQ(odd.status_text, "599 <unknown status code>");
  // An empty body still declares length 0, unlike the chunked reply tested below, which has none.
  EXPECT_EQ(odd.length, std::optional<std::uint64_t>(0));
}

TEST_F(HttpClientTest, PostJsonSendsBodyTypeAndUserAgentWithoutExpect) {
  HttpServer server;
  std::string seen;
  server.routes().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.get_header_value("Content-Type") + "|" + req.get_header_value("User-Agent") + "|" +
           (req.has_header("Expect") ? "expect" : "no-expect") + "|" + req.body;
    res.set_content("{}", "application/json");
  });
  server.start();
  ClientOptions o;
  o.user_agent = "HalvornLauncher/2.2.0 (Orvane-HybridP2P)";
  Client client = make_client(o);
  // Large enough that a client waiting for "100 Continue" would stall.
  const std::string body = "{\"k\":\"" + std::string(200'000, 'x') + "\"}";
  auto post = [&]() -> asio::awaitable<int> {
    Result<Response> r = co_await client.post_json(server.url("/echo"), body);
    co_return r ? r->status() : -1;
  };
  EXPECT_EQ(run(post()), 200);
  // The body must arrive whole with the JSON content type, the configured agent and no Expect
  // header.
  EXPECT_EQ(seen, "application/json|HalvornLauncher/2.2.0 (Orvane-HybridP2P)|no-expect|" + body);
}

TEST(HttpClientBuildTest, UserAgentMustBeVisibleAsciiOrTab) {
  struct Case {
    const char* ua;
    bool ok;
  };
  // Visible ASCII and tab pass, and so does the empty string; a line break, bytes above 0x7f and
  // DEL (0x7f) make build fail.
  constexpr std::array cases = {
      Case{"HalvornLauncher/2.2.12 (Orvane-SelfUpdater)", true},
      Case{"tab\tinside", true},
      Case{"", true},
      Case{"line\nbreak", false},
      Case{"caf\xc3\xa9", false},
      Case{"del\x7f", false},
  };
  Runtime rt(1);
  for (const auto& c : cases) {
    ClientOptions o;
    o.user_agent = c.ua;
    EXPECT_EQ(Client::build(rt.executor(), o).has_value(), c.ok) << c.ua;
  }
}

TEST_F(HttpClientTest, ConnectionsAreReusedAcrossRequestsOfOneClient) {
  HttpServer server;
  server.routes().Get("/r",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.start();
  Client client = make_client();
  auto many = [&](int n) -> asio::awaitable<int> {
    int ok = 0;
    // Each reply is read whole before the next request, which lets the one connection go back to
    // the pool and be reused.
    for (int i = 0; i < n; ++i) {
      Result<Response> r = co_await client.get(server.url("/r"));
      if (r && (co_await r->text(kSmallReplyLimit)).has_value()) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(run(many(6)), 6);
  EXPECT_EQ(server.requests(), 6u);
  EXPECT_EQ(server.connections(), 1u);

  // A second client has its own pool.
  Client other = make_client();
  auto one = [&]() -> asio::awaitable<bool> { co_return (co_await other.get(server.url("/r"))).has_value(); };
  EXPECT_TRUE(run(one()));
  // A second client opens its own connection, so the count goes from 1 to 2.
  EXPECT_EQ(server.connections(), 2u);
}

// The client watches each socket for as long as the connection lives: a connection
// it is done with must still be closed, whether the server asked for that or the
// client is dropped with the connection idle in its pool.
TEST_F(HttpClientTest, ConnectionsAreClosedOnceTheClientIsDoneWithThem) {
  struct Case {
    const char* name;
    const char* reply;
    bool drop_client;
  };
  // The first reply asks the client to close. The second keeps the connection alive, so only
  // dropping the client can close it.
  const std::array cases = {
      Case{"server closes", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false},
      Case{"client dropped", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> closed{0};
    std::atomic<int> answered{0};
    std::atomic<bool> client_gone{false};
    RawServer server([&](RawConnection& conn) {
      // Two requests on one connection when it is kept, so that the watch of a reused
      // connection is exercised before it is closed.
      for (int i = 0; i < (c.drop_client ? 2 : 1); ++i) {
        // A connection that ends before a full request head arrives, or fails to send, is given up
        // without counting.
        if (conn.read_head().empty() || !conn.send(c.reply)) return;
        ++answered;
      }
      // When the client is to be dropped, the handler waits up to 5 s (1000 waits of 5 ms) for
      // client_gone. This keeps the closure that wait_closed then sees from coming before the
      // drop.
      for (int i = 0; i < 1000 && c.drop_client && !client_gone && !conn.stopping(); ++i) {
        std::this_thread::sleep_for(5ms);
      }
      // Counts a close only if the peer shuts the connection within 5 s.
      if (conn.wait_closed(5s)) ++closed;
    });
    {
      Client client = make_client();
      for (int i = 0; i < (c.drop_client ? 2 : 1); ++i) {
        Fetched f = run(fetch(client, server.url("/c")));
        EXPECT_EQ(f.body.value_or("error"), "ok");
      }
      // When the server sent "Connection: close", the connection must be gone while the client
      // still exists.
      if (!c.drop_client) {
        for (int i = 0; i < 1000 && closed == 0; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(closed.load(), 1) << "the connection stayed open while the client lives";
      }
    }
    // The client has left scope here, so any pooled idle connection should now be closed.
    client_gone = true;
    for (int i = 0; i < 1000 && closed == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(closed.load(), 1);
    // One accepted connection for two requests in the drop case shows the pool reused it.
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(answered.load(), c.drop_client ? 2 : 1);
  }
}

TEST_F(HttpClientTest, ConcurrentRequestsStayWithinTheConnectionLimitPerHost) {
  HttpServer server;
  server.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(30ms);
    res.set_content("s", "text/plain");
  });
  server.start();
  ClientOptions o;
  o.max_connections_per_host = 2;
  Client client = make_client(o);
  // Each request takes at least 30 ms on the server, so the six spawned tasks overlap and would
  // open more connections if nothing held them back.
  auto one = [&]() -> asio::awaitable<bool> {
    Result<Response> r = co_await client.get(server.url("/slow"));
    co_return r && (co_await r->text(kSmallReplyLimit)).value_or("") == "s";
  };
  std::vector<JoinHandle<bool>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(rt_.spawn(one()));
  for (auto& t : tasks) EXPECT_TRUE(t.wait().value_or(false));
  EXPECT_EQ(server.requests(), 6u);
  // Six requests are served over at most the two connections allowed per host.
  EXPECT_LE(server.connections(), 2u);
}

TEST_F(HttpClientTest, StreamedBodyArrivesWholeAndThePausedTransferHoldsTheServerBack) {
  // 64 MiB sent in 64 KiB blocks. Each block is filled with one letter picked by block index mod
  // 26: offset 131072 is block 2, so 'c'.
  constexpr std::size_t kTotal = 64u << 20;
  constexpr std::size_t kBlock = 64u << 10;
  std::atomic<std::size_t> produced{0};
  HttpServer server;
  server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kTotal, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The requested length is ignored, and a whole block is written on
                               // each call.
                               std::string block(kBlock, static_cast<char>('a' + (offset / kBlock) % 26));
                               produced += block.size();
                               return sink.write(block.data(), block.size());
                             });
  });
  server.start();
  Client client = make_client();
  struct Outcome {
    std::size_t received = 0;
    std::size_t produced_early_in_pause = 0;
    std::size_t produced_late_in_pause = 0;
    bool content_ok = true;
    std::optional<std::uint64_t> length;
    std::string error;
  };
  auto read_all = [&]() -> asio::awaitable<Outcome> {
    Outcome o;
    Result<Response> r = co_await client.get(server.url("/big"));
    if (!r) {
      o.error = r.error().message();
      co_return o;
    }
    o.length = r->content_length();
    // The piece cap keeps a stream that never ends from looping forever.
    for (int pieces = 0; pieces < 100000; ++pieces) {
      Result<std::optional<Bytes>> piece = co_await r->next_piece();
      if (!piece) {
        o.error = piece.error().message();
        break;
      }
      if (!*piece) break;
      // Samples every 4096th byte and checks it against the letter of its block at absolute offset
      // received+i.
      for (std::size_t i = 0; i < (*piece)->size(); i += 4096) {
        const std::size_t at = o.received + i;
        if ((**piece)[i] != static_cast<std::uint8_t>('a' + (at / kBlock) % 26)) o.content_ok = false;
      }
      o.received += (*piece)->size();
      if (pieces == 0) {
        // Stop reading for a while: the client must pause the transfer, so the server
        // stops once the socket buffers are full instead of producing the whole body
        // into the client's memory. Wait until it has stood still for 600 ms (a
        // loaded machine may take seconds to fill the buffers); a client that kept
        // reading would only stand still at the end of the body.
        std::size_t seen = produced.load();
        int still = 0;
        // Polls every 200 ms, for at most 60 polls (12 s), and stops after 3 polls in a row with
        // no growth, which is 600 ms of standing still.
        for (int settle = 0; settle < 60 && still < 3; ++settle) {
          co_await sleep_for(200ms);
          const std::size_t now = produced.load();
          still = now == seen ? still + 1 : 0;
          seen = now;
        }
        o.produced_early_in_pause = seen;
        // A second reading 400 ms later shows the server is still held back, not just slow to
        // start.
        co_await sleep_for(400ms);
        o.produced_late_in_pause = produced.load();
      }
    }
    co_return o;
  };
  Outcome o = run(read_all());
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.length, std::optional<std::uint64_t>(kTotal));
  EXPECT_EQ(o.received, kTotal);
  EXPECT_TRUE(o.content_ok);
  EXPECT_LT(o.produced_early_in_pause, kTotal);
  EXPECT_LT(o.produced_late_in_pause, kTotal);
}

TEST_F(HttpClientTest, ChunkedBodyHasNoDeclaredLength) {
  HttpServer server;
  server.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // Writes "abc" on the first call and ends the stream on the next, so no Content-Length is
    // sent.
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("abc", 3);
      } else {
        sink.done();
      }
      return true;
    });
  });
  server.start();
  Fetched f = run(fetch(make_client(), server.url("/chunked")));
  EXPECT_EQ(f.status.value_or(0), 200);
  EXPECT_EQ(f.length, std::nullopt);
  EXPECT_EQ(f.body.value_or(""), "abc");
}

// A server that never answers, one that stops in the middle of a body, and one that
// keeps trickling bytes: the stall limit catches the first two, the total limit the third.
TEST_F(HttpClientTest, StallAndTotalLimitsEndRequestsThatWouldHangForever) {
  RawServer silent([](RawConnection& c) {
    c.read_head();
    c.hold(10s);
  });
  RawServer stops_mid_body([](RawConnection& c) {
    c.read_head();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    c.hold(10s);
  });
  // Sends about one byte every 20 ms for at most 200 bytes of the 1000 declared. Data never stops
  // long enough for a stall, so only the total limit ends the read.
  RawServer trickles([](RawConnection& c) {
    c.read_head();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    for (int i = 0; i < 200 && !c.stopping(); ++i) {
      if (!c.send("x")) break;
      c.hold(20ms);
    }
  });
  // The stall client fails after 300 ms without data. The total client's stall limit is 10 s, so
  // only its 400 ms total limit can end a request.
  ClientOptions o;
  o.stall_timeout = 300ms;
  Client stall_client = make_client(o);
  o.stall_timeout = 10s;
  o.request_timeout = 400ms;
  Client total_client = make_client(o);

  Fetched head_never = run(fetch(stall_client, silent.url("/x")));
  ASSERT_FALSE(head_never.status.has_value());
  EXPECT_NE(head_never.status.error().message().find("stalled"), std::string::npos)
      << head_never.status.error().message();

  struct Body {
    std::string first_piece;
    std::string error;
  };
  auto stream = [](Client c, std::string url) -> asio::awaitable<Body> {
    Body b;
    Result<Response> r = co_await c.get(url);
    if (!r) {
      b.error = "head: " + r.error().message();
      co_return b;
    }
    // The first piece is kept to show data before the stall was delivered.
    Result<std::optional<Bytes>> first = co_await r->next_piece();
    if (first && *first) b.first_piece.assign((*first)->begin(), (*first)->end());
    for (int i = 0; i < 10000; ++i) {
      Result<std::optional<Bytes>> p = co_await r->next_piece();
      if (!p) {
        b.error = p.error().message();
        break;
      }
      if (!*p) break;
    }
    co_return b;
  };
  Body mid = run(stream(stall_client, stops_mid_body.url("/y")));
  EXPECT_EQ(mid.first_piece, "0123456789");
  // The stall message includes the configured 300 ms.
  EXPECT_NE(mid.error.find("stalled: no data received for 300 ms"), std::string::npos) << mid.error;

  Body slow = run(stream(total_client, trickles.url("/z")));
  EXPECT_NE(slow.error.find("timed out after 400 ms"), std::string::npos) << slow.error;
}

// Bodies read whole have a limit: a declared length above it fails from the head (the
// stall limit is never waited for), an endless body fails as soon as it passes the
// limit, and a body at the limit is read. Error pages show the limit instead.
TEST_F(HttpClientTest, BodiesReadWholeStopAtTheirLimit) {
  // 64 * 1024 = 65536, the limit quoted in the expected messages.
  constexpr std::size_t kLimit = 64 * 1024;
  RawServer declares_huge([](RawConnection& c) {
    c.read_head();
    // Declares far more than the limit, sends one body byte and then holds. text() must refuse
    // from the head, or it would wait out the 20 s stall limit.
    c.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4611686018427387904\r\n\r\nx");
    c.hold(10s);
  });
  RawServer endless([](RawConnection& c) {
    c.read_head();
    c.send("HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk-size line "1000" is hexadecimal for the 0x1000 (4096) bytes that follow, so the
    // limit is passed after 17 chunks.
    const std::string piece = "1000\r\n" + std::string(0x1000, 'e') + "\r\n";
    for (int i = 0; i < 100000 && !c.stopping(); ++i) {
      if (!c.send(piece)) break;
    }
  });
  // One request per connection: reuse is not what this test is about, and the Windows
  // build's run under wine cannot serve a second request on a kept-alive connection here.
  RawServer at_limit([](RawConnection& c) {
    if (c.read_head().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(kLimit) + "\r\n\r\n" +
           std::string(kLimit, 'a'));
  });
  ClientOptions o;
  o.stall_timeout = 20s;  // a test that waited for it would run into the ctest timeout
  Client client = make_client(o);

  struct Read {
    Result<std::string> text = std::string();
    std::string page;
  };
  // Reads the URL once with text(limit), then requests it again and reads it with error_page_text,
  // which applies kErrorPageLimit.
  auto read = [](Client c, std::string url, std::size_t limit) -> asio::awaitable<Read> {
    Read out;
    Result<Response> whole = co_await c.get(url);
    // A failed request yields that error in text and an empty page.
    if (!whole) co_return Read{tl::unexpected(whole.error()), ""};
    out.text = co_await whole->text(limit);
    Result<Response> page = co_await c.get(url);
    if (page) out.page = co_await error_page_text(*page);
    co_return out;
  };
  const Read huge = run(read(client, declares_huge.url("/h"), kLimit));
  ASSERT_FALSE(huge.text.has_value());
  EXPECT_EQ(huge.text.error().message(), "Reply from " + declares_huge.url("/h") +
                                             " declares 4611686018427387904 bytes, over its 65536 byte limit");
  EXPECT_EQ(huge.page, "Reply from " + declares_huge.url("/h") + " declares 4611686018427387904 bytes, over its " +
                           std::to_string(kErrorPageLimit) + " byte limit");

  const Read forever = run(read(client, endless.url("/e"), kLimit));
  ASSERT_FALSE(forever.text.has_value());
  EXPECT_EQ(forever.text.error().message(), "Reply from " + endless.url("/e") + " passed its 65536 byte limit");
  EXPECT_EQ(forever.page,
            "Reply from " + endless.url("/e") + " passed its " + std::to_string(kErrorPageLimit) + " byte limit");

  const Read fits = run(read(client, at_limit.url("/a"), kLimit));
  ASSERT_TRUE(fits.text.has_value()) << fits.text.error().message();
  EXPECT_EQ(fits.text->size(), kLimit);
  // The full 65536-byte body also comes back as the error page, so kErrorPageLimit admits at least
  // that many bytes.
  EXPECT_TRUE(fits.page == std::string(kLimit, 'a')) << fits.page.size() << " bytes";
}

TEST_F(HttpClientTest, ALostTimeLimitAbandonsTheRequestAndTheClientStaysUsable) {
  RawServer silent([](RawConnection& c) {
    c.read_head();
    c.hold(10s);
  });
  HttpServer server;
  server.routes().Get("/ok",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
  server.start();
  Client client = make_client();
  auto both = [&]() -> asio::awaitable<std::pair<bool, std::string>> {
    // The silent server never answers, so the 100 ms limit wins and the request is abandoned
    // mid-flight.
    auto limited = co_await with_timeout(100ms, client.get(silent.url("/hang")));
    Fetched after = co_await fetch(client, server.url("/ok"));
    // The second request must still succeed on the same client after the abandoned one.
    co_return std::pair{limited.has_value(), after.body.value_or("error")};
  };
  auto [finished, body] = run(both());
  EXPECT_FALSE(finished);
  EXPECT_EQ(body, "fine");
}

TEST_F(HttpClientTest, DroppingAResponseMidBodyLeavesTheClientUsable) {
  HttpServer server;
  server.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4u << 20, 'z'), "application/octet-stream");
  });
  server.routes().Get("/small",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  Client client = make_client();
  auto body = [&]() -> asio::awaitable<std::string> {
    {
      // The 4 MiB reply is left after its first piece, and the Response is destroyed at the end of
      // this block.
      Result<Response> r = co_await client.get(server.url("/big"));
      if (!r) co_return "first failed";
      Result<std::optional<Bytes>> p = co_await r->next_piece();
      if (!p || !*p) co_return "no piece";
    }
    Fetched f = co_await fetch(client, server.url("/small"));
    co_return f.body.value_or("second failed");
  };
  EXPECT_EQ(run(body()), "ok");
}

TEST_F(HttpClientTest, RefusedConnectionIsAnErrorNamingTheUrl) {
  int port = 0;
  {
    // The server is destroyed at the end of the block, so its port most likely refuses
    // connections.
    RawServer closed([](RawConnection&) {});
    port = closed.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/gone";
  Fetched f = run(fetch(make_client(), url));
  ASSERT_FALSE(f.status.has_value());
  // The error message must contain the full URL requested.
  EXPECT_NE(f.status.error().message().find(url), std::string::npos) << f.status.error().message();
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentOrNone) {
  std::atomic<int> proxied{0};
  RawServer proxy([&](RawConnection& c) {
    if (c.read_head().starts_with("GET http://")) ++proxied;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  });
  HttpServer server;
  server.routes().Get("/d",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  server.start();
  test::set_env("http_proxy", proxy.url());
  // Both spellings of no_proxy are cleared so a loopback address is not excluded from proxying.
  test::unset_env("no_proxy");
  test::unset_env("NO_PROXY");
  ClientOptions env_opts;
  env_opts.proxy = ProxyMode::FromEnvironment;
  auto env_client = Client::build(rt_.executor(), env_opts);
  ASSERT_TRUE(env_client.has_value());
  Fetched via_env = run(fetch(*env_client, server.url("/d")));
  // make_client forces ProxyMode::None, so this request goes straight to the server despite
  // http_proxy.
  Fetched direct = run(fetch(make_client(), server.url("/d")));
  test::unset_env("http_proxy");
  EXPECT_EQ(via_env.body.value_or(""), "proxied");
  EXPECT_EQ(proxied.load(), 1);
  EXPECT_EQ(direct.body.value_or(""), "direct");
}

}  // namespace
}  // namespace orv::net
