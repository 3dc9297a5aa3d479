/*
 * Drives run_self_update end to end against a local distribution server that signs launcher
 * metadata and serves the launcher file, with faults injected per endpoint. The fixture writes an
 * old launcher into a temporary directory and announces a published file and version. Each run
 * builds a client, blocks on the update and records the progress texts. Cases check the Updated,
 * UpToDate and Skipped outcomes and the exact error texts for metadata and download failures. They
 * also check that every failure leaves the old launcher in place with no staging or retired file
 * beside it.
 */
#include "self_update/self_update.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/sha256.h"
#include "net/loopback_servers.h"
#include "net/runtime.h"
#include "self_update/client.h"
#include "self_update/staging.h"
#include "support/dist_server.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This platform's executable head (PE on Windows, ELF elsewhere) followed by filler:
// what the self-update accepts as a launcher.
#ifdef _WIN32
const std::string kExeHead("MZ\x90\x00", 4);
// The other platform's head, refused here, and the refusal.
const std::string kForeignHead = std::string("\x7f"
                                             "ELF",
                                             4);
const char* const kForeignError = "Invalid Windows PE executable magic [0x7f, 0x45]";
const std::string kTruncatedHead("MZ\x90", 3);
#else
const std::string kExeHead = std::string("\x7f"
                                         "ELF",
                                         4);
const std::string kForeignHead("MZ", 2);
const char* const kForeignError = "Invalid ELF executable magic [0x4d, 0x5a, 0x78, 0x78]";
const std::string kTruncatedHead("\x7f"
                                 "EL",
                                 3);
#endif

// Builds a launcher of exactly size bytes that starts with this platform's head. size must be at
// least the head length, or the subtraction wraps around.
std::string exe_file(std::size_t size, char fill) {
  return kExeHead + std::string(size - kExeHead.size(), fill);
}

// The installed and the published launcher differ in both size and fill byte, so a swap is visible
// in content as well as size.
const std::string kOldExe = exe_file(64, 'o');
const std::string kNewExe = exe_file(5000, 'n');

// Records progress texts; lets a server wait until the client has seen a piece.
class ProgressLog {
 public:
  // The callback captures this, so the log must outlive any run that uses it. Each text is
  // recorded under the lock and wakes any waiter.
  SelfUpdateProgress callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(mu_);
      texts_.push_back(text);
      cv_.notify_all();
    };
  }
  // Blocks until at least count texts have arrived; it gives up after 20 seconds and then returns
  // false.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return texts_.size() >= count; });
  }
  // Returns a copy, so the caller can read it while the update is still reporting.
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

class SelfUpdateRunTest : public ::testing::Test {
 protected:
  // The old launcher gets owner permissions including execute, like a runnable installed file.
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(test::write_file(exe_, kOldExe));
    fs::permissions(exe_, fs::perms::owner_all);
  }

  // Writes the file the server publishes and announces it under version, which defaults to 2.2.13,
  // one patch above the 2.2.12 that run uses as current.
  void announce(const std::string& content, const std::string& version = "2.2.13") {
    ASSERT_TRUE(test::write_file(dir_ / "published", content));
    ASSERT_TRUE(server_.set_launcher(test::LauncherSpec{dir_ / "published", version}));
  }

  Result<SelfUpdateOutcome> run(bool soft_fail, std::string current = "2.2.12", std::optional<std::string> url = {},
                                std::optional<std::string> pinned = {}) {
    // The default URL ends in two extra slashes. The error texts below expect meta_url() with a
    // single slash, so the request URL must come out without them.
    const std::string server_url = url.value_or(server_.url() + "//");
    net::Runtime runtime(2);
    // Each run builds its own runtime and client from the given URL.
    auto client = build_self_update_client(runtime.executor(), server_url);
    if (!client) return tl::unexpected(client.error());
    auto outcome =
        runtime.block_on(run_self_update(pinned, progress_.callback(), server_url, current, exe_, *client, soft_fail));
    // block_on yields its own Result wrapped around the update's Result; both error layers are
    // flattened into one here.
    if (!outcome) return tl::unexpected(outcome.error());
    return std::move(*outcome);
  }

  // After any failure, the old launcher's bytes must remain and neither the .new staging file nor
  // the .old retired file may exist.
  void expect_untouched() {
    EXPECT_EQ(*test::read_file(exe_), kOldExe);
    EXPECT_FALSE(fs::exists(staged_update_path(exe_)));
    EXPECT_FALSE(fs::exists(retired_launcher_path(exe_)));
  }

  std::string meta_url() const { return server_.url() + "/api/v1/dist/launcher-meta.json"; }
  std::string download_url() const { return server_.url() + "/download/HalvornLauncher.exe"; }

  test::TempDir dir_;
  fs::path exe_ = dir_ / "HalvornLauncher";
  test::DistServer server_{test::SigningKey::generate(), test::ServerOptions{}};
  ProgressLog progress_;
};

