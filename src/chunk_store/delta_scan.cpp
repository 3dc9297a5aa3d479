#include "chunk_store/delta_scan.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "chunk_store/content_search.h"
#include "chunk_store/early_digests.h"
#include "chunk_store/file_build.h"
#include "chunk_store/file_io.h"
#include "chunk_store/intact_file.h"
#include "chunk_store/worker_group.h"
#include "core/sha256.h"
#include "manifest/validation.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

// Read size of the intact-file test: a piece stays in the processor's cache between its
// read and its hashing.
constexpr std::size_t kJudgeBufferBytes = 256 * 1024;

bool all_present(const ChunkStore& store) { return store.present_count() >= store.chunk_count(); }

// The length of `rel` when it is a regular file reached without following a link.
std::optional<std::uint64_t> regular_length(const platform::InstallRoot& root, const fs::path& rel) {
  auto st = root.stat(rel);
  if (!st || st->kind != platform::EntryKind::Regular) return std::nullopt;
  return st->size;
}

// Judges every release file against the install on every processor (each file's
// digest covers every chunk it holds) and keeps each settled verdict in the store for
// the assembly. Largest files first, so that no thread is left with a large one at the
// end. Returns, per file of the manifest, whether it was found intact.
std::vector<std::uint8_t> judge_release_files(ChunkStore& store, const platform::InstallRoot& root,
                                              EarlyDigests* early) {
  // A verdict is kept for the assembly only when the file had settled before the scan;
  // a file changed more recently is hashed again by the assembly.
  const std::int64_t settled_before_ns = settled_before_now(root.time_step());
  const std::vector<ManifestFile>& files = store.index().manifest.files;
  if (early != nullptr) early->stop_reading();
  std::vector<std::size_t> order(files.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
  std::vector<std::uint8_t> intact(files.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto judge_some = [&] {
    // Left uninitialised: only read into.
    const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[kJudgeBufferBytes]);
    const std::span<std::uint8_t> buffer(storage.get(), kJudgeBufferBytes);
    for (std::size_t n = next++; n < order.size(); n = next++) {
      const std::size_t k = order[n];
      const ManifestFile& file = files[k];
      const auto rel = sanitize_manifest_path(file.path);
      const auto expected = file.sha256.digest();
      if (!rel || !expected) continue;
      std::optional<FileVerdict> verdict;
      if (early != nullptr) {
        if (const std::optional<FileDigest> earlier = early->take(*rel)) {
          verdict = judge_by_earlier_digest(root, *rel, file.size, *expected, *earlier);
        }
      }
      if (!verdict) verdict = judge_installed_file(root, *rel, file.size, *expected, buffer);
      if (!verdict) continue;
      if (settled(verdict->stamp, settled_before_ns)) store.note_file_verdict(k, *verdict);
      intact[k] = verdict->intact ? 1 : 0;  // each k is written by one thread only
    }
  };
  WorkerGroup helpers(store_threads_for(order.size()) - 1, judge_some);
  judge_some();
  helpers.join();
  helpers.rethrow();
  return intact;
}

// Per chunk: whether every release file that holds it was found intact. Such a chunk's
// bytes are proven by those files; a chunk that some other file needs is checked in
// its cache file as always, since the assembly will build from it.
std::vector<std::uint8_t> chunks_held_only_by_intact_files(const ChunkStore& store,
                                                           const std::vector<std::uint8_t>& intact) {
  constexpr std::uint8_t kInIntact = 1;
  constexpr std::uint8_t kInOther = 2;
  std::vector<std::uint8_t> where(store.chunk_count(), 0);
  const std::vector<ManifestFile>& files = store.index().manifest.files;
  for (std::size_t k = 0; k < files.size(); ++k) {
    for (const ManifestChunk& ref : files[k].chunks) {
      const auto digest = ref.hash.digest();
      const auto index = digest ? store.index().index_of(*digest) : std::nullopt;
      if (index) where[*index] |= intact[k] != 0 ? kInIntact : kInOther;
    }
  }
  for (std::uint8_t& w : where) w = w == kInIntact ? 1 : 0;
  return where;
}

// No regular file at a chunk's cache path.
constexpr std::uint64_t kNoCacheFile = UINT64_MAX;

// Whether `name` is a cache file's temporary name: "<64 hex>.zst.tmp.<16 hex>". Such a
// file is what a store killed between its write and its rename leaves behind.
bool is_cache_temporary(std::string_view name) {
  constexpr std::string_view kMiddle = ".zst.tmp.";
  const auto all_hex = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
  };
  return name.size() == 64 + kMiddle.size() + 16 && name.substr(64, kMiddle.size()) == kMiddle &&
         all_hex(name.substr(0, 64)) && all_hex(name.substr(64 + kMiddle.size()));
}

