// The launcher's HTTPS path end to end: the real launcher syncs from the test server
// through a TLS front (tls_test_proxy) that presents certificates made for the run by
// fixtures/make_tls_certs. The launcher is given no trust switch: the test authority is
// put where the platform looks for trusted roots, in a private mount namespace per run
// (a bundle bound over Debian's CA bundle, which the Linux build reads and from which
// wine fills the Windows root store), with the server's name in a bound hosts file. So
// these tests need root and `unshare`; without them they are skipped, saying why.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kHost = "updates.halvorn.test";
constexpr auto kSyncTimeout = std::chrono::seconds(240);

fs::path beside_tests(const char* name) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / name;
}

// A running tls_test_proxy; killed with its handle.
struct TlsFront {
  std::optional<ChildProcess> process;
  std::uint16_t port = 0;
  std::string url() const { return std::string("https://") + kHost + ":" + std::to_string(port); }
};

// What every case shares, made once: the certificates, a release and its server.
struct Shared {
  TempDir dir{"orv-https"};
  fs::path certs;
  fs::path release;
  fs::path hosts;
  std::unique_ptr<TestServer> server;
  std::string skip_reason;
};
Shared* shared = nullptr;

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    if (::geteuid() != 0) {
      shared->skip_reason = "needs root to bind the test authority over the system's trusted roots";
      return;
    }
    auto probe = run_process({"unshare", "--mount", "true"});
    if (!probe || probe->exit_code != 0) {
      shared->skip_reason = "cannot make a private mount namespace with unshare --mount";
      return;
    }
    shared->certs = shared->dir.path() / "certs";
    fs::create_directories(shared->certs);
    auto made = run_process({ORV_TLS_CERT_SCRIPT, shared->certs.string(), kHost});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().chain());
    shared->hosts = shared->dir.path() / "hosts";
    std::ofstream(shared->hosts) << "127.0.0.1 localhost " << kHost << " other." << kHost << "\n";
    shared->release = shared->dir.path() / "release";
    TreeSpec spec;
    spec.total_bytes = 6 << 20;
    spec.file_count = 4;
    spec.seed = 28;
    ASSERT_TRUE(write_release_tree(shared->release, spec));
    auto server = serve_release(shared->release);
    ASSERT_TRUE(server) << server.error().chain();
    shared->server = std::move(*server);
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(launcher_binary().empty()) << "ORV_LAUNCHER_BIN is not set";
    if (!shared->skip_reason.empty()) GTEST_SKIP() << shared->skip_reason;
    ASSERT_NE(shared->server, nullptr);
    ASSERT_TRUE(shared->server->reset_counters());
  }

  // A TLS front presenting `cert`, passing bytes to the test server, or redirecting
  // every request to `redirect_to`.
  static TlsFront front(const std::string& cert, const std::string& redirect_to = "") {
    std::vector<std::string> argv{beside_tests("tls_test_proxy").string(), "--cert",
                                  (shared->certs / (cert + ".crt")).string(), "--key",
                                  (shared->certs / (cert + ".key")).string()};
    if (redirect_to.empty()) {
      argv.insert(argv.end(), {"--backend-port", std::to_string(shared->server->port())});
    } else {
      argv.insert(argv.end(), {"--redirect-to", redirect_to});
    }
    SpawnOptions options;
    options.err = Stream::Inherit;
    auto child = ChildProcess::spawn(argv, options);
    EXPECT_TRUE(child) << child.error().chain();
    if (!child) return {};
    auto line = child->read_stdout_line(std::chrono::seconds(30));
    EXPECT_TRUE(line && line->starts_with("LISTENING ")) << (line ? *line : line.error().chain());
    TlsFront f{std::move(child).value()};
    if (line && line->starts_with("LISTENING ")) f.port = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
    return f;
  }

  // A headless sync from `url` into `install_`, run where the test authority is the
  // system's only trusted root and kHost is 127.0.0.1.
  ProcessResult sync(const std::string& url, const std::vector<EnvChange>& env = {}) {
    std::vector<std::string> argv{
        "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        R"(mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && mount --bind "$2" /etc/hosts && shift 2 && exec "$@")",
        "sh", (shared->certs / "trusted-bundle.crt").string(), shared->hosts.string()};
    for (auto& word : launcher_command()) argv.push_back(std::move(word));
    argv.insert(argv.end(), {"--headless-sync", "--disable-p2p", "--server-url", url, "--udp-addr", "127.0.0.1:9",
                             "--install-dir", launcher_path(install_)});
    auto done = run_process(argv, env, kSyncTimeout, dir_.path());
    EXPECT_TRUE(done) << done.error().chain();
    return done ? *done : ProcessResult{};
  }

  // Requests that reached the test server, on every endpoint.
  static std::uint64_t server_requests() {
    std::uint64_t total = 0;
    for (Endpoint e : kAllEndpoints) {
      auto n = shared->server->count(e);
      EXPECT_TRUE(n) << n.error().chain();
      total += n ? *n : 0;
    }
    return total;
  }

  void expect_nothing_written() {
    std::vector<std::string> written;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(install_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) written.push_back(fs::relative(it->path(), install_).generic_string());
    }
    EXPECT_THAT(written, ::testing::IsEmpty());
  }

  TempDir dir_{"orv-https-case"};
  fs::path install_ = dir_.path() / "install";
};

