/*
 * Tests server health handling. parse_server_health reads object or array form with range and
 * duplicate checks. apply_health turns an optional reply and the sync options into a relay address
 * and pinned key, updating shared counters. The probes fetch /api/v1/health under a base URL and
 * turn any failure into no reply; loopback servers provide the replies.
 */
#include "downloader/health.h"

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/loopback_servers.h"
#include "net/runtime.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(ServerHealthInfoTest, ReadsObjectAndArrayForms) {
  struct Case {
    const char* json;
    ServerHealthInfo expected;
  };
  // Values listed in the order the array form uses, so the object and array cases share one
  // expected value.
  ServerHealthInfo full{"ok", 12, 3, 4, "ab", "relay.example", 17779, "1.0", "2.0", 50.5};
  ServerHealthInfo partial;
  partial.online_players = 7;
  partial.relay_host = "h";
  // Unknown keys with nested content are skipped; "{}" and "[]" both give all defaults.
  const std::array cases = {
      Case{"{}", ServerHealthInfo{}},
      Case{" {\"onlinePlayers\":7,\"relayHost\":\"h\",\"unknown\":[1,{\"x\":null}]} ", partial},
      Case{R"({"status":"ok","onlinePlayers":12,"activeRooms":3,"activeSeeders":4,"publicKeyHex":"ab",)"
           R"("relayHost":"relay.example","relayUdpPort":17779,"minClientVersion":"1.0",)"
           R"("latestClientVersion":"2.0","webseedMaxMbps":50.5})",
           full},
      Case{R"(["ok",12,3,4,"ab","relay.example",17779,"1.0","2.0",50.5])", full},
      Case{"[]", ServerHealthInfo{}},
  };
  for (const auto& c : cases) {
    Result<ServerHealthInfo> r = parse_server_health(c.json);
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(ServerHealthInfoTest, RejectsMalformedReplies) {
  struct Case {
    const char* json;
    const char* message_part;
  };
  // An empty message_part matches any message, since find("") returns 0.
  const std::array cases = {
      Case{R"({"onlinePlayers":-1})", ""},
      Case{R"({"relayUdpPort":70000})", ""},
      Case{R"({"activeSeeders":4294967296})", ""},
      Case{R"({"relayHost":null})", ""},
      Case{R"({"onlinePlayers":1.5})", ""},
      Case{R"({"status":"a","status":"b"})", "duplicate field `status`"},
      Case{R"("healthy")", "struct ServerHealthInfo"},
      Case{R"(["ok",1,1,1,"k","h",1,"a","b",1.0,"extra"])", ""},
      Case{R"({} {})", ""},
      Case{"", ""},
  };
  for (const auto& c : cases) {
    Result<ServerHealthInfo> r = parse_server_health(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
  }
}

TEST(ApplyHealthTest, RelayAddressPinnedKeyAndCounters) {
  const std::string key_a(64, 'a');
  auto reply = [](std::string host, std::uint16_t port, std::string key) {
    ServerHealthInfo h;
    h.online_players = 9;
    h.active_seeders = 3;
    h.relay_host = std::move(host);
    h.relay_udp_port = port;
    h.public_key_hex = std::move(key);
    return std::optional<ServerHealthInfo>(h);
  };
  struct Case {
    const char* name;
    std::optional<ServerHealthInfo> reply;
    bool explicit_udp;
    std::optional<std::string> pinned;
    HealthDecision expected;
  };
  // The reply's host is used as given, spaces included, joined with its port. An explicit
  // configured address, port 0 or an empty host keep the configured one. The reply's key is used
  // only without a pinned option, which wins even when blank.
  const std::vector<Case> cases = {
      {"no reply", std::nullopt, false, std::nullopt, {"cfg:17779", std::nullopt}},
      {"no reply keeps the pinned option", std::nullopt, false, key_a, {"cfg:17779", key_a}},
      {"relay from the reply", reply(" relay.h ", 17779, ""), false, std::nullopt, {" relay.h :17779", std::nullopt}},
      {"explicit address wins", reply("relay.h", 17779, ""), true, std::nullopt, {"cfg:17779", std::nullopt}},
      {"port 0 keeps the address", reply("relay.h", 0, ""), false, std::nullopt, {"cfg:17779", std::nullopt}},
      {"empty host keeps the address", reply("", 9000, ""), false, std::nullopt, {"cfg:17779", std::nullopt}},
      {"reply key is pinned", reply("", 0, key_a), false, std::nullopt, {"cfg:17779", key_a}},
      {"pinned option wins over the reply", reply("", 0, key_a), false, "B", {"cfg:17779", "B"}},
      {"blank pinned option still wins", reply("", 0, key_a), false, "  ", {"cfg:17779", "  "}},
      {"empty object", ServerHealthInfo{}, false, std::nullopt, {"cfg:17779", std::nullopt}},
  };
  for (const auto& c : cases) {
    // Fresh state for each case, so counters never carry over.
    auto state = UiSharedState::create();
    // Preset counters show whether the reply overwrote them.
    state->operators = 77;
    state->seeders = 66;
    SyncOptions o;
    o.udp_addr = "cfg:17779";
    o.udp_addr_explicit = c.explicit_udp;
    o.pinned_pubkey_hex = c.pinned;
    EXPECT_EQ(apply_health(c.reply, o, *state), c.expected) << c.name;
    // A reply sets server_online to 1 and copies players and seeders; without one server_online is
    // 0 and the counters keep their values.
    if (c.reply) {
      EXPECT_EQ(state->server_online.load(), 1u) << c.name;
      EXPECT_EQ(state->operators.load(), c.reply->online_players) << c.name;
      EXPECT_EQ(state->seeders.load(), c.reply->active_seeders) << c.name;
    } else {
      EXPECT_EQ(state->server_online.load(), 0u) << c.name;
      EXPECT_EQ(state->operators.load(), 77u) << c.name;
      EXPECT_EQ(state->seeders.load(), 66u) << c.name;
    }
  }
}

class HealthProbeTest : public ::testing::Test {
 protected:
  std::optional<ServerHealthInfo> probe(const std::string& server_url) {
    auto client = net::Client::build(rt_.executor(), client_options());
    EXPECT_TRUE(client.has_value());
    // Failures come back as nullopt inside a successful Result, so the outer Result is expected to
    // succeed.
    Result<std::optional<ServerHealthInfo>> r = rt_.block_on(probe_health_within_limit(*client, server_url));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  // Calls health_probe directly, without the time limit, so its error text can be checked.
  Result<ServerHealthInfo> probe_once(const std::string& server_url) {
    auto client = net::Client::build(rt_.executor(), client_options());
    Result<Result<ServerHealthInfo>> r = rt_.block_on(health_probe(*client, server_url));
    // An error of the outer Result is passed on as the probe's own error.
    return r ? *r : tl::unexpected(r.error());
  }
  static net::ClientOptions client_options() {
    net::ClientOptions o;
    o.user_agent = "HalvornLauncher/2.2.0 (Orvane-HybridP2P)";
    o.connect_timeout = 5000ms;
    // No proxy, so requests go straight to the loopback server.
    o.proxy = net::ProxyMode::None;
    return o;
  }
  net::Runtime rt_{4};
};

TEST_F(HealthProbeTest, GoodRepliesWithTrailingSlashesHitTheHealthPath) {
  test::HttpServer server;
  std::mutex mu;
  std::vector<std::string> paths;
  server.routes().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    paths.push_back(req.path);
    res.set_content(R"({"onlinePlayers":5,"activeSeeders":2})", "application/json");
  });
  server.start();
  for (const char* suffix : {"", "/", "///"}) {
    std::optional<ServerHealthInfo> r = probe(server.url(suffix));
    ASSERT_TRUE(r.has_value()) << suffix;
    EXPECT_EQ(r->online_players, 5u);
    EXPECT_EQ(r->active_seeders, 2u);
  }
  // Zero, one or three trailing slashes on the base all lead to the same single-slash path.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/health", "/api/v1/health", "/api/v1/health"}));
}

TEST_F(HealthProbeTest, FailuresMeanNoReply) {
  test::HttpServer server;
  server.routes().Get("/bad-status/api/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("<html>down</html>", "text/html");
  });
  server.routes().Get("/negative/api/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"onlinePlayers":-1})", "application/json");
  });
  server.routes().Get("/port/api/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"relayUdpPort":70000})", "application/json");
  });
  server.start();
  // Each base path is joined with /api/v1/health, reaching its route: a 503, a negative count and
  // an out-of-range port all give no reply.
  for (const char* base : {"/bad-status", "/negative", "/port"}) {
    EXPECT_EQ(probe(server.url(base)), std::nullopt) << base;
  }
  Result<ServerHealthInfo> direct = probe_once(server.url("/bad-status"));
  ASSERT_FALSE(direct.has_value());
  // The message names the status code and its reason phrase.
  EXPECT_EQ(direct.error().message(), "Health check returned HTTP 503 Service Unavailable");
}

TEST_F(HealthProbeTest, ASilentServerIsGivenUpAfterTheLimit) {
  // Reads the request head and then holds the connection open for 20 seconds without replying.
  test::RawServer silent([](test::RawConnection& c) {
    c.read_head();
    c.hold(20s);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(silent.url()), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Bounded by the probe's own limit, well before the client's connect or stall limits.
  EXPECT_GE(waited, kHealthProbeLimit - 100ms);
  EXPECT_LT(waited, 10s);
  // One connection only: the probe does not retry after giving up.
  EXPECT_EQ(silent.accepted(), 1);
}

}  // namespace
}  // namespace orv