TEST_F(SelfUpdateRunTest, InstallsANewerLauncher) {
  announce(kNewExe);
  // Leftovers from an earlier run must not block the update. The staging file is replaced, and the
  // retired file ends up holding the old launcher.
  ASSERT_TRUE(test::write_file(staged_update_path(exe_), "leftover staging"));
  ASSERT_TRUE(test::write_file(retired_launcher_path(exe_), "leftover old"));

  auto outcome = run(false);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  const auto* updated = std::get_if<Updated>(&*outcome);
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->from_version, "2.2.12");
  EXPECT_EQ(updated->to_version, "2.2.13");
  // The reported digest is the hex SHA-256 of the published bytes, and the size is their length,
  // 5000.
  EXPECT_EQ(updated->sha256, to_hex(sha256(kNewExe)));
  EXPECT_EQ(updated->size, kNewExe.size());
  EXPECT_EQ(updated->exe_path, exe_);

  EXPECT_EQ(*test::read_file(exe_), kNewExe);
  EXPECT_EQ(*test::read_file(retired_launcher_path(exe_)), kOldExe);
  EXPECT_FALSE(fs::exists(staged_update_path(exe_)));
  const auto texts = progress_.texts();
  // Only the start text and a final 100% text are fixed; how many percentages lie between depends
  // on how the bytes arrive.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), "SELF-UPDATING ORVANE LAUNCHER TO v2.2.13...");
  EXPECT_EQ(texts.back(), "SELF-UPDATING ORVANE LAUNCHER TO v2.2.13... (100%)");
}

TEST_F(SelfUpdateRunTest, LeavesAnUpToDateLauncherAlone) {
  // An equal, a lower and a v-prefixed equal remote version all count as up to date.
  // remote_version is reported as announced, prefix included.
  for (const char* version : {"2.2.12", "2.2.11", "v2.2.12"}) {
    announce(kNewExe, version);
    auto outcome = run(false);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    const auto* up = std::get_if<UpToDate>(&*outcome);
    ASSERT_NE(up, nullptr) << version;
    EXPECT_EQ(up->current_version, "2.2.12");
    EXPECT_EQ(up->remote_version, version);
    expect_untouched();
  }
  // Across all three runs there is no progress text and no download request, so the decision rests
  // on the metadata alone.
  EXPECT_TRUE(progress_.texts().empty());
  EXPECT_EQ(server_.count(test::Endpoint::Download), 0u);
}

TEST_F(SelfUpdateRunTest, RejectsANonStrictCurrentVersionBeforeAnyRequest) {
  announce(kNewExe);
  // Even with soft_fail set, a current version that is not MAJOR.MINOR.PATCH is an error, and the
  // metadata endpoint is never requested.
  auto outcome = run(true, "2.2");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain(),
            "Invalid current launcher SemVer: Invalid strict SemVer '2.2': expected MAJOR.MINOR.PATCH");
  EXPECT_EQ(server_.count(test::Endpoint::LauncherMeta), 0u);
}

