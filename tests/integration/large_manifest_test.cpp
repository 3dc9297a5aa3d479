// The manifest of the largest honest release, and a manifest reply of junk without end,
// against the real launcher: the first is fetched, checked and held in bounded memory up
// to the first chunk request; the second fails at the reply's limit without the
// launcher's memory growing with it. The replies come from a plain loopback server of
// the test's own; the release has no chunk data, so the launcher is stopped at its first
// chunk request, when the manifest is held and the download is about to begin.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/hostile.h"
#include "support/process.h"
#include "support/release_shape.h"
#include "support/temp_dir.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What the launcher may hold with the manifest of the largest release in hand. The
// sanitized build (the tests' own) pads and shadows every allocation and keeps freed
// blocks aside for a while: its bound allows for that; the plain build is held to the
// bound itself.
constexpr std::uint64_t kMaxPeakKib = 300 * 1024;
constexpr std::uint64_t kMaxSanitizedPeakKib = 420 * 1024;

// The launcher's peak resident memory so far, in KiB (0 when unreadable).
std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// A loopback server for the manifest and chunk endpoints, run on a thread of its own.
class ManifestServer {
 public:
  ManifestServer() {
    server_.Get(R"(/api/v1/dist/chunks/.*)", [this](const httplib::Request&, httplib::Response& res) {
      chunk_asked_ = true;
      res.status = 503;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~ManifestServer() {
    server_.stop();
    thread_.join();
  }
  ManifestServer(const ManifestServer&) = delete;
  ManifestServer& operator=(const ManifestServer&) = delete;

  httplib::Server& routes() { return server_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] bool chunk_asked() const { return chunk_asked_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> chunk_asked_{false};
};

struct Watched {
  ChildProcess::Finished finished;
  std::uint64_t peak_kib = 0;
};

// Runs a headless sync against `server` until it asks for a chunk or ends (at most
// `limit`), sampling its peak memory.
Watched run_sync(ManifestServer& server, const std::filesystem::path& install, std::chrono::seconds limit) {
  Watched w;
  std::vector<std::string> argv = launcher_command();
  argv.insert(argv.end(), {"--headless-sync", "--disable-p2p", "--server-url", server.url(), "--udp-addr",
                           "127.0.0.1:9", "--install-dir", launcher_path(install)});
  SpawnOptions spawn;
  spawn.env = {small_sanitizer_quarantine()};
  Result<ChildProcess> child = ChildProcess::spawn(argv, spawn);
  EXPECT_TRUE(child) << child.error().chain();
  if (!child) return w;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!server.chunk_asked() && !child->exited() && std::chrono::steady_clock::now() < deadline) {
    w.peak_kib = std::max(w.peak_kib, peak_rss_kib(child->pid()));
    std::this_thread::sleep_for(20ms);
  }
  w.peak_kib = std::max(w.peak_kib, peak_rss_kib(child->pid()));
  if (!child->exited()) child->kill();
  w.finished = child->finish(10s);
  return w;
}

class LargeManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (launcher_binary().empty()) GTEST_SKIP() << "ORV_LAUNCHER_BIN is not set";
    if (launcher_is_windows()) GTEST_SKIP() << "the resident memory of a wine process is not the launcher's";
  }
  TempDir dir_;
};

// 300,000 files and 500 GB with the unsigned copy: a reply of about 240 MiB.
// Disabled for its run time: the Release launcher peaks at about 260 MiB, the sanitized
// one at about 400 MiB, but the sanitized run takes over three minutes (bench/README.md,
// "The manifest of the largest releases, held compactly"). Run it by hand with
// --gtest_also_run_disabled_tests.
TEST_F(LargeManifestTest, DISABLED_LargestReleaseIsHeldInBoundedMemory) {
  const SigningKey key = SigningKey::generate();
  ReleaseShape shape;
  shape.files = 300'000;
  shape.total_bytes = std::uint64_t{500} * 1000 * 1000 * 1000;
  Result<ShapedRelease> made = make_release_shape(shape, key);
  ASSERT_TRUE(made) << made.error().chain();
  const auto envelope = std::make_shared<const std::string>(std::move(made->envelope));
  ManifestServer server;
  server.routes().Get("/api/v1/dist/manifest.json", [envelope](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(envelope->size(), "application/json",
                             [envelope](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(envelope->data() + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  });
  const Watched w = run_sync(server, dir_ / "install", 120s);
  ASSERT_TRUE(server.chunk_asked()) << "the launcher asked for no chunk; it ended with "
                                    << w.finished.status.exit_code << ": " << w.finished.err;
  RecordProperty("peakRssMiB", static_cast<int>(w.peak_kib / 1024));
  std::printf("launcher peak RSS up to the first chunk request: %llu MiB (reply %.0f MiB%s)\n",
              static_cast<unsigned long long>(w.peak_kib / 1024), static_cast<double>(envelope->size()) / (1 << 20),
              kSanitized ? ", sanitized build" : "");
  EXPECT_LT(w.peak_kib, kSanitized ? kMaxSanitizedPeakKib : kMaxPeakKib) << "peak RSS " << w.peak_kib / 1024 << " MiB";
}

// Junk that never ends inside the envelope (white space without end after a whole
// envelope is the hostile test's): the reply fails at its limit, naming it, and the
// launcher's memory does not grow with the reply.
TEST_F(LargeManifestTest, EndlessJunkFailsAtTheLimitInLittleMemory) {
  struct Case {
    const char* name;
    std::string start;  // what comes before the endless filler
    char filler;
  };
  const std::vector<Case> cases{
      {"a string that never closes", R"({"publicKeyHex":"ab","signedToken":"x.y","junk":")", 'a'},
      {"a copy whose files never end", R"({"manifest":{"version":"1","files":[)", ' '},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestServer server;
    const auto start = std::make_shared<const std::string>(c.start);
    const auto filler = std::make_shared<const std::string>(std::size_t{1} << 20, c.filler);
    server.routes().Get("/api/v1/dist/manifest.json", [start, filler](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [start, filler](std::size_t offset, httplib::DataSink& sink) {
        // Bounded by the limit the launcher stops at (and by the launcher going away).
        if (offset > (std::size_t{600} << 20)) return false;
        if (offset == 0) return sink.write(start->data(), start->size());
        return sink.write(filler->data(), filler->size());
      });
    });
    // Reading 512 MiB takes the sanitized launcher half a minute on a quiet machine and
    // more than a minute on a loaded one; the data keeps flowing, so nothing stalls.
    const Watched w = run_sync(server, dir_ / c.name, 150s);
    EXPECT_EQ(w.finished.status.exit_code, 1) << w.finished.err;
    EXPECT_THAT(w.finished.err, HasSubstr("passed its 536870912 byte limit"));
    EXPECT_LT(w.peak_kib, std::uint64_t{200} * 1024) << "peak RSS " << w.peak_kib / 1024 << " MiB";
  }
}

}  // namespace
}  // namespace orv::test
