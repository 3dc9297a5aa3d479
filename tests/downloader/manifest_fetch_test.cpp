/*
 * Checks fetch_signed_manifest against a loopback ReleaseServer that answers each registered base
 * path with a canned Reply and logs every requested path. Envelopes are built from a per-fixture
 * signing key, so each test controls three things: the signed payload, the unsigned copy beside it
 * and the public key named. The fetch helper runs one coroutine to completion on the fixture
 * runtime and flattens the runtime result into the fetch result. The tests cover accepted envelope
 * shapes, URL normalisation, error messages with their causes, and which key ends up pinned when
 * the health probe runs first.
 */
#include "manifest/manifest_fetch.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "downloader/health.h"
#include "net/loopback_servers.h"
#include "net/runtime.h"
#include "support/signing.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// A small valid manifest payload; `extra_file` adds a second file.
std::string manifest_json(const std::string& version, const std::string& exe = "Game.exe",
                          const std::string& digest = kHashA, bool extra_file = false) {
  // One file entry whose whole-file digest is `digest` and whose single chunk is always kHashB, so
  // every manifest built here has one unique chunk.
  std::string files = R"({"path":"data/a.pak","size":5,"sha256":")" + digest + R"(","chunks":[{"hash":")" + kHashB +
                      R"(","offset":0,"size":5,"zstdSize":9}]})";
  // The extra file is empty and has no chunks, so it changes the file count but not the chunk
  // count.
  if (extra_file) files += R"(,{"path":"b.bin","size":0,"sha256":")" + kHashA + R"(","chunks":[]})";
  return R"({"version":")" + version + R"(","exeRelPath":")" + exe +
         R"(","totalBytes":5,"patchNotes":["n1"],"files":[)" + files + "]}";
}

// The defaults describe a successful JSON reply; tests override the status and type to serve error
// pages.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool chunked = false;  // sent without Content-Length, in pieces
};

// Serves "{base}/api/v1/dist/manifest.json" and "{base}/api/v1/health" for every base
// registered, and records the paths requested.
class ReleaseServer {
 public:
  ReleaseServer() {
    // Every GET path matches this route, and the path is logged before the lookup, so requests
    // that end in 404 also show up in paths().
    server_.routes().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on server threads while the test registers replies and reads paths, so
      // both sides take mu_.
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.chunked) {
        res.set_content(it->second.body, it->second.content_type);
        return;
      }
      // The provider can be called after the handler returns, and after a later set() replaces the
      // entry, so it owns its own copy of the body.
      auto body = std::make_shared<std::string>(it->second.body);
      res.set_chunked_content_provider(it->second.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) {
          const std::size_t n = std::min<std::size_t>(body->size() - offset, 100'000);
          sink.write(body->data() + offset, n);
        }
        // offset is the count of bytes already written, and each call writes at most 100,000 of
        // them; done is signalled on the call whose piece reaches the end. For a 250,000-byte body
        // the calls come at offsets 0, 100,000 and 200,000, and the last call writes 50,000 bytes
        // and finishes. An empty body writes nothing and finishes on the first call.
        if (offset + 100'000 >= body->size()) sink.done();
        return true;
      });
    });
    server_.start();
  }
  // Replies are keyed by the full request path, so one base can carry both a manifest reply and a
  // health reply.
  void manifest(const std::string& base, Reply r) { set(base + "/api/v1/dist/manifest.json", std::move(r)); }
  void health(const std::string& base, Reply r) { set(base + "/api/v1/health", std::move(r)); }
  std::string url(const std::string& base) const { return server_.url(base); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  void set(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(r);
  }
  test::HttpServer server_;
  // mutable so that the const paths() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> paths_;
};

class ManifestFetchTest : public ::testing::Test {
 protected:
  // copy is the unsigned manifest placed under the "manifest" key beside the token, while the
  // token always signs payload, so tests can make the two disagree.
  std::string envelope(const std::string& payload, std::optional<std::string> copy) {
    test::EnvelopeParts parts;
    parts.copy_key = "manifest";
    parts.copy_json = std::move(copy);
    parts.signed_token = test::make_signed_token(payload, key_);
    parts.public_key_hex = key_.public_key_hex();
    parts.webseed_max_mbps = 40.0;
    return test::envelope_json(parts);
  }

