#include "chunk_store/content_search.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "chunk_store/file_io.h"
#include "chunk_store/worker_group.h"
#include "core/sha256.h"

namespace orv {

namespace {

// The first piece of a chunk's tail read for its cut: a cut of random data lies about
// 32 KiB past FASTCDC_MIN_SIZE on average. Each further piece doubles what is read.
constexpr std::size_t kFirstTailBytes = 64 * 1024;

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

std::optional<std::size_t> CutWindow::cut_at(const ReadAt& read, std::uint64_t length, std::uint64_t pos) {
  tail_read_ = 0;
  if (pos >= length) return std::nullopt;
  const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(FASTCDC_MAX_SIZE, length - pos));
  if (available <= FASTCDC_MIN_SIZE) return available;  // one chunk, whatever it holds
  if (!storage_) storage_.reset(new std::uint8_t[FASTCDC_MAX_SIZE]);  // only read into
  std::uint8_t* const tail = storage_.get() + FASTCDC_MIN_SIZE;
  const std::size_t tail_max = available - FASTCDC_MIN_SIZE;
  for (std::size_t look = std::min(kFirstTailBytes, tail_max);; look = std::min(2 * look, tail_max)) {
    const std::span<std::uint8_t> more(tail + tail_read_, look - tail_read_);
    if (!read(pos + FASTCDC_MIN_SIZE + tail_read_, more)) return std::nullopt;
    tail_read_ = look;
    const std::size_t cut = fastcdc_cut_tail(std::span<const std::uint8_t>(tail, look));
    if (cut < FASTCDC_MIN_SIZE + look || look == tail_max) return cut;
  }
}

std::optional<std::span<const std::uint8_t>> CutWindow::chunk(const ReadAt& read, std::uint64_t pos,
                                                              std::size_t size) {
  if (size > FASTCDC_MAX_SIZE) return std::nullopt;
  if (!storage_) storage_.reset(new std::uint8_t[FASTCDC_MAX_SIZE]);
  // The tail read for the cut is in place behind the head.
  const std::size_t held_to = tail_read_ == 0 ? 0 : FASTCDC_MIN_SIZE + tail_read_;
  const std::size_t head = std::min(size, FASTCDC_MIN_SIZE);
  if (!read(pos, std::span<std::uint8_t>(storage_.get(), head))) return std::nullopt;
  if (size > std::max(head, held_to)) {
    const std::size_t from = std::max(head, held_to);
    if (!read(pos + from, std::span<std::uint8_t>(storage_.get() + from, size - from))) return std::nullopt;
  }
  return std::span<const std::uint8_t>(storage_.get(), size);
}

bool cut_source_range(const ReadAt& read, std::uint64_t length, std::uint64_t range_bytes, std::uint64_t range,
                      CutWindow& window, const WantedLength& wanted, const ChunkSink& sink) {
  if (length == 0 || range_bytes == 0 || range > (length - 1) / range_bytes) return true;
  const std::uint64_t start = range * range_bytes;
  const std::uint64_t end = length - start > range_bytes ? start + range_bytes : length;
  // Cuts at `pos` and hands the chunk over when wanted; none on a read error.
  const auto take = [&](std::uint64_t pos) -> std::optional<std::size_t> {
    const std::optional<std::size_t> size = window.cut_at(read, length, pos);
    if (!size || !wanted(*size)) return size;
    const std::optional<std::span<const std::uint8_t>> bytes = window.chunk(read, pos, *size);
    if (!bytes) return std::nullopt;
    sink(pos, *bytes);
    return size;
  };
  std::uint64_t pos = start;
  while (pos < end) {
    const std::optional<std::size_t> size = take(pos);
    if (!size) return false;
    pos += *size;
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
      const std::optional<std::size_t> size = window.cut_at(read, length, other);
      if (!size) return false;
      other += *size;
    }
    if (other == pos) return true;
    const std::optional<std::size_t> size = take(pos);
    if (!size) return false;
    pos += *size;
  }
  return true;
}

void search_by_content(ChunkStore& store, const platform::InstallRoot& root,
                       const std::vector<SearchCandidate>& candidates,
                       const std::unordered_set<std::uint64_t>& wanted_sizes) {
  RangeCursor cursor(candidates);
  // A chunk of another length than every absent one cannot be one of them.
  const WantedLength wanted = [&](std::size_t size) { return wanted_sizes.contains(size); };
  const ChunkSink sink = [&](std::uint64_t, std::span<const std::uint8_t> chunk) { reuse_cut_chunk(store, chunk); };
  const auto search_some = [&] {
    CutWindow window;
    while (!all_present(store)) {
      const std::optional<std::pair<std::size_t, std::uint64_t>> next = cursor.next();
      if (!next) return;
      const SearchCandidate& candidate = candidates[next->first];
      Result<File> file = open_read_in(root, candidate.rel);
      if (!file) continue;
      // The range and the little its chain runs past it, read ahead by the system in
      // order while the cuts pick out their few bytes.
      const std::uint64_t start = next->second * kSearchRangeBytes;
      file->start_reading(start, std::min(candidate.length - start, kSearchRangeBytes + FASTCDC_MAX_SIZE));
      const ReadAt read = [&file](std::uint64_t offset, std::span<std::uint8_t> buffer) {
        return file->read_exact_at(offset, buffer);
      };
      // A read error (the file shrank, or cannot be read) ends only this range.
      (void)cut_source_range(read, candidate.length, kSearchRangeBytes, next->second, window, wanted, sink);
    }
  };
  WorkerGroup helpers(search_threads(candidates) - 1, search_some);
  search_some();
  helpers.join();
  helpers.rethrow();
}

}  // namespace orv
