#include "chunk_store/content_search.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "chunk_store/file_io.h"
#include "chunk_store/worker_group.h"
#include "core/sha256.h"

namespace orv {

namespace {

// Reads ahead in pieces of this size, so that a cut does not cost a read of its own.
constexpr std::size_t kReadPiece = std::size_t{2} << 20;

// The chunk a cut at `pos` makes; none on a read error.
std::optional<std::span<const std::uint8_t>> chunk_at(CutWindow& window, std::uint64_t pos) {
  const std::optional<std::span<const std::uint8_t>> bytes = window.at(pos);
  if (!bytes) return std::nullopt;
  return bytes->first(fastcdc_cut(*bytes));
}

bool all_present(const ChunkStore& store) { return store.present_count() >= store.chunk_count(); }

// Looks a cut chunk up by digest and stores it when it is an absent release chunk.
void reuse_cut_chunk(ChunkStore& store, std::span<const std::uint8_t> chunk) {
  const auto index = store.index().index_of(sha256(chunk));
  if (!index || store.is_present(*index)) return;
  if (chunk.size() != store.index().unique_chunks[*index].raw_size) return;
  (void)store_reused_local_chunk(store, *index, chunk);
}

std::uint64_t ranges_of(std::uint64_t length) {
  return length / kSearchRangeBytes + (length % kSearchRangeBytes != 0 ? 1 : 0);
}

// Hands out the ranges of the candidates, file after file, to the searching threads.
class RangeCursor {
 public:
  explicit RangeCursor(const std::vector<SearchCandidate>& candidates) : candidates_(candidates) {}

  // The next range (candidate index, range number); none once all were handed out.
  std::optional<std::pair<std::size_t, std::uint64_t>> next() {
    const std::lock_guard lock(mu_);
    while (file_ < candidates_.size()) {
      if (range_ < ranges_of(candidates_[file_].length)) return std::pair{file_, range_++};
      ++file_;
      range_ = 0;
    }
    return std::nullopt;
  }

 private:
  const std::vector<SearchCandidate>& candidates_;
  std::mutex mu_;
  std::size_t file_ = 0;
  std::uint64_t range_ = 0;
};

// Threads for the search: no more than its ranges (counted up to the cap).
std::size_t search_threads(const std::vector<SearchCandidate>& candidates) {
  std::uint64_t ranges = 0;
  for (const SearchCandidate& c : candidates) {
    ranges += ranges_of(c.length);
    if (ranges >= kMaxSearchThreads) break;
  }
  return std::min(store_threads_for(static_cast<std::size_t>(ranges)), kMaxSearchThreads);
}

}  // namespace

void CutWindow::reset(const ReadAt& read, std::uint64_t length) {
  read_ = &read;
  length_ = length;
  base_ = 0;
  held_ = 0;
}

std::optional<std::span<const std::uint8_t>> CutWindow::at(std::uint64_t pos) {
  if (read_ == nullptr || pos >= length_) return std::nullopt;
  const std::uint64_t want_end = pos + std::min<std::uint64_t>(FASTCDC_MAX_SIZE, length_ - pos);
  if (pos < base_ || pos > base_ + held_) held_ = 0;  // outside what is held: start over
  if (held_ == 0) base_ = pos;
  if (want_end > base_ + held_) {
    if (!storage_) storage_.reset(new std::uint8_t[kCutWindowBytes]);  // only read into
    if (want_end - base_ > kCutWindowBytes) {
      // No room behind the held bytes: let go of those before `pos`.
      const std::size_t drop = static_cast<std::size_t>(pos - base_);
      std::memmove(storage_.get(), storage_.get() + drop, held_ - drop);
      held_ -= drop;
      base_ = pos;
    }
    const std::uint64_t from = base_ + held_;
    const std::uint64_t to = std::min({length_, base_ + kCutWindowBytes, std::max(want_end, from + kReadPiece)});
    const Status got = (*read_)(from, std::span<std::uint8_t>(storage_.get() + held_, to - from));
    if (!got) {
      held_ = 0;
      return std::nullopt;
    }
    held_ = static_cast<std::size_t>(to - base_);
  }
  return std::span<const std::uint8_t>(storage_.get() + (pos - base_), want_end - pos);
}

bool cut_source_range(const ReadAt& read, std::uint64_t length, std::uint64_t range_bytes, std::uint64_t range,
                      CutWindow& window, const ChunkSink& sink) {
  if (length == 0 || range_bytes == 0 || range > (length - 1) / range_bytes) return true;
  const std::uint64_t start = range * range_bytes;
  const std::uint64_t end = length - start > range_bytes ? start + range_bytes : length;
  window.reset(read, length);
  std::uint64_t pos = start;
  while (pos < end) {
    const auto chunk = chunk_at(window, pos);
    if (!chunk) return false;
    sink(pos, *chunk);
    pos += chunk->size();
  }
  // Past the end: `other` follows the chain begun at the start of the range that holds
  // `pos`, cutting only (that range hands its chunks over itself), until the two meet.
  std::uint64_t reached = range;
  std::uint64_t other = start;
  while (pos < length) {
    const std::uint64_t holder = pos / range_bytes;
    if (holder != reached) {
      reached = holder;
      other = holder * range_bytes;
    }
    while (other < pos) {
      const auto chunk = chunk_at(window, other);
      if (!chunk) return false;
      other += chunk->size();
    }
    if (other == pos) return true;
    const auto chunk = chunk_at(window, pos);
    if (!chunk) return false;
    sink(pos, *chunk);
    pos += chunk->size();
  }
  return true;
}

void search_by_content(ChunkStore& store, const platform::InstallRoot& root,
                       const std::vector<SearchCandidate>& candidates,
                       const std::unordered_set<std::uint64_t>& wanted_sizes) {
  RangeCursor cursor(candidates);
  const ChunkSink sink = [&](std::uint64_t, std::span<const std::uint8_t> chunk) {
    // A chunk of another length than every absent one cannot be one of them.
    if (wanted_sizes.contains(chunk.size())) reuse_cut_chunk(store, chunk);
  };
  const auto search_some = [&] {
    CutWindow window;
    while (!all_present(store)) {
      const std::optional<std::pair<std::size_t, std::uint64_t>> next = cursor.next();
      if (!next) return;
      const SearchCandidate& candidate = candidates[next->first];
      Result<File> file = open_read_in(root, candidate.rel);
      if (!file) continue;
      const ReadAt read = [&file](std::uint64_t offset, std::span<std::uint8_t> buffer) {
        return file->read_exact_at(offset, buffer);
      };
      // A read error (the file shrank, or cannot be read) ends only this range.
      (void)cut_source_range(read, candidate.length, kSearchRangeBytes, next->second, window, sink);
    }
  };
  WorkerGroup helpers(search_threads(candidates) - 1, search_some);
  search_some();
  helpers.join();
  helpers.rethrow();
}

}  // namespace orv