  // Each call builds a fresh client. The outer Result comes from block_on and the inner one from
  // the fetch; either error is returned in the same shape.
  Result<ReleaseIndexPtr> fetch(const std::string& url, std::optional<std::string> pinned = std::nullopt) {
    auto client = net::Client::build(rt_.executor(), client_options());
    EXPECT_TRUE(client.has_value());
    Result<Result<ReleaseIndexPtr>> r = rt_.block_on(fetch_signed_manifest(*client, url, std::move(pinned)));
    return r ? *r : tl::unexpected(r.error());
  }

  // Connect attempts give up after five seconds, and ProxyMode::None is set for every client the
  // fixture builds.
  static net::ClientOptions client_options() {
    net::ClientOptions o;
    o.connect_timeout = 5000ms;
    o.proxy = net::ProxyMode::None;
    return o;
  }

  test::SigningKey key_ = test::SigningKey::generate();
  ReleaseServer server_;
  net::Runtime rt_{4};
};

TEST_F(ManifestFetchTest, AcceptedEnvelopesUseTheSignedManifest) {
  const std::string signed_payload = manifest_json("1.4.0");
  struct Case {
    const char* base;
    std::optional<std::string> copy;
  };
  // The copies that are accepted are an identical copy, no copy, a JSON null, and a copy with the
  // same version but another exeRelPath and file digest. In every case the index must carry the
  // signed values, Game.exe and kHashA. Copies that differ in file count or in the letter case of
  // the version are rejected in FailuresCarryTheirMessages.
  const std::vector<Case> cases = {
      {"/faithful", signed_payload},
      {"/no-copy", std::nullopt},
      {"/null-copy", "null"},
      {"/copy-differs-elsewhere", manifest_json("1.4.0", "Other.exe", std::string(64, 'c'))},
  };
  for (const auto& c : cases) server_.manifest(c.base, Reply{200, envelope(signed_payload, c.copy)});
  for (const auto& c : cases) {
    Result<ReleaseIndexPtr> r = fetch(server_.url(c.base));
    ASSERT_TRUE(r.has_value()) << c.base << ": " << r.error().chain();
    const ReleaseIndex& index = **r;
    EXPECT_EQ(index.manifest.version, "1.4.0") << c.base;
    EXPECT_EQ(index.manifest.exe_rel_path, "Game.exe") << c.base;
    EXPECT_EQ(index.manifest.files.at(0).sha256, kHashA) << c.base;
    // There is one unique chunk because manifest_json gives every file the kHashB chunk.
    EXPECT_EQ(index.chunk_count(), 1u) << c.base;
    EXPECT_EQ(index.key_hex, key_.public_key_hex()) << c.base;
    EXPECT_EQ(index.webseed_max_mbps, 40.0) << c.base;
  }
}

