// Content-defined chunking (FastCDC) with a SHA-256-derived gear table.
//
// The constants, the gear table and the stream rules are part of the release format:
// every publisher and every launcher must cut identically, so none of them is tuned
// at run time. `fastcdc_cut` is pure and thread-safe; a ChunkStream belongs to one
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace orv {

inline constexpr std::size_t FASTCDC_MIN_SIZE = 0x80000;
inline constexpr std::size_t FASTCDC_AVG_SIZE = 0x200000;
inline constexpr std::size_t FASTCDC_MAX_SIZE = 0x400000;
inline constexpr std::uint64_t FASTCDC_MASK_S = 0x0003590703530000ULL;
inline constexpr std::uint64_t FASTCDC_MASK_L = 0x0000D90303530000ULL;

// ChunkStream buffering: the stream reads `kChunkStreamReadPiece` bytes at a time while
// it holds fewer than `kChunkStreamRefillThreshold`, so every cut before the end of the
// source sees at least a full 8 MiB window; it never holds more than
// `kChunkStreamBufferCapacity` bytes.
inline constexpr std::size_t kChunkStreamReadPiece = 0x40000;
inline constexpr std::size_t kChunkStreamRefillThreshold = 0x800000;
inline constexpr std::size_t kChunkStreamBufferCapacity = kChunkStreamRefillThreshold + kChunkStreamReadPiece;

// The process-wide gear table, built once on first use (thread-safe: concurrent first
// callers wait for the one initialisation). Entry i is the first 8 bytes, big-endian,
// of SHA-256("HV_FASTCDC_V1:" + decimal i).
[[nodiscard]] const std::array<std::uint64_t, 256>& init_gear_table();

// Length of the next chunk of `window` (the bytes from the start of the chunk):
// between 1 and FASTCDC_MAX_SIZE, 0 only for an empty window. A window of at most
// FASTCDC_MIN_SIZE bytes is one chunk; otherwise the rolling hash starts from 0 at
// offset FASTCDC_MIN_SIZE, tests FASTCDC_MASK_S below FASTCDC_AVG_SIZE and
// FASTCDC_MASK_L from there on, and the chunk ends after the first matching byte
// (or at FASTCDC_MAX_SIZE / the end of the window).
[[nodiscard]] std::size_t fastcdc_cut(std::span<const std::uint8_t> window);
// fastcdc_cut of a window longer than FASTCDC_MIN_SIZE from its bytes at
// FASTCDC_MIN_SIZE and after alone (`tail`; the bytes before are never looked at), so
// that a cut can be found without reading them. When `tail` is only the first part of
// what the window holds from there, a result below FASTCDC_MIN_SIZE + tail.size() is
// the cut of the whole window; a result equal to it says only that no cut lies before.
[[nodiscard]] std::size_t fastcdc_cut_tail(std::span<const std::uint8_t> tail);

// Cuts a byte source into successive chunks: contiguous, in order, covering the source
// exactly. Before the end of the source every cut is decided over a window of at
// least kChunkStreamRefillThreshold bytes, so the cuts depend only on the content.
// Not thread-safe: one stream per thread and source.
class ChunkStream {
 public:
  // Reads up to buffer.size() bytes; returns the count (0 at the end) or an error.
  using Reader = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;

  explicit ChunkStream(Reader reader);

  // Starts over on a new source, forgetting everything of the previous one but keeping
  // the buffer's memory (cutting many files then allocates once).
  void restart(Reader reader);

  // The next chunk's bytes (valid until the next call), none at the end of the
  // stream, or the source's read error (the stream should not be used after it).
  [[nodiscard]] Result<std::optional<std::span<const std::uint8_t>>> next_chunk();

 private:
  // The held bytes are storage_[begin_, end_). Handing out a chunk only advances begin_;
  // the held bytes move to the front only when the next read piece would not fit, so
  // each byte is moved about once instead of once per chunk handed out before it.
  static constexpr std::size_t kStorageBytes = 2 * kChunkStreamBufferCapacity;

  // Reads one piece straight into the storage behind the held bytes.
  Result<std::size_t> read_piece();

  Reader reader_;
  std::unique_ptr<std::uint8_t[]> storage_;  // kStorageBytes, allocated once
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t consumed_ = 0;  // length of the chunk handed out last, still at begin_
  bool at_end_ = false;
};

}  // namespace orv
