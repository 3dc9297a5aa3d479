// Digests of the install directory's files taken while the release is still being
// fetched and its signature checked: the processors would otherwise wait on the
// network while the re-sync's largest piece of work, hashing every installed file,
// waits for the release to name the files.
//
// Nothing is trusted from such a digest by itself. A digest is kept only for a file
// whose last change lay further back than the write-back window (or its file system's
// time step) when the read began, so that a later write, even one through a mapping,
// shows in its stamp (settled_before_now), and the reuse scan uses it only while
// the file still has the stamp (identity, length, times) it had while it was read.
//
// Bounded: the listing stops at kMaxEarlyFiles files and kMaxEarlyDepth folders deep,
// links are never followed, and once the release is known (`stop_reading`) nothing more
// is read: the scan takes what is done and reads the rest itself, never waiting for a
// file being read here. The destructor stops whatever is left and joins the threads, so
// a failed fetch ends the reading within one read piece per thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chunk_store/intact_file.h"
#include "chunk_store/worker_group.h"
#include "platform/install_root.h"

namespace orv {

inline constexpr std::size_t kMaxEarlyFiles = 65536;
// Longer files are put off until every shorter one is done: the reuse scan starts on the
// longest files, and a file being read when the release arrives, whose reading is then
// given up, is most likely a short one.
inline constexpr std::uint64_t kEarlySmallFile = 4u << 20;
inline constexpr int kMaxEarlyDepth = 64;

class EarlyDigests {
 public:
  // Starts listing the regular files beneath `install_dir` (the folder `excluded`, the
  // chunk cache, left out) and hashing them on one thread fewer than the processors (the
  // fetch and the signature check keep one busy), at least one: the files of at most
  // kEarlySmallFile bytes in the order listed, then the longer ones, shortest first.
  // None when the directory cannot be opened or holds no folder `excluded`, as before a
  // first install.
  [[nodiscard]] static std::shared_ptr<EarlyDigests> start(const std::filesystem::path& install_dir,
                                                           const std::filesystem::path& excluded);
  ~EarlyDigests();
  EarlyDigests(const EarlyDigests&) = delete;
  EarlyDigests& operator=(const EarlyDigests&) = delete;

  // The release is known: no file is begun any more, and a file being read is given up
  // at its next read piece. Threads reading at an idle priority may be slow to see this
  // on a busy machine, so nothing waits for them but the destructor.
  void stop_reading();
  // The digest of `rel` when it was read whole and had settled; none otherwise (not
  // listed, not read yet, being read, failed or changed too recently to be kept).
  [[nodiscard]] std::optional<FileDigest> take(const std::filesystem::path& rel);
  // Tests: waits until every listed file was read or given up.
  void wait_idle();

 private:
  enum class State { NotRead, Done };
  struct Entry {
    std::filesystem::path rel;
    State state = State::NotRead;
    FileDigest digest{};
  };

  explicit EarlyDigests(platform::InstallRoot root, std::filesystem::path excluded_rel);
  void work();
  void list();
  void list_into(const std::filesystem::path& rel, int depth, std::vector<Entry>& out) const;

  platform::InstallRoot root_;
  std::filesystem::path excluded_rel_;
  std::int64_t time_step_ns_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> lister_taken_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  // Under mu_. The entries are fixed in number once listed_ is set.
  std::vector<Entry> entries_;
  std::unordered_map<std::filesystem::path::string_type, std::size_t> by_path_;
  bool listed_ = false;
  std::size_t next_ = 0;
  // The files put off for their length: a heap of (length, entry), the shortest on top.
  std::vector<std::pair<std::uint64_t, std::size_t>> put_off_;
  std::size_t reading_ = 0;
  std::optional<WorkerGroup> workers_;  // last: started once everything they use exists
};

}  // namespace orv
