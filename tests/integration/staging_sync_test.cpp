// Staging files on the real launcher: release names that leave no room for ".part",
// a folder left at a staging name by an older release, and a file built ahead whose
// staging file is changed while it waits for its turn.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/sha256.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

class StagingSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(launcher_binary().empty()) << "ORV_LAUNCHER_BIN is not set"; }

  void serve() {
    auto server = serve_release(release_);
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
  }

  std::vector<std::string> sync_args() const {
    return webseed_sync_args(*server_, install_);
  }

  // Runs a sync; its exit code and standard error.
  ProcessResult run() {
    auto done = run_process(sync_args(), {}, std::chrono::seconds(120), dir_.path());
    EXPECT_TRUE(done) << done.error().chain();
    return done ? *done : ProcessResult{};
  }

  void expect_pass() {
    const ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto report = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(report.is_object() && report["status"] == "PASS") << r.out << r.err;
  }

  TempDir dir_;
  fs::path release_ = dir_ / "release";
  fs::path install_ = dir_ / "install";
  std::unique_ptr<TestServer> server_;
};

// Names of 251 to 255 bytes, at the top and in a folder, are installed and kept in
// step like any other.
TEST_F(StagingSyncTest, NamesAtTheFileSystemLimit) {
  ASSERT_TRUE(write_file(release_ / std::string(255, 'a'), make_content(70000, 1)));
  ASSERT_TRUE(write_file(release_ / "Data" / (std::string(250, 'b') + ".pak"), make_content(300000, 2)));
  ASSERT_TRUE(write_file(release_ / "small.txt", make_content(900, 3)));
  serve();
  expect_pass();
  EXPECT_EQ(tree_digests(install_), tree_digests(release_));
  ASSERT_TRUE(write_file(release_ / std::string(255, 'a'), make_content(70000, 4)));
  ASSERT_TRUE(server_->publish(release_, "1.1.0"));
  expect_pass();
  EXPECT_EQ(tree_digests(install_), tree_digests(release_));
}

// A folder "x.part/" that an older release installed stands where the new release's
// file x would be staged: the sync takes another staging name, every time.
TEST_F(StagingSyncTest, FolderLeftAtAStagingName) {
  ASSERT_TRUE(write_file(release_ / "x.part" / "inner.bin", make_content(5000, 1)));
  ASSERT_TRUE(write_file(release_ / "y.bin", make_content(5000, 2)));
  serve();
  expect_pass();
  ASSERT_TRUE(fs::is_directory(install_ / "x.part"));
  fs::remove_all(release_ / "x.part");
  ASSERT_TRUE(write_file(release_ / "x", make_content(40000, 3)));
  ASSERT_TRUE(server_->publish(release_, "1.1.0"));
  for (int sync = 0; sync < 2; ++sync) {
    expect_pass();
    EXPECT_EQ(sha256_file(install_ / "x").value_or("?"), sha256_file(release_ / "x").value_or("-"));
  }
  EXPECT_TRUE(fs::is_directory(install_ / "x.part"));  // not the new release's to remove
}

// A file built ahead while another file's chunk is still on its way, its staging file
// then changed in place: the sync puts the release's bytes in place, not the changed
// ones.
TEST_F(StagingSyncTest, StagingFileChangedWhileItWaitsIsNotInstalled) {
  const Bytes early = make_content(20000, 1);  // one chunk each: its digest is the file's
  const Bytes late = make_content(20000, 2);
  ASSERT_TRUE(write_file(release_ / "early.bin", early));
  ASSERT_TRUE(write_file(release_ / "late.bin", late));
  serve();
  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.hash = to_hex(sha256(late)), .delay_ms = 4000}));
  SpawnOptions quiet;
  quiet.cwd = dir_.path();
  quiet.out = Stream::Pipe;
  quiet.err = Stream::Pipe;
  auto child = ChildProcess::spawn(sync_args(), quiet);
  ASSERT_TRUE(child) << child.error().chain();
  const fs::path part = install_ / "early.bin.part";
  // Bounded: 30 s in steps of 5 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(part) && !child->exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(part)) << "early.bin was not built ahead";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its build and check are over
  {
    std::fstream out(part, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(1000);
    out.put(static_cast<char>(early[1000] ^ 0xFF));
  }
  const auto finished = child->finish(std::chrono::seconds(60));
  EXPECT_EQ(finished.status.exit_code, 0) << finished.err;
  EXPECT_EQ(sha256_file(install_ / "early.bin").value_or("?"), to_hex(sha256(early)));
  EXPECT_EQ(tree_digests(install_), tree_digests(release_));
}

}  // namespace
}  // namespace orv::test
