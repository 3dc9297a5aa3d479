// A sync over an install that already holds the release: the reuse scan judges every
// release file once, the assembly relies on those verdicts only while the files keep
// their stamps, and cache files are still checked wherever the installed files do not
// prove their chunks.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "chunk_store/delta_scan.h"
#include "chunk_store/early_digests.h"
#include "chunk_store/release_fixture.h"
#include "platform/install_root.h"
#include "support/links.h"
#include "support/temp_dir.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#elif defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>
#endif

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::pseudo_random_bytes;

// a.bin = [A0 | S], sub/b.bin = [S | B1], c.bin = [C0]: chunk S is held by two files.
std::vector<test::FileSpec> shared_chunk_release() {
  const Bytes s = pseudo_random_bytes(10, 3000);
  return {{"a.bin", test::concat({pseudo_random_bytes(11, 2000), s}), {2000, 3000}},
          {"sub/b.bin", test::concat({s, pseudo_random_bytes(12, 2500)}), {3000, 2500}},
          {"c.bin", pseudo_random_bytes(13, 4000), {4000}}};
}

// An install of the release with every chunk cached, as a finished sync leaves it.
struct InstalledRelease {
  InstalledRelease() : rel(test::make_release(shared_chunk_release())) {
    test::install(rel, dir.path());
    test::fill_cache(rel, *next_store());
  }
  // The store of the next sync over this install.
  ChunkStorePtr next_store() const { return ChunkStore::create(dir.path(), dir / ".hv_chunks", rel.index); }
  fs::path cache_file(const Digest32& d) const { return next_store()->chunk_path(rel.chunk_of(d).hash_hex()); }
  Digest32 a0() const { return rel.ref_digest(0, 0); }
  Digest32 s() const { return rel.ref_digest(0, 1); }
  Digest32 b1() const { return rel.ref_digest(1, 1); }
  void expect_release_in_place() const {
    for (const test::FileSpec& f : rel.files) EXPECT_EQ(test::read_bytes(dir / f.path), f.content) << f.path;
  }
  test::TempDir dir;
  test::TestRelease rel;
};

void flip_byte(const fs::path& path, std::size_t at) {
  Bytes b = test::read_bytes(path);
  b[at] ^= 0xFF;
  test::write_bytes(path, b);
}

Result<std::uint64_t> assemble(ChunkStore& store) { return store.assemble_files({}); }

// The scan keeps a verdict only for files last changed longer than the write-back
// window before it. Tests that rely on kept verdicts shorten the window to the file
// system's time step while they run, so that a short wait lets files written now qualify.
struct ShortWriteBackWindow {
  ShortWriteBackWindow() { set_write_back_window(std::chrono::nanoseconds(0)); }
  ~ShortWriteBackWindow() { set_write_back_window(kWriteBackWindow); }
  ShortWriteBackWindow(const ShortWriteBackWindow&) = delete;
  ShortWriteBackWindow& operator=(const ShortWriteBackWindow&) = delete;
};

#if defined(__linux__) || defined(_WIN32)
// Waits out the file system's time step, after which files written now have settled
// (under a ShortWriteBackWindow).
void let_install_settle(const fs::path& dir) {
  auto root = platform::InstallRoot::open(dir);
  ASSERT_TRUE(root.has_value());
  std::this_thread::sleep_for(root->time_step() + std::chrono::milliseconds(200));
}
#endif

#if defined(__linux__)

