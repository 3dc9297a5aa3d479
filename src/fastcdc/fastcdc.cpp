/*
 * Cuts byte sources into content-defined chunks. A gear table is derived once from SHA-256. The
 * rolling-hash cut search never reads the first FASTCDC_MIN_SIZE bytes of a chunk.
 * ChunkStream::next_chunk drops the previously returned chunk, calls read_piece until it holds the
 * refill threshold or reaches the end, then cuts the held window with fastcdc_cut.
 */
#include "fastcdc/fastcdc.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/sha256.h"

namespace orv {

namespace {

std::array<std::uint64_t, 256> build_gear_table() {
  std::array<std::uint64_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Sha256Digest digest = sha256("HV_FASTCDC_V1:" + std::to_string(i));
    std::uint64_t value = 0;
    // Folds the digest's first 8 bytes big-endian, so digest[0] lands in the top byte.
    for (std::size_t b = 0; b < 8; ++b) value = (value << 8) | digest[b];
    table[i] = value;
  }
  return table;
}

}  // namespace

const std::array<std::uint64_t, 256>& init_gear_table() {
  // Function-local static: initialised exactly once, concurrent first callers wait.
  static const std::array<std::uint64_t, 256> gear = build_gear_table();
  return gear;
}

std::size_t fastcdc_cut(std::span<const std::uint8_t> window) {
  if (window.size() <= FASTCDC_MIN_SIZE) return window.size();
  return fastcdc_cut_tail(window.subspan(FASTCDC_MIN_SIZE));
}

std::size_t fastcdc_cut_tail(std::span<const std::uint8_t> tail) {
  // Positions count from the tail's start, that is from FASTCDC_MIN_SIZE in the window.
  const std::size_t n = tail.size();
  if (n == 0) return FASTCDC_MIN_SIZE;
  const std::uint64_t* gear = init_gear_table().data();
  const std::uint8_t* bytes = tail.data();
  // Both bounds are tail offsets. With the constants, normal is 0x180000 and max is 0x380000, so
  // the stricter mask covers window bytes below 0x200000 and the looser one covers bytes up to
  // 0x400000.
  const std::size_t normal = std::min(n, FASTCDC_AVG_SIZE - FASTCDC_MIN_SIZE);
  const std::size_t max = std::min(n, FASTCDC_MAX_SIZE - FASTCDC_MIN_SIZE);
  std::uint64_t hash = 0;
  std::size_t i = 0;
  for (; i < normal; ++i) {
    // Each step shifts by one, so a byte's gear value leaves the 64-bit hash after 64 more bytes;
    // the hash depends only on recent bytes.
    hash = (hash << 1) + gear[bytes[i]];
    if ((hash & FASTCDC_MASK_S) == 0) return FASTCDC_MIN_SIZE + i + 1;
  }
  for (; i < max; ++i) {
    hash = (hash << 1) + gear[bytes[i]];
    if ((hash & FASTCDC_MASK_L) == 0) return FASTCDC_MIN_SIZE + i + 1;
  }
  // With no mask match, the cut lands at FASTCDC_MAX_SIZE or at the window's end, whichever comes
  // first.
  return FASTCDC_MIN_SIZE + max;
}

ChunkStream::ChunkStream(Reader reader)
    : reader_(std::move(reader)),
      // Not value-initialised: pages a small source never reaches are never touched.
      storage_(new std::uint8_t[kStorageBytes]) {}

void ChunkStream::restart(Reader reader) {
  reader_ = std::move(reader);
  begin_ = end_ = consumed_ = 0;
  at_end_ = false;
}

Result<std::size_t> ChunkStream::read_piece() {
  // Storage is twice the buffer capacity, so after the move the held bytes plus one piece always
  // fit.
  if (end_ + kChunkStreamReadPiece > kStorageBytes) {
    std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  Result<std::size_t> got = reader_(std::span<std::uint8_t>(storage_.get() + end_, kChunkStreamReadPiece));
  if (got) {
    *got = std::min(*got, kChunkStreamReadPiece);
    end_ += *got;
  }
  return got;
}

Result<std::optional<std::span<const std::uint8_t>>> ChunkStream::next_chunk() {
  // begin_ advances only now, so the span returned last time stayed valid until this call.
  begin_ += consumed_;  // drop the chunk handed out last time
  consumed_ = 0;
  while (!at_end_ && end_ - begin_ < kChunkStreamRefillThreshold) {
    Result<std::size_t> got = read_piece();
    if (!got) return tl::unexpected<Error>(std::move(got).error());
    if (*got == 0) at_end_ = true;
  }
  if (end_ == begin_) return std::optional<std::span<const std::uint8_t>>();
  const std::span<const std::uint8_t> window(storage_.get() + begin_, end_ - begin_);
  consumed_ = fastcdc_cut(window);
  return std::optional<std::span<const std::uint8_t>>(window.first(consumed_));
}

}  // namespace orv