// Once the envelope has been read, only the token is kept of the body, wherever it lies
// in it and however the body arrived; the release is the same.
TEST_F(ManifestFetchTest, TokenIsKeptWhereverItLiesInTheBody) {
  // Each of the 3000 entries names the same kHashB chunk, so the unique chunk count stays 1 while
  // the body is far larger than one 100,000-byte piece of a chunked reply.
  std::string files;
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) files += ',';
    files += R"({"path":"data/f)" + std::to_string(i) + R"(.pak","size":5,"sha256":")" + kHashA +
             R"(","chunks":[{"hash":")" + kHashB + R"(","offset":0,"size":5,"zstdSize":9}]})";
  }
  const std::string large = R"({"version":"3.1","files":[)" + files + "]}";  // about half a megabyte
  const std::string token = test::make_signed_token(large, key_);
  const std::string key = key_.public_key_hex();
  std::string escaped = envelope(large, large);
  escaped.replace(escaped.find(token) + token.find('.'), 1, "\u002e");
  struct Case {
    const char* base;
    Reply reply;
  };
  // The cases vary where the token sits relative to the manifest copy (after it, before it or
  // inside an array), whether the body arrives chunked, and how the token is signed. Every case
  // must yield the same 3000-file release.
  const std::vector<Case> cases = {
      {"/copy-first", Reply{200, envelope(large, large)}},
      {"/copy-first-chunked", Reply{200, envelope(large, large), "application/json", true}},
      {"/token-first", Reply{200, R"({"signedToken":")" + token + R"(","publicKeyHex":")" + key +
                                      R"(","manifest":)" + large + "}"}},
      {"/array-form-chunked", Reply{200, "[" + large + R"(,")" + token + R"(",")" + key + R"("])",
                                    "application/json", true}},
      {"/escaped-token", Reply{200, escaped}},
      {"/segment-signature",
       Reply{200, test::envelope_json({"manifest", large,
                                       test::make_signed_token(large, key_, test::SignOver::SegmentText), key,
                                       std::nullopt})}},
  };
  for (const auto& c : cases) server_.manifest(c.base, c.reply);
  for (const auto& c : cases) {
    Result<ReleaseIndexPtr> r = fetch(server_.url(c.base));
    ASSERT_TRUE(r.has_value()) << c.base << ": " << r.error().chain();
    EXPECT_EQ((*r)->manifest.version, "3.1") << c.base;
    ASSERT_EQ((*r)->manifest.files.size(), 3000u) << c.base;
    // Checking the last file's path shows that no entry was lost or reordered across piece
    // boundaries.
    EXPECT_EQ((*r)->manifest.files.back().path, "data/f2999.pak") << c.base;
    EXPECT_EQ((*r)->chunk_count(), 1u) << c.base;
  }
}

TEST_F(ManifestFetchTest, TrailingSlashesRequestTheSameUrl) {
  server_.manifest("/r", Reply{200, envelope(manifest_json("2.0"), std::nullopt)});
  // "", "/" and "//" must all normalise to one request path. Because paths() holds exactly three
  // equal entries, each fetch also made a single request.
  for (const char* suffix : {"", "/", "//"}) {
    Result<ReleaseIndexPtr> r = fetch(server_.url(std::string("/r") + suffix));
    EXPECT_TRUE(r.has_value()) << suffix;
  }
  EXPECT_EQ(server_.paths(), std::vector<std::string>(3, "/r/api/v1/dist/manifest.json"));
}

TEST_F(ManifestFetchTest, FailuresCarryTheirMessages) {
  // The page holds the byte 0xFF, which is not valid UTF-8; the expected message below has it
  // replaced by the UTF-8 encoding of U+FFFD.
  const std::string page = "<html><body><h1>503</h1>\nmaintenance \xff window</body></html>";
  const std::string good = manifest_json("1.0");
  server_.manifest("/unavailable", Reply{503, page, "text/html"});
  server_.manifest("/empty", Reply{200, ""});
  server_.manifest("/extra-file", Reply{200, envelope(good, manifest_json("1.0", "Game.exe", kHashA, true))});
  // The versions differ only in letter case and this still counts as diverging, so the copy
  // comparison is case-sensitive.
  server_.manifest("/version-case", Reply{200, envelope(manifest_json("1.0-beta"), manifest_json("1.0-BETA"))});
  // The trailing " {}" after the JSON value inside the signed payload makes that payload fail to
  // parse.
  server_.manifest("/second-value", Reply{200, envelope(good + " {}", std::nullopt)});
  server_.manifest("/bad-path", Reply{200, envelope(manifest_json("1.0", "../evil.exe"), std::nullopt)});
  server_.manifest("/bad-signature",
                   Reply{200, test::envelope_json({"manifest", std::nullopt,
                                                   test::corrupt_token_signature(test::make_signed_token(good, key_)),
                                                   key_.public_key_hex(), std::nullopt})});

  struct Case {
    const char* base;
    std::string message;
    // has_cause says whether the error wraps a lower-level error. The check uses starts_with, so a
    // message may carry more detail after the expected text.
    bool has_cause;
  };
  const std::string m = "/api/v1/dist/manifest.json";
  const std::vector<Case> cases = {
      {"/unavailable",
       "GET " + server_.url("/unavailable") + m + " returned HTTP 503 Service Unavailable: " +
           "<html><body><h1>503</h1>\nmaintenance \xef\xbf\xbd window</body></html>",
       false},
      {"/empty", "Invalid JSON from " + server_.url("/empty") + m, true},
      {"/extra-file", "Unsigned envelope manifest diverges from Ed25519-signed manifest payload", false},
      {"/version-case", "Unsigned envelope manifest diverges from Ed25519-signed manifest payload", false},
      {"/second-value", "Failed parsing Ed25519-signed UTF-8 JSON payload", true},
      {"/bad-path", "Invalid exeRelPath in signed manifest", true},
      {"/bad-signature", "Ed25519 signature verification failed: ", false},
  };
  for (const auto& c : cases) {
    // The trailing slash added to every base must not reach the messages, which show the base URL
    // joined to m with a single slash.
    Result<ReleaseIndexPtr> r = fetch(server_.url(c.base) + "/");
    ASSERT_FALSE(r.has_value()) << c.base;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.base << ": " << r.error().message();
    EXPECT_EQ(r.error().cause() != nullptr, c.has_cause) << c.base << ": " << r.error().chain();
  }
}