// Lists the cache's two-character folders once each, with their files' lengths, and
// returns per unique chunk the length of the regular file at its cache path
// (kNoCacheFile when there is none). On the way it removes the temporary files killed
// stores left there (nothing else there is touched): no store of this sync has begun
// yet, and nothing would ever remove them otherwise. One thread: it runs beside the
// judging of the install, which keeps every processor busy far longer.
std::vector<std::uint64_t> list_cache_files(const ChunkStore& store, const platform::InstallRoot& cache) {
  const std::vector<UniqueChunk>& chunks = store.index().unique_chunks;
  std::vector<std::uint64_t> lengths(chunks.size(), kNoCacheFile);
  const fs::path& prefix = store.cache_prefix();
  auto listed = cache.list_dir(prefix);
  if (!listed) return lengths;
  std::vector<std::string> folders;
  for (platform::DirEntry& folder : *listed) {
    if (folder.kind == platform::EntryKind::Directory && folder.name.size() == 2) {
      folders.push_back(std::move(folder.name));
    }
  }
  constexpr std::string_view kSuffix = ".zst";
  for (const std::string& folder : folders) {
    const fs::path rel = prefix / folder;
    auto entries = cache.list_dir(rel, true);
    if (!entries) continue;
    for (const platform::DirEntry& entry : *entries) {
      if (entry.kind != platform::EntryKind::Regular) continue;
      if (is_cache_temporary(entry.name)) {
        remove_quietly_in(cache, rel / entry.name);
        continue;
      }
      const std::string_view name = entry.name;
      if (name.size() != 64 + kSuffix.size() || name.substr(64) != kSuffix || name.substr(0, 2) != folder) {
        continue;
      }
      // Only the lowercase name a chunk is stored under counts.
      const auto digest = parse_hex_digest32(name.substr(0, 64));
      const auto found = digest ? store.index().index_of(*digest) : std::nullopt;
      if (found && to_hex(*digest) == name.substr(0, 64)) lengths[static_cast<std::size_t>(*found)] = entry.size;
    }
  }
  return lengths;
}

// What phase A makes of one chunk's cache file.
enum class CacheVerdict : std::uint8_t { Absent, Valid, AcceptedUnchecked };

// Phase A for one chunk: accept its valid cache file, delete one that fails. A file
// longer than any valid frame of its chunk is not read at all: it can only be wrong.
// A chunk held only by intact files is accepted without decoding its cache file (its
// bytes are proven, and that file is checked before it is ever sent); the file must
// still be a regular file of a length a frame of the chunk can have.
CacheVerdict check_cached_chunk(const ChunkStore& store, const platform::InstallRoot& cache, const UniqueChunk& chunk,
                                bool proven, std::uint64_t length, CacheReadBuffers& buffers) {
  if (length == kNoCacheFile || store.is_present(chunk.index)) return CacheVerdict::Absent;
  const std::uint64_t cap = max_cached_chunk_bytes(chunk);
  if (proven && length != 0 && length <= cap) return CacheVerdict::AcceptedUnchecked;
  const fs::path rel = store.chunk_rel(chunk.hash_hex());
  if (length <= cap) {
    const auto raw = decode_cached_chunk(store, cache, chunk, buffers);
    if (raw && sha256(*raw) == chunk.digest) return CacheVerdict::Valid;
  }
  // Unreadable, oversized, corrupt, truncated or another chunk's frame: never trusted
  // again.
  remove_quietly_in(cache, rel);
  return CacheVerdict::Absent;
}

