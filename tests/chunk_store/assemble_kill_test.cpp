// A process killed (SIGKILL) in the middle of assembling a large file leaves the old
// file intact; its leftover ".part" is never used as a source, and the next assembly
// replaces the file correctly. Killed while later files are built ahead of the
// renames, it leaves every earlier file final and every later target untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chunk_store/delta_scan.h"
#include "chunk_store/kill_release.h"
#include "platform/platform.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path helper_program() {
#ifdef _WIN32
  const fs::path name = "chunk_store_assemble_helper.exe";
#else
  const fs::path name = "chunk_store_assemble_helper";
#endif
  auto exe = platform::current_exe_path();
  return exe ? exe->parent_path() / name : name;
}

// Waits until `path` has exactly `size` bytes (bounded in time).
bool wait_for_size(const fs::path& path, std::uint64_t size, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::file_size(path, ec) == size && !ec) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(AssemblyKill, OldFileSurvivesAndTheNextRunCompletes) {
  const test::TestRelease rel = test::kill_test_release();
  const auto& refs = rel.index->manifest.files[1].chunks;
  constexpr std::size_t kBlocked = 12;  // the reference whose cache file stalls the helper
  ASSERT_GT(refs.size(), kBlocked + 2);

  test::TempDir dir;
  const fs::path target = dir / "big/game.pak";
  const fs::path part = dir / "big/game.pak.part";
  const Bytes old_content = test::pseudo_random_bytes(99, 10 * 1024 * 1024);
  test::write_bytes(target, old_content);
  {
    auto store = ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index);
    test::fill_cache(rel, *store);
  }
#ifdef _WIN32
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: files are built one at a time";
  // Windows has no pipe in a folder and wine no opportunistic lock, either of which
  // could make the helper's open of a cache file wait: the helper is held instead where
  // the large file is built whole under its staging name and waits for its rename.
  const std::size_t last_in_part = refs.size() - 1;
  const std::uint64_t written_before_stall = rel.files[1].content.size();
  auto child = test::ChildProcess::spawn({helper_program().string(), dir.path().string(), "hold-after", "1"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // Files are built side by side and renamed in order: readme.txt is in place once its
  // turn has come, which may be after the large file's build reached the stall.
  const bool stalled = wait_for_size(part, written_before_stall, 60s) &&
                       wait_for_size(dir / "readme.txt", rel.files[0].content.size(), 60s);
#else
  // The helper holds the thread that opens the stalled chunk's cache file inside that
  // open, after it has written every earlier chunk of the file to the staging file, and
  // says so; the other threads go on (readme.txt is renamed once its turn has come).
  const std::size_t last_in_part = kBlocked;
  const UniqueChunk& blocked = rel.chunk_of(rel.ref_digest(1, kBlocked));
  const std::uint64_t written_before_stall = refs[kBlocked].offset;
  auto child = test::ChildProcess::spawn({helper_program().string(), dir.path().string(), "hold-open", blocked.hash_hex});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto held = child->read_stdout_line(60s);
  const bool stalled = held.has_value() && *held == "held" && wait_for_size(part, written_before_stall, 60s) &&
                       wait_for_size(dir / "readme.txt", rel.files[0].content.size(), 60s);
#endif
  child->kill();
  const auto finished = child->finish(10s);
  if (finished.status.exit_code == 2 && finished.err.starts_with("hold-open: cannot")) {
    GTEST_SKIP() << "this system cannot hold a thread in an open: " << finished.err;
  }
  ASSERT_TRUE(stalled) << "the helper never reached the stalled chunk: " << finished.err;
  EXPECT_EQ(finished.status.signal, test::kKillSignal);

  EXPECT_EQ(test::read_bytes(target), old_content);  // never opened for writing
  EXPECT_EQ(test::read_bytes(dir / "readme.txt"), rel.files[0].content);  // done before the kill
  ASSERT_TRUE(fs::exists(part));

  // The next sync's scan: the chunks that now lie only in the ".part" are not found.
  std::vector<std::uint64_t> only_in_part;
  for (std::size_t r = 0; r <= last_in_part; ++r) {
    const UniqueChunk& c = rel.chunk_of(rel.ref_digest(1, r));
    fs::remove(ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index)->chunk_path(c.hash_hex));
    only_in_part.push_back(c.index);
  }
  auto next = ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index);
  const std::uint64_t reused = delta_scan(next);
  EXPECT_EQ(reused, rel.index->unique_chunks.size() - only_in_part.size());
  for (std::uint64_t k : only_in_part) EXPECT_FALSE(next->is_present(k)) << k;
  for (const fs::path& p : scan_install_dir(dir.path(), dir / ".hv_chunks")) EXPECT_NE(p, part);

  // The missing chunks arrive; the next assembly replaces the file through the ".part".
  for (std::uint64_t k : only_in_part) {
    ASSERT_TRUE(next->store_chunk(k, rel.compressed.at(rel.index->unique_chunks[k].digest)).has_value());
  }
  auto rerun = test::run_process({helper_program().string(), dir.path().string()}, {}, 120s);
  ASSERT_TRUE(rerun.has_value());
  EXPECT_EQ(rerun->exit_code, 0) << rerun->err;
  EXPECT_EQ(rerun->out, "assembled 2\n");
  EXPECT_EQ(test::read_bytes(target), rel.files[1].content);
  EXPECT_FALSE(fs::exists(part));
}

