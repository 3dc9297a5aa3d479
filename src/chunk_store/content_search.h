// The reuse scan's search of the install by content: candidate files are cut with the
// content-defined chunker and every cut chunk of a wanted length is looked up by its
// SHA-256 (a chunk is stored only when its digest is a release chunk's, so whatever is
// cut, nothing unverified is ever reused).
//
// A file is searched in ranges of kSearchRangeBytes, each on whichever thread is free,
// so that one long file keeps every processor busy. The chunker's cuts depend only on
// the bytes from the chunk's start, so a range cut from its own first byte soon falls
// into step with the cuts made from the file's start; each range therefore continues
// past its end, following its chain of cuts until that chain meets the chain of the
// range it has reached. Together the ranges of a file hand over every chunk that
// cutting the whole file from its start would, plus the few chunks a range cuts before
// it falls into step.
//
// A cut looks only at the bytes from FASTCDC_MIN_SIZE into the chunk on, and a chunk of
// a length no absent chunk has cannot be one of them: so only those bytes are read, a
// piece at a time, and a chunk is read whole only when its length is wanted. Most of a
// file is never copied out of the system's cache; the system is asked to read each
// range ahead, so that a file on a spinning disk is still read in order.
//
// Memory is bounded whatever the install holds: each thread reads through one buffer
// of FASTCDC_MAX_SIZE bytes, and at most kMaxSearchThreads threads search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "chunk_store/chunk_store.h"
#include "core/error.h"
#include "fastcdc/fastcdc.h"
#include "platform/install_root.h"

namespace orv {

inline constexpr std::uint64_t kSearchRangeBytes = std::uint64_t{32} << 20;
inline constexpr std::size_t kMaxSearchThreads = 8;

// Reads exactly buffer.size() bytes at `offset` of a source.
using ReadAt = std::function<Status(std::uint64_t offset, std::span<std::uint8_t> buffer)>;
// Whether a chunk of this length is worth reading whole.
using WantedLength = std::function<bool(std::size_t length)>;
// Receives each wanted chunk: its offset in the source and its bytes (valid during the
// call).
using ChunkSink = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> chunk)>;

// One thread's buffer for cutting: FASTCDC_MAX_SIZE bytes, allocated on first use and
// touched only as far as it is read into.
class CutWindow {
 public:
  // The length of the chunk cut at `pos` of a source of `length` bytes (pos < length),
  // reading only the bytes the cut looks at; its bytes from FASTCDC_MIN_SIZE on, as far
  // as they were read, stay in the buffer. None on a read error.
  [[nodiscard]] std::optional<std::size_t> cut_at(const ReadAt& read, std::uint64_t length, std::uint64_t pos);
  // The bytes of the chunk of `size` bytes that the last cut_at found at `pos`. None on
  // a read error.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> chunk(const ReadAt& read, std::uint64_t pos,
                                                                   std::size_t size);

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t tail_read_ = 0;  // bytes of the last cut's tail in the buffer
};

// Cuts the `range`-th range of `range_bytes` bytes of a source of `length` bytes and
// hands the wanted chunks over to `sink` in order: those cut from the range's first
// byte that start inside the range, then, past its end, the chain that continues them
// until it meets a cut of the chain begun at the start of the range it has reached
// (from there that range hands the chunks over), or the source ends. False on a read
// error (the range then ends early).
bool cut_source_range(const ReadAt& read, std::uint64_t length, std::uint64_t range_bytes, std::uint64_t range,
                      CutWindow& window, const WantedLength& wanted, const ChunkSink& sink);

// A candidate file of the search, relative to the install directory, with the length it
// had when it was listed.
struct SearchCandidate {
  std::filesystem::path rel;
  std::uint64_t length = 0;
};

// Searches `candidates` beneath `root` range by range on up to kMaxSearchThreads threads
// (the caller's among them) and stores every absent release chunk found whose raw size
// is in `wanted_sizes`. Stops taking ranges once every chunk is present. An unreadable
// file, or one that changed while it was read, only ends its own range early.
void search_by_content(ChunkStore& store, const platform::InstallRoot& root,
                       const std::vector<SearchCandidate>& candidates,
                       const std::unordered_set<std::uint64_t>& wanted_sizes);

}  // namespace orv