// Phase A: accept valid cache files of absent chunks, delete the ones that fail. The
// chunks are independent of each other (each has its own file), so they are checked on
// every processor, the caller's thread taking part; the accepted ones are marked present
// together at the end (one lock instead of one per chunk, which the threads would fight
// over).
void scan_cached_chunks(ChunkStore& store, const platform::InstallRoot& cache, const std::vector<std::uint8_t>& proven,
                        const std::vector<std::uint64_t>& lengths) {
  const std::vector<UniqueChunk>& chunks = store.index().unique_chunks;
  std::vector<CacheVerdict> verdicts(chunks.size(), CacheVerdict::Absent);
  const auto is_proven = [&](std::size_t k) { return k < proven.size() && proven[k] != 0; };
  std::atomic<std::size_t> next{0};
  const auto check_some = [&] {
    CacheReadBuffers buffers;  // this thread's, from chunk to chunk
    for (std::size_t k = next++; k < chunks.size(); k = next++) {
      verdicts[k] = check_cached_chunk(store, cache, chunks[k], is_proven(k), lengths[k], buffers);
    }
  };
  // Only a chunk not proven by intact files may need its cache file read: a pass with
  // none such (the re-sync of an intact install) runs on this thread alone, quicker
  // than starting threads for it.
  std::size_t unproven = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (lengths[k] != kNoCacheFile && !is_proven(k)) ++unproven;
  }
  const std::size_t threads = store_threads_for(unproven);
  WorkerGroup helpers(threads - 1, check_some);
  check_some();
  helpers.join();
  helpers.rethrow();
  std::vector<std::uint64_t> valid;
  std::vector<std::uint64_t> unchecked;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (verdicts[k] == CacheVerdict::Valid) valid.push_back(chunks[k].index);
    if (verdicts[k] == CacheVerdict::AcceptedUnchecked) unchecked.push_back(chunks[k].index);
  }
  store.mark_reused(valid, unchecked);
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
    auto digest = ref.hash.digest();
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

// Phase B over every release file, on every processor: the files are independent
// (a chunk two files hold is stored once, by whichever thread gets it first).
void scan_release_files(ChunkStore& store, const platform::InstallRoot& root) {
  const std::vector<ManifestFile>& files = store.index().manifest.files;
  std::atomic<std::size_t> next{0};
  const auto scan_some = [&] {
    Bytes buffer;
    for (std::size_t k = next++; k < files.size() && !all_present(store); k = next++) {
      reuse_file_in_place(store, root, files[k], buffer);
    }
  };
  WorkerGroup helpers(store_threads_for(files.size()) - 1, scan_some);
  scan_some();
  helpers.join();
  helpers.rethrow();
}

// Raw sizes of the chunks absent now. A cut chunk of another length cannot be one of
// them, so it is not hashed at all (presence only grows, so the set stays a superset).
std::unordered_set<std::uint64_t> missing_raw_sizes(const ChunkStore& store) {
  std::unordered_set<std::uint64_t> sizes;
  for (const std::uint64_t k : store.missing_indices()) sizes.insert(store.index().unique_chunks[k].raw_size);
  return sizes;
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
                   std::vector<SearchCandidate>& out) {
  if (depth > kMaxScanDepth) return;
  auto entries = root.list_dir(rel);
  if (!entries) return;
  for (const platform::DirEntry& entry : *entries) {
    const fs::path child = rel / platform::path_from_utf8(entry.name);
    if (child == excluded_rel || excluded_name(entry.name)) continue;
    if (entry.kind == platform::EntryKind::Directory) {
      scan_dir_into(root, child, excluded_rel, depth + 1, out);
    } else if (entry.kind == platform::EntryKind::Regular) {
      if (const auto size = regular_length(root, child); size && *size != 0) out.push_back({child, *size});
    }
  }
}

