// Chunk payload coding: checked zstd decoding and level-3 compression.
//
// Pure functions over memory; safe from any number of threads (each thread keeps its
// own zstd contexts).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/encoding.h"
#include "core/error.h"
#include "manifest/release_index.h"

namespace orv {

// Largest uncompressed chunk that is ever decoded or read from a file in place.
inline constexpr std::uint64_t kMaxChunkRawSize = 16 * 1024 * 1024;
// Compression level of chunks made from local data.
inline constexpr int kChunkZstdLevel = 3;

// The largest cache file that can hold a valid frame of `chunk`: its compressed size
// from the release or the compressor's bound for its raw size, whichever is larger,
// and never above the bound of the largest chunk. A longer file is not read at all.
[[nodiscard]] std::uint64_t max_cached_chunk_bytes(const UniqueChunk& chunk);

// Decodes a zstd payload and checks it against the signed release: the output must
// be exactly `raw_size` bytes whose SHA-256 is `digest`. Decoding is streamed through
// an output limit of raw_size + 1 bytes, with raw_size at most kMaxChunkRawSize and a
// window no larger than that, so a hostile payload cannot make it allocate or produce
// more. Returns the decoded bytes, or the failure text (one of "Empty Zstd payload",
// "Expected raw size {} exceeds safety ceiling", "Zstd header init failed: {}",
// "Zstd decode failed: {}", "Decompressed length mismatch: got {}, expected {}",
// "SHA-256 mismatch: got {}, expected {}").
[[nodiscard]] tl::expected<Bytes, std::string> decode_verify_chunk(std::span<const std::uint8_t> compressed,
                                                                   const Digest32& digest, std::uint64_t raw_size);

// decode_verify_chunk without the copy of the output: nullopt when the payload decodes
// to exactly `raw_size` bytes whose SHA-256 is `digest`, else the failure text (the
// same texts). For callers that only need to know the payload is good.
[[nodiscard]] std::optional<std::string> verify_chunk_payload(std::span<const std::uint8_t> compressed,
                                                              const Digest32& digest, std::uint64_t raw_size);

// A decoding buffer owned by its caller, grown to the largest chunk decoded into it and
// kept, so a run of decodes costs neither a zero fill nor fresh pages per chunk. (Owned
// by the caller rather than kept per thread: a per-thread object with a destructor is
// not safe at thread exit with every runtime the launcher is built with.) Not
// thread-safe; one per thread of work.
class DecodeScratch {
 public:
  // A view of at least `size` bytes, valid until the next take; earlier content is lost.
  [[nodiscard]] std::span<std::uint8_t> take(std::size_t size);

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
};

// The decoding and length checks of decode_verify_chunk, without the digest check, into
// `scratch`: the view stays valid until its next use. Only for bytes that are checked
// otherwise (the assembly hashes every file it builds as a whole, which covers its
// chunks). Failure texts as decode_verify_chunk's first five.
[[nodiscard]] tl::expected<std::span<const std::uint8_t>, std::string> decode_chunk_unhashed(
    std::span<const std::uint8_t> compressed, std::uint64_t raw_size, DecodeScratch& scratch);

// Compresses `raw` with zstd at kChunkZstdLevel in one call. Errors: the compressor's
// error text.
[[nodiscard]] Result<Bytes> compress_chunk(std::span<const std::uint8_t> raw);

}  // namespace orv
