// The assembly begun while the release's chunks are still being fetched: files whose
// chunks are all present are built ahead of their turn, and long files written piece by
// piece as their chunks arrive, so that little is left when the last chunk comes.
#include "chunk_store/chunk_store.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "chunk_store/assemble.h"
#include "chunk_store/file_build.h"
#include "chunk_store/file_io.h"
#include "chunk_store/intact_file.h"
#include "chunk_store/obstacles.h"

namespace orv {

namespace fs = std::filesystem;

namespace {


// Threads that build files ahead of the assembly: one per processor. They share the
// processors with the download, whose own work is light, and keep the disk busy.
std::size_t ahead_threads_for(std::size_t files) { return store_threads_for(files); }

}  // namespace

class AssemblyAhead final : public PresenceWatch {
 public:
  AssemblyAhead(std::shared_ptr<const ChunkStore> store, ReleaseLayoutPtr layout, platform::InstallRoot root,
                platform::InstallRoot cache)
      : store_(std::move(store)),
        layout_(std::move(layout)),
        root_(std::move(root)),
        cache_(std::move(cache)),
        queue_(store_->index().manifest.files) {}

  ~AssemblyAhead() override {
    queue_.stop();
    abandoned_ = true;
    if (builders_) builders_->join();
    queue_.discard_staged(root_);
    // Long files whose last piece never came.
    for (const std::unique_ptr<PieceFile>& file : piece_files_) {
      if (file && file->out.is_open()) {
        (void)file->out.close();
        remove_quietly_in(root_, file->staging_rel);
      }
    }
  }

  AssemblyAhead(const AssemblyAhead&) = delete;
  AssemblyAhead& operator=(const AssemblyAhead&) = delete;

  // Works out which chunks each file waits for, picks the long files written piece by
  // piece, and starts the builders. Files that cannot be built side by side, and those
  // the reuse scan found intact (the assembly looks at them again), are left to the
  // assembly.
  void begin() {
    const ReleaseIndex& index = store_->index();
    const std::vector<ManifestFile>& files = index.manifest.files;
    missing_.assign(files.size(), 0);
    waiting_.assign(files.size(), 0);
    counted_.assign(index.chunk_count(), 0);
    piece_files_.resize(files.size());
    if (!layout_->independent) return;
    // Files beneath an entry in the way are left to the assembly, which moves the entry
    // once every chunk is here.
    const auto obstacles = find_obstacles(root_, layout_->targets, cache_rel_of(*store_));
    if (!obstacles) return;
    std::vector<std::pair<std::uint64_t, std::size_t>> uses;  // (chunk, file), each once
    std::size_t held = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (const std::optional<FileVerdict> verdict = store_->file_verdict(f); verdict && verdict->intact) continue;
      if (blocked_by(layout_->targets[f], *obstacles)) continue;
      const std::size_t first = uses.size();
      bool known = true;
      for (const ManifestChunk& ref : files[f].chunks) {
        const auto digest = ref.hash.digest();
        const auto chunk = digest ? index.index_of(*digest) : std::nullopt;
        if (!chunk) {
          known = false;  // the assembly reports it
          break;
        }
        uses.emplace_back(*chunk, f);
      }
      if (!known) {
        uses.resize(first);
        continue;
      }
      std::sort(uses.begin() + static_cast<std::ptrdiff_t>(first), uses.end());
      uses.erase(std::unique(uses.begin() + static_cast<std::ptrdiff_t>(first), uses.end()), uses.end());
      missing_[f] = uses.size() - first;
      waiting_[f] = 1;
      if (files[f].size >= kLongFileBytes && held < kMaxPieceFiles && tiles(files[f]) && queue_.hold(f)) {
        piece_files_[f] = std::make_unique<PieceFile>();
        piece_files_[f]->pending = missing_[f];
        waiting_[f] = 0;
        ++held;
      }
    }
    std::sort(uses.begin(), uses.end());
    first_use_.assign(index.chunk_count() + 1, 0);
    users_.reserve(uses.size());
    for (const auto& [chunk, file] : uses) {
      ++first_use_[chunk + 1];
      users_.push_back(file);
    }
    for (std::size_t c = 0; c < index.chunk_count(); ++c) first_use_[c + 1] += first_use_[c];
    builders_.emplace(ahead_threads_for(files.size()), [this] {
      CacheReadBuffers buffers;  // this builder's, for the pieces it writes
      while (const std::optional<AheadWork> work = queue_.take_ready()) {
        if (work->chunk) {
          write_piece(work->file, *work->chunk, buffers);
        } else {
          build_one(queue_, work->file, *store_, root_, cache_, *layout_, abandoned_);
        }
      }
    });
  }

