#include "chunk_store/delta_scan.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "chunk_store/file_io.h"
#include "core/sha256.h"
#include "fastcdc/fastcdc.h"
#include "manifest/validation.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

bool all_present(const ChunkStore& store) { return store.present_count() >= store.chunk_count(); }

// The length of `rel` when it is a regular file reached without following a link.
std::optional<std::uint64_t> regular_length(const platform::InstallRoot& root, const fs::path& rel) {
  auto st = root.stat(rel);
  if (!st || st->kind != platform::EntryKind::Regular) return std::nullopt;
  return st->size;
}

// Phase A: accept valid cache files of absent chunks, delete the ones that fail. A file
// longer than any valid frame of its chunk is not read at all: it can only be wrong.
void scan_cached_chunks(ChunkStore& store, const platform::InstallRoot& cache) {
  for (const UniqueChunk& chunk : store.index().unique_chunks) {
    if (store.is_present(chunk.index)) continue;
    const fs::path rel = store.chunk_rel(chunk.hash_hex);
    const auto length = regular_length(cache, rel);
    if (!length) continue;
    const std::uint64_t cap = max_cached_chunk_bytes(chunk);
    if (*length <= cap) {
      auto bytes = open_read_in(cache, rel).and_then([cap](File f) { return read_capped(f, cap); });
      if (bytes && decode_verify_chunk(*bytes, chunk.digest, chunk.raw_size)) {
        store.mark_present(chunk.index, true);
        continue;
      }
    }
    // Unreadable, oversized, corrupt, truncated or another chunk's frame: never trusted
    // again.
    remove_quietly_in(cache, rel);
  }
}

// Phase B for one release file: the chunk ranges the manifest names, read in place.
void reuse_file_in_place(ChunkStore& store, const platform::InstallRoot& root, const ManifestFile& file,
                         Bytes& buffer) {
  auto rel = sanitize_manifest_path(file.path);
  if (!rel) return;
  const auto length = regular_length(root, *rel);
  if (!length) return;
  auto opened = open_read_in(root, *rel);
  if (!opened) return;
  for (const ManifestChunk& ref : file.chunks) {
    auto digest = parse_hex_digest32(ref.hash);
    if (!digest) continue;
    const auto index = store.index().index_of(*digest);
    if (!index || store.is_present(*index)) continue;
    if (ref.size > kMaxChunkRawSize || ref.offset > *length || ref.size > *length - ref.offset) continue;
    buffer.resize(static_cast<std::size_t>(ref.size));
    if (!opened->read_exact_at(ref.offset, buffer)) continue;
    if (sha256(buffer) != *digest) continue;
    (void)store_reused_local_chunk(store, *index, buffer);
  }
}

void scan_release_files(ChunkStore& store, const platform::InstallRoot& root) {
  Bytes buffer;
  for (const ManifestFile& file : store.index().manifest.files) {
    if (all_present(store)) return;
    reuse_file_in_place(store, root, file, buffer);
  }
}

// Raw sizes of the chunks absent now. A cut chunk of another length cannot be one of
// them, so it is not hashed at all (presence only grows, so the set stays a superset).
std::unordered_set<std::uint64_t> missing_raw_sizes(const ChunkStore& store) {
  std::unordered_set<std::uint64_t> sizes;
  for (const std::uint64_t k : store.missing_indices()) sizes.insert(store.index().unique_chunks[k].raw_size);
  return sizes;
}

// Looks a cut chunk up by digest and stores it when it is an absent release chunk.
void reuse_cut_chunk(ChunkStore& store, std::span<const std::uint8_t> chunk) {
  const auto index = store.index().index_of(sha256(chunk));
  if (!index || store.is_present(*index)) return;
  if (chunk.size() != store.index().unique_chunks[*index].raw_size) return;
  (void)store_reused_local_chunk(store, *index, chunk);
}

