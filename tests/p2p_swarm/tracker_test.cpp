/*
 * Tests the tracker side of the swarm: building the announce request from identity and counters,
 * its compact JSON body, parsing replies in object or positional-array form, choosing which
 * announced peers may enter the table, the HTTP announce with its error texts and head timeout,
 * and merging a reply into a PeerTable under the size caps. The last test runs the request against
 * the test distribution server's tracker so both sides are checked to agree.
 */
#include "p2p_swarm/tracker.h"

#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/loopback_servers.h"
#include "net/runtime.h"
#include "support/dist_server.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Builds a descriptor with only id, TCP port and LAN flag set; every other field keeps its
// default, which the merge tests rely on when comparing descriptors.
TrackerPeerDescriptor peer(std::string id, std::uint16_t tcp_port, bool same_lan = false) {
  TrackerPeerDescriptor d;
  d.peer_id = std::move(id);
  d.tcp_port = tcp_port;
  d.same_lan = same_lan;
  return d;
}

TEST(AnnounceRequestTest, CountsFollowSeedingAndPresence) {
  struct Case {
    const char* name;
    AnnounceCounters counters;
    std::uint64_t have;
    bool is_seed;
  };
  // have_chunks is the present count only while seeding is on, so a complete release with seeding
  // off reports 0; is_seed also needs present to equal a nonzero total, which is why the 0 of 0
  // release is no seed. In each case total_chunks echoes the counter's chunk count.
  const std::array cases = {
      Case{"seeding_complete", {true, 10, 10, 0}, 10, true},
      Case{"seeding_partial", {true, 4, 10, 0}, 4, false},
      Case{"seeding_off_complete", {false, 10, 10, 0}, 0, false},
      Case{"release_without_chunks", {true, 0, 0, 0}, 0, false},
  };
  const AnnounceIdentity identity{"hv-peer-0001a2b3-40000", 0x1a2b3, "1.2.3", 40000, 40001, {"192.168.1.5:40000"}};
  for (const auto& c : cases) {
    const SwarmAnnounceRequest r = make_announce_request(identity, c.counters);
    EXPECT_EQ(r.have_chunks, c.have) << c.name;
    EXPECT_EQ(r.total_chunks, c.counters.chunk_count) << c.name;
    EXPECT_EQ(r.is_seed, c.is_seed) << c.name;
  }
}

TEST(AnnounceRequestTest, BodyIsCompactWithKeysInOrder) {
  SwarmAnnounceRequest r{"hv-peer-0001a2b3-40000",
                         107187,
                         "1.2.3",
                         40000,
                         40001,
                         {"192.168.1.5:40000", "10.0.0.2:40000"},
                         3,
                         10,
                         false,
                         512};
  // Keys follow the struct's field order and no whitespace is emitted, so the body can be compared
  // byte for byte; 107187 is 0x1a2b3 in decimal.
  EXPECT_EQ(announce_request_json(r),
            R"({"peerId":"hv-peer-0001a2b3-40000","peerShortId":107187,"version":"1.2.3","tcpPort":40000,)"
            R"("udpPort":40001,"lanAddrs":["192.168.1.5:40000","10.0.0.2:40000"],"haveChunks":3,"totalChunks":10,)"
            R"("isSeed":false,"uploadCapKbps":512})");
  r.lan_addrs.clear();
  r.is_seed = true;
  EXPECT_THAT(announce_request_json(r), HasSubstr(R"("lanAddrs":[],)"));
  EXPECT_THAT(announce_request_json(r), HasSubstr(R"("isSeed":true,)"));
}