TEST_F(ManifestFetchTest, UnreachableServerIsAConnectionFailure) {
  int port = 0;
  {
    // The server goes out of scope before the fetch, so nothing is expected to listen on its port.
    test::RawServer gone([](test::RawConnection&) {});
    port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Result<ReleaseIndexPtr> r = fetch(base + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Failed connecting to VU8 distribution endpoint " + base + "/api/v1/dist/manifest.json");
  // The connection error is kept as the cause beneath the fixed message.
  EXPECT_NE(r.error().cause(), nullptr);
}

// The key a health reply names is pinned for the manifest check, unless the user
// pinned a key (a blank one included).
TEST_F(ManifestFetchTest, KeyFromTheHealthReplyIsPinned) {
  test::SigningKey other = test::SigningKey::generate();
  server_.manifest("/s", Reply{200, envelope(manifest_json("3.0"), std::nullopt)});
  // The health reply names `other`, while every envelope is signed with key_ and names key_.
  server_.health("/s", Reply{200, R"({"publicKeyHex":")" + other.public_key_hex() + R"("})"});

  struct Case {
    const char* name;
    std::optional<std::string> option;
    bool ok;
  };
  // With no option, the health key is pinned and does not match the envelope. An all-blank option
  // counts as a user choice and leaves no key pinned. A matching option passes.
  const std::vector<Case> cases = {
      {"health key differs from the envelope's", std::nullopt, false},
      {"blank pinned option: no pinned key", std::string("  "), true},
      {"pinned option matches the envelope", key_.public_key_hex(), true},
  };
  auto client = net::Client::build(rt_.executor(), client_options());
  ASSERT_TRUE(client.has_value());
  for (const auto& c : cases) {
    auto state = UiSharedState::create();
    SyncOptions options;
    options.server_url = server_.url("/s/");
    options.pinned_pubkey_hex = c.option;
    // The steps run in the same order as a real sync: probe health, let apply_health choose the
    // pinned key and update state, then fetch with that key.
    auto stages = [&]() -> asio::awaitable<Result<ReleaseIndexPtr>> {
      std::optional<ServerHealthInfo> reply = co_await probe_health_within_limit(*client, options.server_url);
      HealthDecision d = apply_health(reply, options, *state);
      co_return co_await fetch_signed_manifest(*client, options.server_url, d.pinned_key);
    };
    Result<Result<ReleaseIndexPtr>> r = rt_.block_on(stages());
    ASSERT_TRUE(r.has_value()) << c.name;
    // The health probe succeeds in every case, so the state is marked online whatever the key
    // outcome.
    EXPECT_EQ(state->server_online.load(), 1u) << c.name;
    EXPECT_EQ(r->has_value(), c.ok) << c.name;
    // The message is checked only when a failure was both expected and returned, so a wrong
    // outcome is reported once, by the line above.
    if (!c.ok && !r->has_value()) {
      EXPECT_EQ(r->error().message(), "Envelope publicKeyHex (" + key_.public_key_hex() +
                                          ") does not match pinned public key (" + other.public_key_hex() + ")");
    }
  }
}

}  // namespace
}  // namespace orv