  // Counts the chunks present by now (once the store tells of new ones), and queues
  // the files that wait for nothing more and the pieces of the long files.
  void count_present() {
    const std::lock_guard lock(counts_mu_);
    for (std::size_t f = 0; f < missing_.size(); ++f) {
      if (waiting_[f] != 0 && missing_[f] == 0) ready(f);
    }
    for (std::uint64_t c = 0; c < counted_.size(); ++c) {
      if (counted_[c] == 0 && store_->is_present(c)) count(c);
    }
  }

  void chunk_present(std::uint64_t index) override {
    const std::lock_guard lock(counts_mu_);
    if (index < counted_.size() && counted_[index] == 0) count(index);
  }

  Result<std::uint64_t> finish(const ChunkStore::AssembleProgress& progress) {
    if (Status present = all_chunks_present(*store_); !present) return fail(std::move(present).error());
    // Every chunk is counted before the assembly begins, so that every piece is queued.
    count_present();
    return assemble_in_order(*store_, *layout_, root_, cache_, queue_, abandoned_, builders_, progress);
  }

 private:
  // Files at least this long are written piece by piece as their chunks arrive, at most
  // kMaxPieceFiles of them (each keeps its staging file open until it is complete).
  static constexpr std::uint64_t kLongFileBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kMaxPieceFiles = 16;

  // A long file written piece by piece.
  struct PieceFile {
    std::mutex mu;
    bool started = false;  // the first piece looked at the target and made the staging file
    bool intact = false;   // the target already holds the release's file
    bool spoiled = false;  // a piece failed: the file is built whole at the end
    File out;              // the staging file, open while pieces are written
    fs::path staging_rel;
    std::size_t pending = 0;  // its chunks not yet written
  };

  // Whether a file's chunks follow one another from its start to its end, so that
  // writing each at its offset makes the file (otherwise it is built whole, which
  // reports the fault).
  static bool tiles(const ManifestFile& file) {
    std::uint64_t end = 0;
    for (const ManifestChunk& ref : file.chunks) {
      if (ref.offset != end || ref.size > file.size - end) return false;
      end += ref.size;
    }
    return end == file.size;
  }

  // counts_mu_ held.
  void count(std::uint64_t chunk) {
    counted_[chunk] = 1;
    if (first_use_.empty()) return;
    for (std::size_t u = first_use_[chunk]; u < first_use_[chunk + 1]; ++u) {
      const std::size_t f = users_[u];
      --missing_[f];
      if (piece_files_[f]) {
        queue_.piece(f, chunk);
      } else if (missing_[f] == 0 && waiting_[f] != 0) {
        ready(f);
      }
    }
  }

  void ready(std::size_t f) {
    waiting_[f] = 0;
    queue_.ready(f);
  }

  // The first piece of a long file: as prepare_file would, nothing is written when the
  // target already holds the file; otherwise a fresh staging file. mu held.
  void start_piece_file(std::size_t f, PieceFile& file) {
    file.started = true;
    const Result<bool> needed = needs_build(*store_, root_, f, *layout_);
    if (!needed || !*needed) {
      file.spoiled = !needed;
      file.intact = needed.has_value();
      return;
    }
    auto created = create_staging(root_, *layout_, f, file.staging_rel);
    if (!created) {
      file.spoiled = true;
      return;
    }
    file.out = std::move(*created);
  }

  // Writes one chunk of long file f wherever the file holds it, and starts writing it to
  // disk; the last piece finishes the file.
  void write_piece(std::size_t f, std::uint64_t chunk, CacheReadBuffers& buffers) {
    PieceFile& file = *piece_files_[f];
    bool write = false;
    {
      const std::lock_guard lock(file.mu);
      if (!file.started) start_piece_file(f, file);
      write = !file.intact && !file.spoiled && !abandoned_.load(std::memory_order_relaxed);
    }
    if (write && !write_chunk_of(f, chunk, file.out, buffers)) {
      const std::lock_guard lock(file.mu);
      file.spoiled = true;
    }
    {
      const std::lock_guard lock(file.mu);
      if (--file.pending != 0) return;
    }
    try {
      queue_.put(f, finish_piece_file(f, file));
    } catch (...) {
      queue_.put_thrown(f, std::current_exception());
    }
  }