TEST(AnnounceResponseTest, ReadsBothFormsWithDefaults) {
  TrackerPeerDescriptor full{"p1", 9, "203.0.113.4", 40000, 40001, {"10.0.0.2:40000"}, true, 5, 10, false};
  TrackerPeerDescriptor partial;
  partial.peer_id = "p2";
  partial.is_seed = true;
  struct Case {
    const char* json;
    SwarmAnnounceResponse expected;
  };
  // Object and positional-array forms are both accepted at the top level and for each peer; a peer
  // array lists peerId, peerShortId, ip, tcpPort, udpPort, lanAddrs, sameLan, haveChunks,
  // totalChunks and isSeed in that order. A shorter top-level array leaves the rest at defaults,
  // as the last case shows with no observedIp. Unknown keys such as extra are skipped and
  // surrounding whitespace is allowed.
  const std::array cases = {
      Case{"{}", {}},
      Case{" [] ", {}},
      Case{R"({"seeders":2,"leechers":4294967295,"observedIp":"198.51.100.1","extra":{"a":[null]}})",
           {{}, 2, 4294967295u, "198.51.100.1"}},
      Case{R"({"peers":[{"peerId":"p1","peerShortId":9,"ip":"203.0.113.4","tcpPort":40000,"udpPort":40001,)"
           R"("lanAddrs":["10.0.0.2:40000"],"sameLan":true,"haveChunks":5,"totalChunks":10,"isSeed":false},)"
           R"(["p2",0,"",0,0,[],false,0,0,true]],"seeders":1})",
           {{full, partial}, 1, 0, ""}},
      Case{R"([[{"peerId":"p2","isSeed":true}],0,3])", {{partial}, 0, 3, ""}},
  };
  for (const auto& c : cases) {
    const auto r = parse_swarm_announce_response(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(AnnounceResponseTest, RejectsMalformedReplies) {
  struct Case {
    const char* json;
    const char* message_part;
  };
  // Each case must fail: null for a list or string field, a string for a count, a count outside
  // the unsigned 32-bit range or a tcpPort above 16 bits, a repeated key at either level, a bare
  // string in place of a peer or the whole reply, trailing data, and empty input. An empty
  // message_part matches any text, so those cases check only that parsing fails.
  const std::array cases = {
      Case{R"({"peers":null})", "invalid type: null"},
      Case{R"({"seeders":"2"})", "invalid type"},
      Case{R"({"seeders":-1})", ""},
      Case{R"({"leechers":4294967296})", ""},
      Case{R"({"observedIp":null})", "invalid type: null"},
      Case{R"({"seeders":1,"seeders":2})", "duplicate field `seeders`"},
      Case{R"({"peers":[{"tcpPort":1,"tcpPort":2}]})", "duplicate field `tcpPort`"},
      Case{R"({"peers":[{"tcpPort":70000}]})", ""},
      Case{R"({"peers":["p1"]})", "expected struct TrackerPeerDescriptor"},
      Case{R"("ok")", "expected struct SwarmAnnounceResponse"},
      Case{R"({} [])", ""},
      Case{"", ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_swarm_announce_response(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message_part)) << c.json;
  }
}

TEST(PeerMergePlanTest, SkipsUnusableEntriesAndMarksLanPeers) {
  const std::vector<TrackerPeerDescriptor> peers = {
      peer("me", 1, true),       // the local peer
      peer("no-port", 0, true),  // unusable
      peer("", 5, true),         // no id
      peer("bad", 5, true),      // banned
      peer("a", 5),
      peer("a", 6),  // the second report of "a" replaces the first's descriptor
      peer("b", 7),
  };
  const std::set<std::string> banned = {"bad"};
  const auto is_banned = [&](const std::string& id) { return banned.count(id) > 0; };
  // The plan holds the indices of entries to merge plus whether any of them is on the same LAN.
  // Indices 0 to 3 are dropped as the local id, port 0, empty id and banned, leaving {4, 5, 6};
  // both reports of a stay in the plan, and the flag is false because only dropped entries carried
  // sameLan.
  EXPECT_EQ(plan_peer_merge(peers, "me", is_banned), (PeerMergePlan{{4, 5, 6}, false}));

  const std::vector<TrackerPeerDescriptor> lan = {peer("a", 5), peer("c", 9, true)};
  // c at index 1 is a LAN peer, so the flag turns true.
  EXPECT_EQ(plan_peer_merge(lan, "me", is_banned), (PeerMergePlan{{0, 1}, true}));
  EXPECT_EQ(plan_peer_merge({}, "me", nullptr), PeerMergePlan{});
}

class AnnounceTest : public ::testing::Test {
 protected:
  Result<SwarmAnnounceResponse> announce(const std::string& base_url) { return announce_with(base_url, request_); }
  // Each call builds a fresh client with no proxy and a 5 s connect timeout, then runs the
  // announce on the fixture's runtime.
  Result<SwarmAnnounceResponse> announce_with(const std::string& base_url, const SwarmAnnounceRequest& request) {
    net::ClientOptions o;
    o.connect_timeout = 5000ms;
    o.proxy = net::ProxyMode::None;
    auto client = net::Client::build(rt_.executor(), o);
    EXPECT_TRUE(client.has_value());
    auto r = rt_.block_on(announce_to_tracker(*client, base_url, request));
    // Unwraps block_on's outer result so callers see one Result holding either the reply or the
    // error of whichever level failed.
    return r ? *r : tl::unexpected(r.error());
  }
  SwarmAnnounceRequest request_{"hv-peer-00000001-40000", 1, "1.0.0", 40000, 40001, {}, 2, 2, true, 0};
  net::Runtime rt_{4};
};

TEST_F(AnnounceTest, PostsTheBodyAndReadsTheReply) {
  test::HttpServer server;
  std::mutex mu;
  std::vector<std::string> paths, bodies, types;
  server.routes().Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    paths.push_back(req.path);
    bodies.push_back(req.body);
    types.push_back(req.get_header_value("Content-Type"));
    res.set_content(R"({"peers":[{"peerId":"p1","tcpPort":5}],"seeders":3,"leechers":1})", "application/json");
  });
  server.start();
  // A trailing double slash on the base URL still yields the same announce path, as the paths
  // check below shows.
  for (const char* suffix : {"", "//"}) {
    const auto r = announce(server.url(suffix));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->seeders, 3u);
    EXPECT_EQ(r->leechers, 1u);
    ASSERT_EQ(r->peers.size(), 1u);
    EXPECT_EQ(r->peers[0].peer_id, "p1");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(paths, std::vector<std::string>(2, "/api/v1/dist/swarm/announce"));
  EXPECT_EQ(bodies, std::vector<std::string>(2, announce_request_json(request_)));
  EXPECT_EQ(types, std::vector<std::string>(2, "application/json"));
}

TEST_F(AnnounceTest, FailuresCarryTheirOwnTexts) {
  test::HttpServer server;
  const auto reply = [](int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  };
  server.routes().Post("/503/api/v1/dist/swarm/announce", reply(503, "<html>down</html>"));
  server.routes().Post("/599/api/v1/dist/swarm/announce", reply(599, ""));
  server.routes().Post("/null/api/v1/dist/swarm/announce", reply(200, R"({"peers":null})"));
  server.routes().Post("/text/api/v1/dist/swarm/announce", reply(200, "not json"));
  server.start();
  struct Case {
    const char* base;
    const char* message_part;
  };
  // A non-success status gives a message naming the code and its reason phrase, with <unknown
  // status code> for a code that has none such as 599; a 200 reply that fails to parse carries the
  // parser's text. None of them may match the timeout error.
  const std::array cases = {
      Case{"/503", "Tracker announce returned HTTP 503 Service Unavailable"},
      Case{"/599", "Tracker announce returned HTTP 599 <unknown status code>"},
      Case{"/null", "invalid type: null"},
      Case{"/text", ""},
  };
  for (const auto& c : cases) {
    const auto r = announce(server.url(c.base));
    ASSERT_FALSE(r) << c.base;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message_part)) << c.base;
    EXPECT_NE(r.error().message(), announce_timeout_error().message()) << c.base;
  }
  // The message is exactly the status text, so the 503's HTML body is not appended.
  EXPECT_EQ(announce(server.url("/503")).error().message(), "Tracker announce returned HTTP 503 Service Unavailable");
}