// Reads and writes of the files directly inside the watched folders, by name.
class FileEvents {
 public:
  explicit FileEvents(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    for (const fs::path& folder : folders) {
      EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_ACCESS | IN_MODIFY | IN_CREATE | IN_MOVED_TO), 0);
    }
  }
  ~FileEvents() { ::close(fd_); }
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // Names read since the last call, and names written, created or moved in.
  struct Seen {
    std::set<std::string> read;
    std::set<std::string> written;
  };
  Seen take() {
    Seen seen;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return seen;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        // A folder's listing is not a read of a file's bytes.
        if ((event->mask & IN_ACCESS) != 0 && (event->mask & IN_ISDIR) == 0) seen.read.insert(name);
        if ((event->mask & (IN_MODIFY | IN_CREATE | IN_MOVED_TO)) != 0) seen.written.insert(name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

#elif defined(_WIN32)
// Reads and writes of the files directly inside the watched folders, by name: one
// directory watch for last-access changes (reads) and one for writes, creations and
// renames, per folder.
class FileEvents {
 public:
  struct Seen {
    std::set<std::string> read;
    std::set<std::string> written;
  };

  explicit FileEvents(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
      watches_.push_back(std::make_unique<Watch>(folder, FILE_NOTIFY_CHANGE_LAST_ACCESS, true));
      watches_.push_back(std::make_unique<Watch>(
          folder, FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE, false));
    }
  }

  // Whether reads reach the watch: reads a probe file in `folder` (a watched one), then
  // removes it and forgets its changes. (A watch of last-access changes may still report
  // a file's creation: only a read of a file that is there already counts.)
  bool reports_reads(const fs::path& folder) {
    const fs::path probe = folder / "read-probe.tmp";
    test::write_bytes(probe, Bytes{1});
    (void)take();  // its creation
    (void)test::read_bytes(probe);
    const Seen seen = take();
    fs::remove(probe);
    (void)take();
    return seen.read.contains("read-probe.tmp");
  }

  // Names read since the last call, and names written, created or moved in. Changes are
  // reported a moment after the call that made them: collects until none came for
  // 300 ms (at most 5 s).
  Seen take() {
    using Clock = std::chrono::steady_clock;
    Seen seen;
    const auto limit = Clock::now() + std::chrono::seconds(5);
    auto last = Clock::now();
    while (Clock::now() < limit && Clock::now() - last < std::chrono::milliseconds(300)) {
      bool any = false;
      for (auto& w : watches_) any = w->poll(w->reads ? seen.read : seen.written) || any;
      if (any)
        last = Clock::now();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

 private:
  struct Watch {
    Watch(const fs::path& folder, DWORD filter_, bool reads_) : filter(filter_), reads(reads_) {
      dir = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
      EXPECT_NE(dir, INVALID_HANDLE_VALUE) << folder;
      overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      issue();
    }
    ~Watch() {
      if (dir != INVALID_HANDLE_VALUE) {
        CancelIoEx(dir, &overlapped);
        DWORD n = 0;
        GetOverlappedResult(dir, &overlapped, &n, TRUE);
        CloseHandle(dir);
      }
      CloseHandle(overlapped.hEvent);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void issue() {
      ResetEvent(overlapped.hEvent);
      EXPECT_TRUE(ReadDirectoryChangesW(dir, buffer, sizeof buffer, FALSE, filter, nullptr, &overlapped, nullptr));
    }
    // Adds the names of the changes reported so far; whether there were any.
    bool poll(std::set<std::string>& names) {
      DWORD n = 0;
      if (!GetOverlappedResult(dir, &overlapped, &n, FALSE)) return false;  // none yet
      if (n == 0) names.insert("(changes lost: too many)");
      for (DWORD at = 0; n > 0;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + at);
        const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
        names.insert(fs::path(name).string());
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
      issue();
      return true;
    }

    HANDLE dir = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    alignas(DWORD) unsigned char buffer[16384];
    DWORD filter;
    bool reads;
  };
  std::vector<std::unique_ptr<Watch>> watches_;
};
#endif

#if defined(__linux__) || defined(_WIN32)
TEST(Resync, EachIntactFileIsReadOnceAndNothingIsWritten) {
  const ShortWriteBackWindow short_window;
  InstalledRelease install;
  let_install_settle(install.dir.path());
  FileEvents events({install.dir.path(), install.dir / "sub"});
#ifdef _WIN32
  const bool reads_reported = events.reports_reads(install.dir.path());
#else
  const bool reads_reported = true;
#endif
  auto store = install.next_store();

  EXPECT_EQ(delta_scan(store), store->chunk_count());
  const FileEvents::Seen scanned = events.take();
  if (reads_reported) {
    EXPECT_EQ(scanned.read, (std::set<std::string>{"a.bin", "b.bin", "c.bin"}));
  }
  EXPECT_TRUE(scanned.written.empty());

  auto assembled = assemble(*store);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().chain();
  EXPECT_EQ(*assembled, 3u);
  const FileEvents::Seen built = events.take();
  if (reads_reported) {
    EXPECT_TRUE(built.read.empty()) << "the assembly hashed again: " << *built.read.begin();
  }
  EXPECT_TRUE(built.written.empty());
  install.expect_release_in_place();
  if (!reads_reported) {
    GTEST_SKIP() << "only the writes were checked: this system reports no reads to a directory watch (wine does "
                    "not; Windows only where last-access updates are on)";
  }
}

// The file number of a path, which changes when the file is replaced.
std::uint64_t file_number(const fs::path& path) {
  const std::uint64_t number = test::file_number(path);
  EXPECT_NE(number, 0u) << path;
  return number;
}

#if defined(__linux__)
using Times = struct stat;
Times times_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}
// Sets the access and modification times of `path` back to what `was` recorded.
void set_times(const fs::path& path, const Times& was) {
  const std::array<timespec, 2> times{was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0) << path;
}
#else
using Times = fs::file_time_type;
Times times_of(const fs::path& path) {
  std::error_code ec;
  const Times t = fs::last_write_time(path, ec);
  EXPECT_FALSE(ec) << path;
  return t;
}
// Sets the modification time of `path` back to what `was` recorded.
void set_times(const fs::path& path, const Times& was) {
  std::error_code ec;
  fs::last_write_time(path, was, ec);
  ASSERT_FALSE(ec) << path;
}
#endif

// What a test does to a.bin between a reading of it and the assembly.
enum class Change { Nothing, Damage, RewriteKeepingTimes, ReplaceKeepingTimes, Truncate, Remove, Repair };

void change_a(const InstalledRelease& install, Change change) {
  const fs::path a = install.dir / "a.bin";
  const Bytes& release_a = install.rel.files[0].content;
  const Times was = times_of(a);
  Bytes other = release_a;
  other[100] ^= 0x5A;
  switch (change) {
    case Change::Nothing: break;
    case Change::Damage: test::write_bytes(a, other); break;
    case Change::RewriteKeepingTimes:
      test::write_bytes(a, other);
      set_times(a, was);
      break;
    case Change::ReplaceKeepingTimes:
      test::write_bytes(install.dir / "a.new", other);
      set_times(install.dir / "a.new", was);
      fs::rename(install.dir / "a.new", a);
      break;
    case Change::Truncate: fs::resize_file(a, release_a.size() / 2); break;
    case Change::Remove: fs::remove(a); break;
    case Change::Repair: test::write_bytes(a, release_a); break;
  }
}

TEST(Resync, FilesChangedAfterTheScanAreJudgedAgain) {
  const ShortWriteBackWindow short_window;
  enum class Before { Nothing, Damage };
  struct Case {
    const char* name;
    Before before;  // done to a.bin before the scan
    Change after;   // done to a.bin between the scan and the assembly
    bool rebuilt;   // a.bin is a new file afterwards
  };
  const std::array<Case, 6> cases{{
      {"rewritten in place, times set back", Before::Nothing, Change::RewriteKeepingTimes, true},
      {"replaced by another file with its times", Before::Nothing, Change::ReplaceKeepingTimes, true},
      {"truncated", Before::Nothing, Change::Truncate, true},
      {"removed", Before::Nothing, Change::Remove, true},
      {"damaged before the scan", Before::Damage, Change::Nothing, true},
      {"damaged before the scan, repaired after it", Before::Damage, Change::Repair, false},
  }};
  std::vector<std::unique_ptr<InstalledRelease>> installs;
  for (const Case& c : cases) {
    installs.push_back(std::make_unique<InstalledRelease>());
    if (c.before == Before::Damage) flip_byte(installs.back()->dir / "a.bin", 100);
  }
  let_install_settle(installs.front()->dir.path());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    InstalledRelease& install = *installs[k];
    const fs::path a = install.dir / "a.bin";
    auto store = install.next_store();
    EXPECT_EQ(delta_scan(store), store->chunk_count());
    change_a(install, c.after);
    const std::uint64_t before_assembly = fs::exists(a) ? file_number(a) : 0;

    auto assembled = assemble(*store);
    ASSERT_TRUE(assembled.has_value()) << assembled.error().chain();
    EXPECT_EQ(*assembled, 3u);
    install.expect_release_in_place();
    EXPECT_EQ(file_number(a) != before_assembly, c.rebuilt);
  }
}

#if defined(__linux__)
// A write through a shared mapping to a page that is dirty already moves none of the
// file's times, so a stamp younger than the write-back window proves nothing: the
// assembly reads such a file again instead of trusting the scan's verdict.
TEST(Resync, AFileWrittenThroughADirtyMappedPageIsJudgedAgain) {
  InstalledRelease install;
  const fs::path a = install.dir / "a.bin";
  const int fd = ::open(a.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << a;
  void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  struct Unmap {
    void* at;
    ~Unmap() { ::munmap(at, 4096); }
  } unmap{mapped};
  volatile std::uint8_t* bytes = static_cast<std::uint8_t*>(mapped);
  bytes[100] = bytes[100];  // dirties the page: the times move now, the bytes stay the release's
  // Longer than the file system's time step, far shorter than the write-back window.
  let_install_settle(install.dir.path());
  auto store = install.next_store();
  EXPECT_EQ(delta_scan(store), store->chunk_count());
  const Times scanned = times_of(a);
  bytes[100] = static_cast<std::uint8_t>(bytes[100] ^ 0x5A);
  const Times changed = times_of(a);
  EXPECT_EQ(changed.st_mtim.tv_nsec, scanned.st_mtim.tv_nsec) << "the write moved the times: the case is not shown";
  EXPECT_EQ(changed.st_ctim.tv_nsec, scanned.st_ctim.tv_nsec) << "the write moved the times: the case is not shown";

  auto assembled = assemble(*store);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().chain();
  EXPECT_EQ(*assembled, 3u);
  install.expect_release_in_place();
}
#endif

// Digests taken while the release was still being fetched stand for a file only while it
// keeps the stamp it had then; the scan reads any other file again.
TEST(Resync, DigestsTakenBeforeTheReleaseWasKnownServeOnlyUnchangedFiles) {
  const ShortWriteBackWindow short_window;
  struct Case {
    const char* name;
    bool damaged_first;  // a.bin damaged before its early digest
    Change change;       // done to a.bin between its early digest and the scan
    bool rebuilt;        // a.bin is a new file afterwards
  };
  const std::array<Case, 6> cases{{
      {"unchanged", false, Change::Nothing, false},
      {"damaged after its digest", false, Change::Damage, true},
      {"rewritten in place, times set back", false, Change::RewriteKeepingTimes, true},
      {"replaced by another file with its times", false, Change::ReplaceKeepingTimes, true},
      {"damaged before its digest, repaired after it", true, Change::Repair, false},
      {"removed", false, Change::Remove, true},
  }};
  std::vector<std::unique_ptr<InstalledRelease>> installs;
  for (const Case& c : cases) {
    installs.push_back(std::make_unique<InstalledRelease>());
    if (c.damaged_first) flip_byte(installs.back()->dir / "a.bin", 100);
    // A file nothing in the release holds is read too, and never counts.
    test::write_bytes(installs.back()->dir / "notes.txt", pseudo_random_bytes(14, 700));
  }
  let_install_settle(installs.front()->dir.path());
  std::vector<std::shared_ptr<EarlyDigests>> earlies;
  std::vector<std::uint64_t> numbers;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    InstalledRelease& install = *installs[k];
    const fs::path a = install.dir / "a.bin";
    earlies.push_back(EarlyDigests::start(install.dir.path(), install.dir / ".hv_chunks"));
    ASSERT_NE(earlies.back(), nullptr);
    earlies.back()->wait_idle();

    change_a(install, c.change);
    numbers.push_back(fs::exists(a) ? file_number(a) : 0);
  }
  // The changes settle too, so that the scan's own verdicts would be kept as they are.
  let_install_settle(installs.front()->dir.path());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    InstalledRelease& install = *installs[k];
    auto store = install.next_store();
    EXPECT_EQ(delta_scan(store, earlies[k]), store->chunk_count());
    auto assembled = assemble(*store);
    ASSERT_TRUE(assembled.has_value()) << assembled.error().chain();
    EXPECT_EQ(*assembled, 3u);
    install.expect_release_in_place();
    EXPECT_EQ(file_number(install.dir / "a.bin") != numbers[k], c.rebuilt);
  }
}

TEST(EarlyDigests, ReadOnlyRegularFilesInsideTheInstall) {
  const ShortWriteBackWindow short_window;
  InstalledRelease install;
  fs::create_directories(install.dir / ".hv_chunks" / "ab");
  test::write_bytes(install.dir / ".hv_chunks" / "ab" / "stray.bin", pseudo_random_bytes(15, 300));
  test::TempDir outside;
  test::write_bytes(outside / "secret.bin", pseudo_random_bytes(17, 300));
  const std::string no_link = test::plant_link(outside / "secret.bin", install.dir / "link.bin", false);
  // Longer than the files read first: put off until they are done, then read as well.
  const auto long_file = pseudo_random_bytes(18, static_cast<std::size_t>(kEarlySmallFile) + 1);
  test::write_bytes(install.dir / "long.bin", long_file);
  let_install_settle(install.dir.path());
  const std::shared_ptr<EarlyDigests> early = EarlyDigests::start(install.dir.path(), install.dir / ".hv_chunks");
  ASSERT_NE(early, nullptr);
  early->wait_idle();
  early->stop_reading();
  for (const test::FileSpec& f : install.rel.files) {
    const auto digest = early->take(platform::path_from_utf8(f.path));
    ASSERT_TRUE(digest.has_value()) << f.path;
    EXPECT_EQ(digest->digest, sha256(f.content)) << f.path;
  }
  const auto long_digest = early->take("long.bin");
  ASSERT_TRUE(long_digest.has_value()) << "a long file put off was never read";
  EXPECT_EQ(long_digest->digest, sha256(long_file));
  EXPECT_FALSE(early->take(fs::path(".hv_chunks") / "ab" / "stray.bin").has_value()) << "the cache was read";
  EXPECT_FALSE(early->take("link.bin").has_value()) << "a link was followed";
  EXPECT_FALSE(early->take("absent.bin").has_value());
  if (!no_link.empty()) GTEST_SKIP() << "the link case: " << no_link;
}

TEST(EarlyDigests, NothingWhereNoSyncRanOrForFilesChangedJustNow) {
  test::TempDir dir;
  EXPECT_EQ(EarlyDigests::start(dir / "absent", dir / "absent" / ".hv_chunks"), nullptr);
  EXPECT_FALSE(fs::exists(dir / "absent"));
  test::write_bytes(dir / "fresh.bin", pseudo_random_bytes(16, 500));
  EXPECT_EQ(EarlyDigests::start(dir.path(), dir / ".hv_chunks"), nullptr) << "no chunk cache: no install";
  EXPECT_FALSE(fs::exists(dir / ".hv_chunks"));
  fs::create_directories(dir / ".hv_chunks");
  // Changed within its file system's time step before the read (here: its time lies
  // ahead, as after a write a moment ago): its stamp could not show a write made in the
  // same step, so no digest is kept.
  test::write_bytes(dir / "fresh.bin", pseudo_random_bytes(16, 500));
  fs::last_write_time(dir / "fresh.bin", fs::file_time_type::clock::now() + std::chrono::hours(1));
  const std::shared_ptr<EarlyDigests> early = EarlyDigests::start(dir.path(), dir / ".hv_chunks");
  ASSERT_NE(early, nullptr);
  early->wait_idle();
  early->stop_reading();
  EXPECT_FALSE(early->take("fresh.bin").has_value());
}
#endif

TEST(Resync, CacheFilesAreCheckedWhereInstalledFilesDoNotProveThem) {
  enum class Plant { Flipped, OtherChunksFrame, Oversized, Empty };
  struct Case {
    const char* name;
    int chunk;            // 0: A0 (only in a.bin), 1: S (a.bin and b.bin), 2: B1 (only in b.bin)
    Plant plant;          // what its cache file holds
    int damage_b_at;      // b.bin damaged at this offset before the scan (-1: not at all)
    bool kept_unread;     // the planted file is still there after the scan
    bool present;         // the chunk is present after the scan
  };
  const std::array<Case, 7> cases{{
      {"flipped byte, every holder intact", 0, Plant::Flipped, -1, true, true},
      {"another chunk's frame, every holder intact", 1, Plant::OtherChunksFrame, -1, true, true},
      {"flipped byte, one holder damaged: read from the intact one", 1, Plant::Flipped, 10, false, true},
      {"flipped byte, its file damaged elsewhere: read in place", 2, Plant::Flipped, 10, false, true},
      {"flipped byte, its only holder damaged inside it", 2, Plant::Flipped, 3010, false, false},
      {"longer than any frame of the chunk", 0, Plant::Oversized, -1, false, true},
      {"empty", 0, Plant::Empty, -1, false, true},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledRelease install;
    const std::array<Digest32, 3> digests{install.a0(), install.s(), install.b1()};
    const Digest32 d = digests[static_cast<std::size_t>(c.chunk)];
    const UniqueChunk& chunk = install.rel.chunk_of(d);
    const Bytes& good = install.rel.compressed.at(d);
    Bytes planted = good;
    switch (c.plant) {
      case Plant::Flipped: planted[planted.size() / 2] ^= 0x01; break;
      case Plant::OtherChunksFrame: planted = install.rel.compressed.at(install.a0()); break;
      case Plant::Oversized: planted.resize(static_cast<std::size_t>(max_cached_chunk_bytes(chunk)) + 1, 0); break;
      case Plant::Empty: planted.clear(); break;
    }
    test::write_bytes(install.cache_file(d), planted);
    if (c.damage_b_at >= 0) flip_byte(install.dir / "sub/b.bin", static_cast<std::size_t>(c.damage_b_at));

    auto store = install.next_store();
    (void)delta_scan(store);
    EXPECT_EQ(store->is_present(chunk.index), c.present);
    const fs::path cache_file = install.cache_file(d);
    if (c.kept_unread) {
      EXPECT_EQ(test::read_bytes(cache_file), planted);
    } else if (c.present) {
      EXPECT_TRUE(verify_chunk_payload(test::read_bytes(cache_file), chunk.digest, chunk.raw_size) == std::nullopt);
    } else {
      EXPECT_FALSE(fs::exists(cache_file));
    }
    if (!c.present) continue;

    // What a peer is sent is good whatever the scan accepted, and from then on the
    // cache file is good too.
    for (int upload = 0; upload < 2; ++upload) {
      const std::optional<Bytes> sent = store->read_chunk_for_upload(chunk.digest);
      ASSERT_TRUE(sent.has_value());
      EXPECT_TRUE(verify_chunk_payload(*sent, chunk.digest, chunk.raw_size) == std::nullopt);
    }
    EXPECT_TRUE(verify_chunk_payload(test::read_bytes(cache_file), chunk.digest, chunk.raw_size) == std::nullopt);

    if (store->present_count() < store->chunk_count()) continue;
    auto assembled = assemble(*store);
    ASSERT_TRUE(assembled.has_value()) << assembled.error().chain();
    install.expect_release_in_place();
  }
}

TEST(Resync, AChangedFileIsRebuiltFromAProvenChunkWhoseCacheFileIsBad) {
  // B1 is held only by b.bin, which is intact when the scan runs, so its cache file is
  // accepted unread; then b.bin changes. The assembly builds from that cache file and
  // must not put bad bytes in place.
  InstalledRelease install;
  Bytes planted = install.rel.compressed.at(install.b1());
  planted[planted.size() / 2] ^= 0x01;
  test::write_bytes(install.cache_file(install.b1()), planted);
  auto store = install.next_store();
  EXPECT_EQ(delta_scan(store), store->chunk_count());
  flip_byte(install.dir / "sub/b.bin", 3000 + 10);
  const Bytes changed = test::read_bytes(install.dir / "sub/b.bin");

  auto assembled = assemble(*store);
  ASSERT_FALSE(assembled.has_value());
  EXPECT_NE(assembled.error().chain().find("Chunk verification error during assembly"), std::string::npos)
      << assembled.error().chain();
  EXPECT_EQ(test::read_bytes(install.dir / "sub/b.bin"), changed);
}

}  // namespace
}  // namespace orv