// Hashes and looks up cut chunks on its own thread while the caller reads and cuts
// the next ones, so the content search runs at about the speed of the slower of the
// two instead of their sum. Each chunk is copied into a ring of its own (the stream
// keeps a chunk's bytes only until it cuts the next), which lets the caller run up to
// kRingBytes ahead. When the ring is full the caller hashes the chunk itself instead
// of waiting: it never sleeps on the hasher, so a machine whose processors are all
// busy (where a woken thread may wait long for one) costs no more than hashing on one
// thread, and an idle one hashes on both. Every chunk handed over is dealt with, also
// when the hasher is destroyed (the destructor waits for it). Used by one cutting
// thread; lookups and stores run on both threads (the store is thread-safe).
class ChunkHasher {
 public:
  explicit ChunkHasher(ChunkStore& store)
      : store_(store),
        // Not value-initialised: a small search touches only the pages it uses.
        ring_(new std::uint8_t[kRingBytes]) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: hand_over then hashes on the caller's thread.
    }
  }

  ~ChunkHasher() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;

  // Queues a copy of `chunk` (at most FASTCDC_MAX_SIZE bytes) when the ring has room;
  // deals with it on the calling thread otherwise.
  void hand_over(std::span<const std::uint8_t> chunk) {
    // A chunk never wraps: it starts over at the front when the tail is too short,
    // and the skipped tail counts as used until the chunk is done.
    const std::size_t skip = write_at_ + chunk.size() > kRingBytes ? kRingBytes - write_at_ : 0;
    const Slot slot{(write_at_ + skip) % kRingBytes, chunk.size(), skip + chunk.size()};
    if (!reserve(slot.footprint)) return reuse_cut_chunk(store_, chunk);
    std::memcpy(ring_.get() + slot.offset, chunk.data(), chunk.size());
    write_at_ = slot.offset + slot.size;
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(slot);
    }
    work_.notify_one();
  }

 private:
  static constexpr std::size_t kRingBytes = 4 * FASTCDC_MAX_SIZE;

  // A queued chunk's bytes in the ring, and the ring bytes it holds until done.
  struct Slot {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t footprint = 0;
  };

  // Takes `footprint` ring bytes when they are free (and the hasher thread runs).
  bool reserve(std::size_t footprint) {
    if (!thread_.joinable()) return false;
    const std::lock_guard lock(mutex_);
    if (used_ + footprint > kRingBytes) return false;
    used_ += footprint;
    return true;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      const Slot slot = queue_.front();
      queue_.pop_front();
      lock.unlock();
      reuse_cut_chunk(store_, std::span<const std::uint8_t>(ring_.get() + slot.offset, slot.size));
      lock.lock();
      used_ -= slot.footprint;
    }
  }

  ChunkStore& store_;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::size_t write_at_ = 0;  // the cutting thread's own
  std::mutex mutex_;
  std::condition_variable work_;  // a chunk queued or closed_ set
  std::deque<Slot> queue_;
  std::size_t used_ = 0;
  bool closed_ = false;
  std::thread thread_;  // last: started once everything it uses exists (or none)
};

// Phase C for one candidate file: cut it and hand every chunk of a wanted length over
// to be looked up by digest.
void search_file_by_content(const platform::InstallRoot& root, const fs::path& rel, ChunkStream& stream,
                            ChunkHasher& hasher, const std::unordered_set<std::uint64_t>& wanted_sizes) {
  auto opened = open_read_in(root, rel);
  if (!opened) return;
  stream.restart([&file = *opened](std::span<std::uint8_t> buf) { return file.read_some(buf); });
  for (;;) {
    auto next = stream.next_chunk();
    if (!next || !*next) return;  // a read error ends this file silently
    if (wanted_sizes.contains((*next)->size())) hasher.hand_over(**next);
  }
}

bool excluded_name(const std::string& name) {
  return name == ".hv_chunks" || name.ends_with(".part") || name.find(".tmp.") != std::string::npos ||
         name == "launcher_config.json";
}

// Lists the folder `rel` of `root` depth first. Folders are entered through the root
// (never through a link); the excluded folder is given relative to the root. Bounded
// in depth, so that a tree nested without end cannot exhaust the stack.
constexpr int kMaxScanDepth = 256;

void scan_dir_into(const platform::InstallRoot& root, const fs::path& rel, const fs::path& excluded_rel, int depth,
                   std::vector<fs::path>& out) {
  if (depth > kMaxScanDepth) return;
  auto entries = root.list_dir(rel);
  if (!entries) return;
  for (const platform::DirEntry& entry : *entries) {
    const fs::path child = rel / entry.name;
    if (child == excluded_rel || excluded_name(path_text(fs::path(entry.name)))) continue;
    if (entry.kind == platform::EntryKind::Directory) {
      scan_dir_into(root, child, excluded_rel, depth + 1, out);
    } else if (entry.kind == platform::EntryKind::Regular) {
      if (const auto size = regular_length(root, child); size && *size != 0) out.push_back(child);
    }
  }
}

// Candidate files relative to the install directory.
std::vector<fs::path> scan_candidates(const platform::InstallRoot& root, const fs::path& excluded) {
  const fs::path excluded_rel = excluded.lexically_normal().lexically_relative(root.path().lexically_normal());
  std::vector<fs::path> out;
  scan_dir_into(root, fs::path(), excluded_rel, 0, out);
  return out;
}

void search_install_dir(ChunkStore& store, const platform::InstallRoot& root) {
  const std::vector<fs::path> candidates = scan_candidates(root, store.root());
  const std::unordered_set<std::uint64_t> wanted_sizes = missing_raw_sizes(store);
  ChunkStream stream([](std::span<std::uint8_t>) -> Result<std::size_t> { return 0; });
  ChunkHasher hasher(store);
  for (const fs::path& rel : candidates) {
    if (all_present(store)) return;
    search_file_by_content(root, rel, stream, hasher, wanted_sizes);
  }
}

}  // namespace

std::vector<fs::path> scan_install_dir(const fs::path& dir, const fs::path& excluded) {
  auto root = open_root(dir);
  if (!root) return {};
  std::vector<fs::path> out = scan_candidates(*root, excluded);
  for (fs::path& p : out) p = dir / p;
  return out;
}

std::uint64_t delta_scan(ChunkStorePtr store) {
  // Nothing can be found without the directories; the download then fetches it all.
  if (auto cache = store->open_cache_root()) scan_cached_chunks(*store, *cache);
  auto root = store->open_install_root();
  if (!root) return store->reused_local();
  if (!all_present(*store)) scan_release_files(*store, *root);
  if (!all_present(*store)) search_install_dir(*store, *root);
  return store->reused_local();
}

}  // namespace orv