// Files are built side by side but renamed in manifest order: while the helper holds
// back the rename of file 2, later files are built completely under their staging
// names, and a kill at that moment leaves files 0 and 1 final and every target from
// file 2 on as it was. The next run completes and leaves no staging file.
TEST(AssemblyKill, ParallelBuildsRenameOnlyInManifestOrder) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: files are built one at a time";
  const test::TestRelease rel = test::parallel_kill_test_release();
  constexpr std::size_t kRenamed = 2;
  test::TempDir dir;
  std::vector<Bytes> old_contents;
  for (std::size_t f = 0; f < rel.files.size(); ++f) {
    old_contents.push_back(test::pseudo_random_bytes(200 + f, 1000));
    test::write_bytes(dir / rel.files[f].path, old_contents.back());
  }
  test::fill_cache(rel, *ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index));

  const std::vector<std::string> paused{helper_program().string(), dir.path().string(), "pause-after",
                                        std::to_string(kRenamed)};
  auto child = test::ChildProcess::spawn(paused);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // The files before the pause are in place (their new length replaced the old one)
  // and every later file is built (the builders run ahead of the renames).
  bool reached = true;
  for (std::size_t f = 0; f < rel.files.size() && reached; ++f) {
    const fs::path built = f < kRenamed ? dir / rel.files[f].path : dir / (rel.files[f].path + ".part");
    reached = wait_for_size(built, rel.files[f].content.size(), 60s);
  }
  child->kill();
  const auto finished = child->finish(10s);
  ASSERT_TRUE(reached) << "the helper never reached the pause with every later file built: " << finished.err;
  EXPECT_EQ(finished.status.signal, test::kKillSignal);

  for (std::size_t f = 0; f < rel.files.size(); ++f) {
    SCOPED_TRACE(rel.files[f].path);
    EXPECT_EQ(test::read_bytes(dir / rel.files[f].path), f < kRenamed ? rel.files[f].content : old_contents[f]);
  }

  auto rerun = test::run_process({helper_program().string(), dir.path().string(), "pause-after", "0"}, {}, 120s);
  ASSERT_TRUE(rerun.has_value());
  EXPECT_EQ(rerun->exit_code, 0) << rerun->err;
  EXPECT_EQ(rerun->out, "assembled " + std::to_string(rel.files.size()) + "\n");
  for (std::size_t f = 0; f < rel.files.size(); ++f) {
    EXPECT_EQ(test::read_bytes(dir / rel.files[f].path), rel.files[f].content) << rel.files[f].path;
    EXPECT_FALSE(fs::exists(dir / (rel.files[f].path + ".part"))) << rel.files[f].path;
  }
}

}  // namespace
}  // namespace orv