  // Writes the decoded chunk at each of its places in file f. Whether it was written.
  bool write_chunk_of(std::size_t f, std::uint64_t chunk, File& out, CacheReadBuffers& buffers) {
    const UniqueChunk& unique = store_->index().unique_chunks[chunk];
    auto raw = decode_cached_chunk(*store_, cache_, unique, buffers);
    if (!raw) return false;
    for (const ManifestChunk& ref : store_->index().manifest.files[f].chunks) {
      if (ref.size != raw->size()) continue;
      const auto digest = ref.hash.digest();
      if (!digest || *digest != unique.digest) continue;
      if (!out.write_all_at(ref.offset, *raw)) return false;
      out.start_writeback(ref.offset, ref.size);
    }
    return true;
  }

  // Once every piece is written: the file read back, checked and forced to disk, ready
  // to be renamed. Whatever went wrong, the file is built whole as prepare_file builds
  // it, which reports the failure as the assembly always does.
  Result<std::optional<Staged>> finish_piece_file(std::size_t f, PieceFile& file) {
    const std::lock_guard lock(file.mu);
    if (file.intact) return std::nullopt;
    if (abandoned_.load(std::memory_order_relaxed)) {
      if (file.out.is_open()) {
        (void)file.out.close();
        remove_quietly_in(root_, file.staging_rel);
      }
      return fail("the assembly stopped");
    }
    if (const std::optional<platform::FileStamp> stamp = file.spoiled ? std::nullopt : written_file_checks(f, file)) {
      if (Status closed = file.out.close(); closed) {
        return Staged{file.staging_rel, layout_->targets[f], *stamp, stamp_is_racy(root_, *stamp)};
      }
    }
    if (file.out.is_open()) (void)file.out.close();
    return prepare_file(*store_, root_, cache_, f, *layout_, abandoned_);
  }

  // Whether the written file, read back, has the release file's length and digest, and
  // is on disk: if so, the stamp it had while it was read (unchanged throughout).
  std::optional<platform::FileStamp> written_file_checks(std::size_t f, PieceFile& file) {
    const ManifestFile& entry = store_->index().manifest.files[f];
    const auto expected = entry.sha256.digest();
    const auto length = file.out.length();
    if (!expected || !length || *length != entry.size) return std::nullopt;
    const auto before = file.out.stamp();
    if (!before) return std::nullopt;
    auto written = open_read_in(root_, file.staging_rel);
    if (!written) return std::nullopt;
    const auto digest = hash_file(*written, entry.size);
    if (!digest || *digest != *expected || !file.out.sync_all()) return std::nullopt;
    const auto after = file.out.stamp();
    if (!after || *after != *before) return std::nullopt;
    return *before;
  }

  std::shared_ptr<const ChunkStore> store_;
  ReleaseLayoutPtr layout_;
  platform::InstallRoot root_;
  platform::InstallRoot cache_;
  AssemblyQueue queue_;
  std::atomic<bool> abandoned_{false};
  std::mutex counts_mu_;
  std::vector<std::size_t> missing_;     // per file: its chunks not yet present
  std::vector<std::uint8_t> waiting_;    // per file: to be built whole once complete
  std::vector<std::unique_ptr<PieceFile>> piece_files_;  // per file: the long files written piece by piece
  std::vector<std::uint8_t> counted_;    // per chunk: its presence counted
  std::vector<std::size_t> first_use_;   // per chunk: where its files start in users_
  std::vector<std::size_t> users_;       // the files of each chunk, chunk after chunk
  std::optional<WorkerGroup> builders_;  // last: they use everything above
};

Result<std::shared_ptr<AssemblyAhead>> start_assembly_ahead(const std::shared_ptr<ChunkStore>& store) {
  ReleaseLayoutPtr layout = ORV_TRY(store->release_layout());
  platform::InstallRoot root = ORV_TRY(store->open_install_root());
  platform::InstallRoot cache = ORV_TRY(store->open_cache_root());
  auto ahead = std::make_shared<AssemblyAhead>(store, std::move(layout), std::move(root), std::move(cache));
  ahead->begin();
  store->watch_presence(ahead);
  ahead->count_present();
  return ahead;
}

Result<std::uint64_t> finish_assembly(AssemblyAhead& ahead, const ChunkStore::AssembleProgress& progress) {
  return ahead.finish(progress);
}

}  // namespace orv
