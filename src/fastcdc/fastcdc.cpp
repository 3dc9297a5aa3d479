#include "fastcdc/fastcdc.h"

#include <algorithm>
#include <string>

#include "core/sha256.h"

namespace orv {

namespace {

std::array<std::uint64_t, 256> build_gear_table() {
  std::array<std::uint64_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Sha256Digest digest = sha256("HV_FASTCDC_V1:" + std::to_string(i));
    std::uint64_t value = 0;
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
  const std::size_t n = window.size();
  if (n <= FASTCDC_MIN_SIZE) return n;
  const std::uint64_t* gear = init_gear_table().data();
  const std::uint8_t* bytes = window.data();
  const std::size_t normal = std::min(n, FASTCDC_AVG_SIZE);
  const std::size_t max = std::min(n, FASTCDC_MAX_SIZE);
  std::uint64_t hash = 0;
  std::size_t i = FASTCDC_MIN_SIZE;
  for (; i < normal; ++i) {
    hash = (hash << 1) + gear[bytes[i]];
    if ((hash & FASTCDC_MASK_S) == 0) return i + 1;
  }
  for (; i < max; ++i) {
    hash = (hash << 1) + gear[bytes[i]];
    if ((hash & FASTCDC_MASK_L) == 0) return i + 1;
  }
  return max;
}

ChunkStream::ChunkStream(Reader reader) : reader_(std::move(reader)), scratch_(kChunkStreamReadPiece) {
  buffer_.reserve(kChunkStreamBufferCapacity);
}

Result<std::optional<std::span<const std::uint8_t>>> ChunkStream::next_chunk() {
  if (consumed_ > 0) {
    // Drop the chunk handed out last time; the rest moves to the front.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  while (!at_end_ && buffer_.size() < kChunkStreamRefillThreshold) {
    Result<std::size_t> got = reader_(std::span<std::uint8_t>(scratch_));
    if (!got) return tl::unexpected<Error>(std::move(got).error());
    const std::size_t n = std::min(*got, scratch_.size());
    if (n == 0) {
      at_end_ = true;
      break;
    }
    buffer_.insert(buffer_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (buffer_.empty()) return std::optional<std::span<const std::uint8_t>>();
  consumed_ = fastcdc_cut(buffer_);
  return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(buffer_.data(), consumed_));
}

}  // namespace orv
