// The queue between the assembly and its builder threads: which files are handed out,
// their outcomes, and how far the calling thread has renamed them into place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "chunk_store/chunk_store.h"
#include "chunk_store/file_build.h"
#include "chunk_store/release_layout.h"
#include "platform/install_root.h"
#include "platform/thread_sync.h"

namespace orv {

// Work handed out ahead of the assembly: a whole file to build, or one chunk of a long
// file written piece by piece.
struct AheadWork {
  std::size_t file = 0;
  std::optional<std::uint64_t> chunk;
};

// The files handed out to the builder threads, their outcomes and how far the calling
// thread has renamed them into place. Before the assembly proper (while chunks still
// arrive) files whose chunks are all present may be handed out ahead of their turn, and
// long files held for writing piece by piece; once it starts, the other files are
// handed out in manifest order. Safe from any number of threads.
class AssemblyQueue {
 public:
  explicit AssemblyQueue(const std::vector<ManifestFile>& files);

  // File k can be built ahead of the assembly: it is queued unless the assembly began,
  // it stopped, or the files handed out and not yet renamed would exceed kMaxAheadBytes
  // with it (then it waits for its turn).
  void ready(std::size_t k);

  // Holds file k for writing piece by piece, when the bytes handed out leave room for
  // it: the in-order build never takes it. Whether it is held.
  bool hold(std::size_t k);

  // A chunk of a held file to write.
  void piece(std::size_t k, std::uint64_t chunk);

  // The next work ahead of the assembly, pieces first; none once the assembly stopped,
  // or began and no piece is left (every piece is queued before it begins).
  std::optional<AheadWork> take_ready();

  // The assembly begins: the files not built ahead and not marked in `skip` (the calling
  // thread deals with those) are handed out in manifest order.
  void start_in_order(std::size_t ahead, std::vector<std::uint8_t> skip);

  // The next file to build in order, once it is fewer than `ahead` files past the last
  // one renamed or the files handed out and not yet renamed leave room for it (so that a
  // long file later in the list starts while the short ones before it are renamed);
  // none when everything is handed out or the assembly stopped.
  std::optional<std::size_t> take();

  // Whether file k was handed out to a builder.
  bool taken(std::size_t k);

  // Whether file k was handed out before the assembly began, while chunks still arrived.
  bool taken_before_assembly(std::size_t k);

  void put(std::size_t k, Result<std::optional<Staged>> outcome);

  // An exception escaped the build of file k: it is thrown again on the calling thread
  // when file k's turn comes, as if the file had been built there.
  void put_thrown(std::size_t k, std::exception_ptr thrown);

  // Waits for file k's outcome and takes it.
  Result<std::optional<Staged>> wait_for(std::size_t k);

  // Files [0, count) are in place.
  void renamed(std::size_t count);

  void stop();

  // After the builders have ended: removes the staging files that were built but will
  // not be renamed.
  void discard_staged(const platform::InstallRoot& root);

 private:
  // The bytes of the files handed out and not yet renamed, at most (beyond the files
  // `ahead` allows): each may stand beside an older copy of itself until its turn comes,
  // and all of them are built for nothing after a failure.
  static constexpr std::uint64_t kMaxAheadBytes = std::uint64_t{1} << 30;

  // mu_ held.
  bool fits(std::size_t k) const;

  const std::vector<ManifestFile>& files_;
  // Taken and waited on for every file: the light kind (platform/thread_sync.h).
  platform::Mutex mu_;
  // Builders wait for work on work_changed_; the calling thread waits for an outcome on
  // outcome_put_, so that a file built does not wake every idle builder.
  platform::CondVar work_changed_;
  platform::CondVar outcome_put_;
  // One slot per file of the release, most never filled: a pointer each, not a whole
  // outcome (150 bytes; 45 MiB for 300,000 files).
  std::vector<std::unique_ptr<Result<std::optional<Staged>>>> outcomes_;
  std::vector<std::exception_ptr> thrown_;
  std::vector<std::uint8_t> taken_;  // handed out to a builder
  std::vector<std::uint8_t> before_assembly_;  // handed out while chunks still arrived
  std::deque<std::size_t> ready_;    // to build ahead, first come first served
  std::deque<AheadWork> pieces_;     // chunks of held files to write
  std::uint64_t ahead_bytes_ = 0;  // of the files handed out and not yet renamed
  bool in_order_ = false;
  std::size_t ahead_ = 0;
  std::vector<std::uint8_t> skip_;
  std::size_t next_ = 0;
  std::size_t renamed_ = 0;
  bool stopped_ = false;
};

// Builds file k on a builder thread and puts its outcome (or the exception that ended
// it) back for the calling thread.
void build_one(AssemblyQueue& queue, std::size_t k, const ChunkStore& store, const platform::InstallRoot& root,
               const platform::InstallRoot& cache, const ReleaseLayout& layout, const std::atomic<bool>& abandoned);

}  // namespace orv