TEST_F(AnnounceTest, NoHeadWithinFourSecondsTimesOut) {
  // The raw server reads the request head and then holds the connection for 20 s without
  // answering.
  test::RawServer silent([](test::RawConnection& c) {
    c.read_head();
    c.hold(20s);
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = announce(silent.url());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tracker announce timed out");
  // Waiting at least kAnnounceHeadLimit, less 100 ms of slack, and under 15 s shows the client
  // gave up on its own limit rather than waiting out the 20 s hold.
  EXPECT_GE(waited, kAnnounceHeadLimit - 100ms);
  EXPECT_LT(waited, 15s);
}

TEST_F(AnnounceTest, ATransportFailureIsTheClientsError) {
  int port = 0;
  {
    test::HttpServer closed;
    closed.start();
    port = closed.port();
  }
  const auto r = announce("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), "Tracker announce timed out");
  // A refused connection is reported through the client's own error, whose chain names the host,
  // and not as the timeout.
  EXPECT_THAT(r.error().chain(), HasSubstr("127.0.0.1"));
}

// The reply's usable peers enter the table: a known peer gets its new descriptor and
// keeps its state, a new one starts empty; the local, banned, portless and id-less
// entries stay out but are still in the returned reply. A failed announce changes
// nothing, and a later reply without LAN peers does not clear the LAN flag.
TEST_F(AnnounceTest, MergesUsablePeersIntoTheTable) {
  test::HttpServer server;
  std::mutex mu;
  std::string reply;
  server.routes().Post(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(reply, "application/json");
  });
  server.start();
  const auto set_reply = [&](std::string body) {
    std::lock_guard lock(mu);
    reply = std::move(body);
  };

  // a starts with 2 strikes, a have count of 2 and a have list {1, 0, 1}, and x is banned, so the
  // merge can show which state survives.
  PeerTable table;
  auto known = Peer::create(peer("a", 1), 3);
  known->strikes.store(2);
  known->have_count.store(2);
  *known->have.try_write().value() = {1, 0, 1};
  table.peers.try_write().value()->emplace("a", known);
  table.banned.try_write().value()->insert("x");
  std::atomic<bool> lan_seen{false};
  const auto announce_merge = [&] {
    net::ClientOptions o;
    o.proxy = net::ProxyMode::None;
    auto client = net::Client::build(rt_.executor(), o);
    // The 3 is the chunk count: a newly added peer gets a have list of that many zeros, as b shows
    // below.
    auto r = rt_.block_on(announce_and_merge(*client, server.url(), request_, table, 3, lan_seen));
    return r ? *r : tl::unexpected(r.error());
  };

  // Entries in order: the local id from request_, a on port 5, LAN peer b, banned x, z with port
  // 0, an entry with no id, and a again on port 9 from another ip; only a and b may enter.
  set_reply(R"({"peers":[{"peerId":"hv-peer-00000001-40000","tcpPort":40000,"sameLan":true},)"
            R"({"peerId":"a","ip":"198.51.100.7","tcpPort":5},{"peerId":"b","tcpPort":6,"sameLan":true},)"
            R"({"peerId":"x","tcpPort":7,"sameLan":true},{"peerId":"z","tcpPort":0,"sameLan":true},)"
            R"({"tcpPort":8,"sameLan":true},{"peerId":"a","ip":"198.51.100.8","tcpPort":9}],"seeders":1})");
  const auto first = announce_merge();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->peers.size(), 7u);
  EXPECT_TRUE(lan_seen.load());
  {
    auto peers = table.peers.try_read().value();
    ASSERT_EQ(peers->size(), 2u);
    EXPECT_EQ(peers->at("a"), known);
    TrackerPeerDescriptor last_a = peer("a", 9);
    last_a.ip = "198.51.100.8";
    EXPECT_EQ(*known->info.try_read().value(), last_a);
    EXPECT_EQ(*known->have.try_read().value(), (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_EQ(known->strikes.load(), 2u);
    EXPECT_EQ(known->have_count.load(), 2u);
    const auto& b = peers->at("b");
    EXPECT_EQ(*b->have.try_read().value(), std::vector<std::uint8_t>(3, 0));
    EXPECT_EQ(b->strikes.load(), 0u);
  }

  // Trailing text after the JSON makes the parse fail, so nothing from this reply enters the
  // table.
  set_reply(R"({"peers":[{"peerId":"c","tcpPort":5}]}trailing)");
  EXPECT_FALSE(announce_merge());
  EXPECT_FALSE(table.peers.try_read().value()->contains("c"));

  set_reply(R"({"peers":[{"peerId":"c","tcpPort":5}]})");
  ASSERT_TRUE(announce_merge());
  EXPECT_TRUE(table.peers.try_read().value()->contains("c"));
  EXPECT_TRUE(lan_seen.load());
}

// One reply adds at most kMaxPeersPerAnnounce new peers, and a table full of healthy
// peers takes none; known peers are still updated.
TEST_F(AnnounceTest, RepliesCannotGrowTheTableWithoutEnd) {
  const auto reply_of = [](std::size_t first, std::size_t n) {
    std::vector<TrackerPeerDescriptor> peers;
    for (std::size_t i = first; i < first + n; ++i) peers.push_back(peer("n-" + std::to_string(i), 7));
    return peers;
  };
  PeerTable table;
  ASSERT_TRUE(rt_.block_on(merge_announced_peers(table, reply_of(0, 3 * kMaxPeersPerAnnounce), "me", 3)));
  EXPECT_EQ(table.peers.try_read().value()->size(), kMaxPeersPerAnnounce);
  // Three more replies of fresh ids, starting at 1000, 2000 and 3000, bring the table up to
  // kMaxPeers.
  for (std::size_t round = 1; round < 4; ++round) {
    ASSERT_TRUE(rt_.block_on(merge_announced_peers(table, reply_of(round * 1000, kMaxPeersPerAnnounce), "me", 3)));
  }
  EXPECT_EQ(table.peers.try_read().value()->size(), kMaxPeers);

  // n-0 is already known and comes back with port 99, while late is new; the full table of peers
  // without strikes refuses late but still updates n-0.
  std::vector<TrackerPeerDescriptor> again = reply_of(0, 1);
  again[0].tcp_port = 99;
  again.push_back(peer("late", 7));
  ASSERT_TRUE(rt_.block_on(merge_announced_peers(table, again, "me", 3)));
  auto peers = table.peers.try_read().value();
  EXPECT_EQ(peers->size(), kMaxPeers);
  EXPECT_FALSE(peers->contains("late"));
  EXPECT_EQ(peers->at("n-0")->info.try_read().value()->tcp_port, 99);
}

// The launcher's announce and the test distribution server's tracker understand each
// other: the second peer of a release learns the first, seen from the same address.
TEST_F(AnnounceTest, TheTestServersTrackerListsTheOtherPeer) {
  test::DistServer server(test::SigningKey::generate(), test::ServerOptions{});
  ASSERT_TRUE(server.start());
  SwarmAnnounceRequest first = request_;
  first.lan_addrs = {"10.0.0.5:40000"};
  first.is_seed = false;
  // The first peer is a leecher with one LAN address; the second, a seed, announces below to a
  // base URL with a trailing slash.
  ASSERT_TRUE(announce_with(server.url(), first));
  SwarmAnnounceRequest second = request_;
  second.peer_id = "hv-peer-00000002-40002";
  second.peer_short_id = 2;
  second.tcp_port = 40002;
  const auto r = announce_with(server.url() + "/", second);
  ASSERT_TRUE(r) << r.error().chain();
  TrackerPeerDescriptor expected{first.peer_id, 1, "127.0.0.1", 40000, 40001, {"10.0.0.5:40000"}, true, 2, 2, false};
  EXPECT_EQ(*r, (SwarmAnnounceResponse{{expected}, 1, 1, "127.0.0.1"}));
}

}  // namespace
}  // namespace orv