// A fault in the server's JSON form, e.g. {{"status", 503}, {"body", "down"}}.
test::Fault fault(const nlohmann::json& j) {
  // A Fault that fails to parse fails the test here and yields a default Fault, so the case still
  // runs.
  auto f = test::fault_from_json(j);
  EXPECT_TRUE(f) << f.error().chain();
  return f.value_or(test::Fault{});
}

// `text` with each {name} replaced.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    // Only the first occurrence of each name is replaced.
    if (auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
  }
  return text;
}

struct MetaCase {
  const char* name;
  bool announce;  // whether a launcher is announced at all (else 404)
  std::optional<test::Fault> fault;
  bool soft_fail;
  std::string skipped_reason;  // non-empty: expect Skipped with this reason
  std::string error_start;     // otherwise: the error's message starts with this ({url} replaced)
};

TEST_F(SelfUpdateRunTest, MetadataFailuresAndSoftFail) {
  // soft_fail turns only a 404 or a 503 into Skipped, with the HTTP status as the reason. A 403,
  // the unknown 599, a body that is not JSON, a bad signature and an unsigned copy that differs
  // from the signed payload all stay errors even when soft_fail is set.
  const std::array<MetaCase, 9> cases{{
      {"404 soft", false, std::nullopt, true, "HTTP 404 Not Found", ""},
      {"404 strict", false, std::nullopt, false, "", "GET {url} returned HTTP 404 Not Found: no launcher"},
      {"503 soft", true, fault({{"status", 503}, {"body", "down"}}), true, "HTTP 503 Service Unavailable", ""},
      {"503 strict", true, fault({{"status", 503}, {"body", "down"}}), false, "",
       "GET {url} returned HTTP 503 Service Unavailable: down"},
      {"403 soft", true, fault({{"status", 403}, {"body", "go away"}}), true, "",
       "GET {url} returned HTTP 403 Forbidden: go away"},
      {"599 strict", true, fault({{"status", 599}, {"body", "?"}}), false, "",
       "GET {url} returned HTTP 599 <unknown status code>: ?"},
      {"200 not JSON", true, fault({{"status", 200}, {"body", "{\"signedToken\":"}}), true, "",
       "Invalid JSON from {url}"},
      {"bad signature", true, fault({{"envelope", "badSignature"}}), true, "",
       "Ed25519 signature verification failed: "},
      {"diverging copy", true, fault({{"envelope", "diverge"}}), true, "",
       "Unsigned envelope launcherMeta diverges from Ed25519-signed payload"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.announce) {
      announce(kNewExe);
    } else {
      // With no launcher announced, the metadata request gets a 404 whose body is "no launcher".
      ASSERT_TRUE(server_.set_launcher(std::nullopt));
    }
    // The server persists across cases, so the previous case's faults are cleared first.
    server_.faults().clear();
    if (c.fault) server_.faults().set(test::Endpoint::LauncherMeta, {*c.fault});
    auto outcome = run(c.soft_fail);
    if (!c.skipped_reason.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().chain();
      const auto* skipped = std::get_if<Skipped>(&*outcome);
      ASSERT_NE(skipped, nullptr);
      EXPECT_EQ(skipped->reason, c.skipped_reason);
      EXPECT_EQ(skipped->current_version, "2.2.12");
    } else {
      ASSERT_FALSE(outcome);
      // Only the start is compared, because some messages, such as the signature failure, continue
      // with details.
      EXPECT_THAT(outcome.error().message(), StartsWith(fill(c.error_start, {{"{url}", meta_url()}})));
    }
    expect_untouched();
  }
}

TEST_F(SelfUpdateRunTest, UnreachableServer) {
  std::string url;
  {
    test::DistServer gone(test::SigningKey::generate(), test::ServerOptions{});
    ASSERT_TRUE(gone.start());
    url = gone.url();
  }
  // With soft_fail, the failed connection becomes Skipped.
  auto skipped = run(true, "2.2.12", url);
  ASSERT_TRUE(skipped) << skipped.error().chain();
  ASSERT_TRUE(std::holds_alternative<Skipped>(*skipped));
  EXPECT_THAT(std::get<Skipped>(*skipped).reason, StartsWith("Network unreachable: "));

  auto strict = run(false, "2.2.12", url);
  ASSERT_FALSE(strict);
  // In strict mode the message itself carries the metadata URL and the connection detail, and no
  // separate cause is attached.
  EXPECT_THAT(strict.error().message(), StartsWith("Failed connecting to launcher self-update endpoint " + url +
                                                   "/api/v1/dist/launcher-meta.json: "));
  EXPECT_EQ(strict.error().cause(), nullptr);
}

struct DownloadCase {
  const char* name;
  std::string content;  // the published file
  test::Fault fault;
  std::string error_start;  // {url}: the download URL; {n}: the published size
  bool file_created;        // whether the failure comes after the staging file existed
};

TEST_F(SelfUpdateRunTest, DownloadFailuresLeaveNoStagingFile) {
  // 100 bytes that start with the other platform's head, which this platform refuses.
  const std::string foreign = kForeignHead + std::string(100 - kForeignHead.size(), 'x');
  const std::string n = std::to_string(kNewExe.size());
  // {n} is the published size, 5000. 67108865 is one byte over the 64 MiB cap. The content-length
  // cases fail on the declared header, while a single corrupt byte shows only as a digest
  // mismatch.
  const std::array<DownloadCase, 9> cases{{
      {"one byte too long", kNewExe, fault({{"delivery", "chunked"}, {"extraBytes", 1}}),
       "Launcher stream exceeded signed size {n} bytes (got " + std::to_string(kNewExe.size() + 1) + " bytes)", true},
      {"one byte short", kNewExe, fault({{"delivery", "chunked"}, {"extraBytes", -1}}),
       "Downloaded launcher size mismatch: expected {n} bytes, got " + std::to_string(kNewExe.size() - 1) + " bytes",
       true},
      {"declared over the cap", kNewExe, fault({{"contentLength", 67108865u}}),
       "Launcher binary Content-Length 67108865 exceeds 64 MiB safety cap", false},
      {"declared other size", kNewExe, fault({{"contentLength", kNewExe.size() - 1}}),
       "Launcher binary Content-Length " + std::to_string(kNewExe.size() - 1) + " does not match signed size {n}",
       false},
      {"corrupt byte", kNewExe, fault({{"corrupt", 1u}}),
       "Downloaded launcher SHA-256 mismatch: expected " + to_hex(sha256(kNewExe)) + ", got ", true},
      {"connection cut", kNewExe, fault({{"delivery", "truncate"}}), "Network error while streaming launcher update",
       true},
      {"missing", kNewExe, fault({{"status", 404}, {"body", "gone"}}), "GET {url} returned HTTP 404 Not Found: gone",
       false},
      {"three bytes with magic",
       kTruncatedHead,
       {},
       "Downloaded launcher binary is too truncated (3 bytes) to contain executable magic",
       true},
      {"foreign header", foreign, {}, kForeignError, true},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    announce(c.content);
    server_.faults().clear();
    server_.faults().set(test::Endpoint::Download, {c.fault});
    // A leftover staging file is written before each run, so expect_untouched also shows that a
    // failed download removes it.
    ASSERT_TRUE(test::write_file(staged_update_path(exe_), "leftover"));
    auto outcome = run(false);
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().message(), StartsWith(fill(c.error_start, {{"{url}", download_url()}, {"{n}", n}})));
    expect_untouched();
  }
}

TEST_F(SelfUpdateRunTest, AcceptsADigestAnnouncedInUpperCase) {
  // The signed payload carries the digest in upper case; the outcome reports it lower.
  ASSERT_TRUE(test::write_file(dir_ / "published", kNewExe));
  // The signed metadata is built by hand so the digest can be upper-cased before it is signed.
  test::LauncherMetaFields fields{"launcher_meta", "2.2.13", kNewExe.size(), ascii_lower(to_hex(sha256(kNewExe))),
                                  "/download/HalvornLauncher.exe"};
  for (char& ch : fields.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string payload = test::launcher_meta_payload(fields);
  const std::string envelope =
      test::envelope_json({"launcherMeta", std::nullopt, test::make_signed_token(payload, server_.key()),
                           server_.key().public_key_hex(), std::nullopt});
  announce(kNewExe);
  // The hand-built envelope is served as a 200 response in place of the server's own metadata, and
  // the run pins the server's public key.
  server_.faults().set(test::Endpoint::LauncherMeta,
                       {fault({{"status", 200}, {"body", envelope}, {"contentType", "application/json"}})});
  auto outcome = run(false, "2.2.12", std::nullopt, server_.key().public_key_hex());
  ASSERT_TRUE(outcome) << outcome.error().chain();
  ASSERT_TRUE(std::holds_alternative<Updated>(*outcome));
  EXPECT_EQ(std::get<Updated>(*outcome).sha256, to_hex(sha256(kNewExe)));
}

TEST(SelfUpdateProgressTest, ReportsEachPieceAsItArrives) {
  const std::string body = exe_file(1000, 'p');
  const test::SigningKey key = test::SigningKey::generate();
  const std::string payload = test::launcher_meta_payload(
      {"launcher_meta", "3.0.0", body.size(), to_hex(sha256(body)), "/download/HalvornLauncher.exe"});
  const std::string envelope = test::envelope_json(
      {"launcherMeta", std::nullopt, test::make_signed_token(payload, key), key.public_key_hex(), std::nullopt});
  ProgressLog progress;
  // One request per connection; the body goes out in 250-byte pieces, each only after
  // the client reported the one before, so no two pieces can arrive together.
  test::RawServer server([&](test::RawConnection& c) {
    const std::string head = c.read_head();
    // Any request other than the launcher download is answered with the signed metadata envelope.
    const bool download = head.starts_with("GET /download/HalvornLauncher.exe ");
    const std::string& body_out = download ? body : envelope;
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body_out.size()) + "\r\n\r\n");
    if (!download) {
      c.send(body_out);
      return;
    }
    for (std::size_t off = 0; off < body_out.size(); off += 250) {
      // Before sending the piece at off, the server waits for 1 + off/250 texts. At off 250 that
      // is 2: the start text and 25%. A timeout ends the handler without sending the rest.
      if (off > 0 && !progress.wait_for(1 + off / 250)) return;
      c.send(std::string_view(body_out).substr(off, 250));
    }
  });

  test::TempDir dir;
  const fs::path exe = dir / "HalvornLauncher";
  ASSERT_TRUE(test::write_file(exe, kOldExe));
  net::Runtime runtime(2);
  auto client = build_self_update_client(runtime.executor(), server.url());
  ASSERT_TRUE(client);
  auto outcome =
      runtime.block_on(run_self_update(std::nullopt, progress.callback(), server.url(), "2.2.12", exe, *client, false));
  // Both layers must succeed: block_on's own Result and the update's Result inside it.
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().chain() : outcome.error().chain());
  EXPECT_TRUE(std::holds_alternative<Updated>(**outcome));
  // With 1000 bytes sent as four 250-byte pieces, the client reports exactly 25, 50, 75 and 100
  // percent after the start text.
  EXPECT_THAT(progress.texts(), ::testing::ElementsAre("SELF-UPDATING ORVANE LAUNCHER TO v3.0.0...",
                                                       "SELF-UPDATING ORVANE LAUNCHER TO v3.0.0... (25%)",
                                                       "SELF-UPDATING ORVANE LAUNCHER TO v3.0.0... (50%)",
                                                       "SELF-UPDATING ORVANE LAUNCHER TO v3.0.0... (75%)",
                                                       "SELF-UPDATING ORVANE LAUNCHER TO v3.0.0... (100%)"));
}

}  // namespace
}  // namespace orv