// Candidate files relative to the install directory, with their lengths.
std::vector<SearchCandidate> scan_candidates(const platform::InstallRoot& root, const fs::path& excluded) {
  const fs::path excluded_rel = excluded.lexically_normal().lexically_relative(root.path().lexically_normal());
  std::vector<SearchCandidate> out;
  scan_dir_into(root, fs::path(), excluded_rel, 0, out);
  return out;
}

// The install paths of the release files found intact. Such a file holds the bytes of
// its release file, which are the release's chunks of that file, cut as the release was
// cut; phase B has made them present already, so cutting it again finds nothing new (on
// an update, where every other file is intact, that would read the whole install once
// more for the few files that changed).
std::unordered_set<fs::path::string_type> intact_release_paths(const ChunkStore& store,
                                                               const std::vector<std::uint8_t>& intact) {
  std::unordered_set<fs::path::string_type> paths;
  const std::vector<ManifestFile>& files = store.index().manifest.files;
  for (std::size_t k = 0; k < files.size() && k < intact.size(); ++k) {
    if (intact[k] == 0) continue;
    if (auto rel = sanitize_manifest_path(files[k].path)) paths.insert(rel->make_preferred().native());
  }
  return paths;
}

void search_install_dir(ChunkStore& store, const platform::InstallRoot& root,
                        const std::vector<std::uint8_t>& intact) {
  const std::unordered_set<fs::path::string_type> skipped = intact_release_paths(store, intact);
  std::vector<SearchCandidate> candidates = scan_candidates(root, store.root());
  std::erase_if(candidates, [&](const SearchCandidate& c) {
    return skipped.contains(fs::path(c.rel).make_preferred().native());
  });
  search_by_content(store, root, candidates, missing_raw_sizes(store));
}

}  // namespace

std::vector<fs::path> scan_install_dir(const fs::path& dir, const fs::path& excluded) {
  auto root = open_root(dir);
  if (!root) return {};
  std::vector<fs::path> out;
  for (const SearchCandidate& c : scan_candidates(*root, excluded)) out.push_back(dir / c.rel);
  return out;
}

std::uint64_t delta_scan(ChunkStorePtr store, const std::shared_ptr<EarlyDigests>& early) {
  // Nothing can be found without the directories; the download then fetches it all.
  auto root = store->open_install_root();
  auto cache = store->open_cache_root();
  std::vector<std::uint8_t> intact;  // per release file: found intact
  std::vector<std::uint8_t> proven;
  std::vector<std::uint64_t> cached_lengths;
  {
    // The cache's listing needs nothing from the judging of the install files, so one
    // more thread lists it meanwhile.
    std::optional<WorkerGroup> lister;
    if (cache) lister.emplace(1, [&] { cached_lengths = list_cache_files(*store, *cache); });
    if (root) {
      intact = judge_release_files(*store, *root, early.get());
      proven = chunks_held_only_by_intact_files(*store, intact);
    }
    if (lister) {
      lister->join();
      lister->rethrow();
      if (lister->started() == 0) cached_lengths = list_cache_files(*store, *cache);
    }
  }
  if (cache) scan_cached_chunks(*store, *cache, proven, cached_lengths);
  if (!root) return store->reused_local();
  if (!all_present(*store)) scan_release_files(*store, *root);
  if (!all_present(*store)) search_install_dir(*store, *root, intact);
  return store->reused_local();
}

}  // namespace orv