TEST_F(HttpsTest, ValidCertificateForTheNameSyncs) {
  TlsFront tls = front("valid");
  ASSERT_NE(tls.port, 0);
  const ProcessResult r = sync(tls.url());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto report = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out;
  EXPECT_GT(report.value("chunksFromWebseed", 0), 0);
  for (const auto& entry : fs::recursive_directory_iterator(shared->release)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), shared->release);
    EXPECT_EQ(sha256_file(install_ / rel).value_or("missing"), sha256_file(entry.path()).value_or("?")) << rel;
  }
}

// Each certificate the launcher must refuse, and the words of the error that name why.
struct Refusal {
  const char* cert;
  const char* problem;
  bool roots_offered_by_environment = false;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.cert << (c.roots_offered_by_environment ? " (roots in the environment)" : ""); }

class HttpsRefusalTest : public HttpsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HttpsRefusalTest, FailsBeforeAnythingIsWritten) {
  const Refusal& c = GetParam();
  TlsFront tls = front(c.cert);
  ASSERT_NE(tls.port, 0);
  std::vector<EnvChange> env;
  if (c.roots_offered_by_environment) {
    // The variables other programs take extra roots from: the launcher must not.
    const std::string stranger = (shared->certs / "stranger.crt").string();
    env = {{"SSL_CERT_FILE", stranger}, {"SSL_CERT_DIR", shared->certs.string()}, {"CURL_CA_BUNDLE", stranger}};
  }
  const ProcessResult r = sync(tls.url(), env);
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_FALSE(r.timed_out);
  EXPECT_THAT(r.err, HasSubstr(c.problem));
  EXPECT_THAT(r.err, HasSubstr(tls.url()));
  EXPECT_EQ(server_requests(), 0u) << "a request passed the refused handshake";
  expect_nothing_written();
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, HttpsRefusalTest,
    ::testing::Values(Refusal{"expired", "certificate has expired"},
                      Refusal{"other-host", "no alternative certificate subject name matches target host name"},
                      Refusal{"self-signed", "self-signed certificate"},
                      Refusal{"unknown-ca", "unable to get local issuer certificate"},
                      Refusal{"unknown-ca", "unable to get local issuer certificate", true}),
    [](const auto& info) {
      std::string name = info.param.cert;
      std::erase(name, '-');
      return name + (info.param.roots_offered_by_environment ? "WithRootsInEnvironment" : "");
    });

// A server that answers over HTTPS with a redirect to plain HTTP: the launcher follows no
// redirect, so the plain server behind it is never asked.
TEST_F(HttpsTest, RedirectToPlainHttpIsRefused) {
  const std::string plain = std::string("http://") + kHost + ":" + std::to_string(shared->server->port());
  TlsFront tls = front("valid", plain);
  ASSERT_NE(tls.port, 0);
  const ProcessResult r = sync(tls.url());
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.err, HasSubstr("301"));
  EXPECT_EQ(server_requests(), 0u) << "the redirect to plain HTTP was followed";
  expect_nothing_written();
}

}  // namespace
}  // namespace orv::test
