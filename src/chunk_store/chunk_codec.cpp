#include "chunk_store/chunk_codec.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/sha256.h"

namespace orv {

namespace {

// 2^24 = kMaxChunkRawSize: a frame may not ask for a larger window than the largest
// chunk, whatever it claims.
constexpr int kMaxWindowLog = 24;
static_assert((std::uint64_t{1} << kMaxWindowLog) == kMaxChunkRawSize);

// Contexts are reused: decoding is frequent and a fresh context would allocate its
// window every time. They are lent from a small shared pool rather than kept per thread,
// because a per-thread object with a destructor is not safe at thread exit with every
// runtime the launcher is built with (mingw-w64's among them).
template <typename Ctx, Ctx* (*Create)(), std::size_t (*Free)(Ctx*)>
class ContextPool {
 public:
  // Idle contexts kept for reuse; more than this (a burst of threads) are freed.
  static constexpr std::size_t kMaxIdle = 32;

  struct Deleter {
    void operator()(Ctx* ctx) const noexcept { pool().give_back(ctx); }
  };
  using Lease = std::unique_ptr<Ctx, Deleter>;

  static Lease lend() {
    ContextPool& p = pool();
    {
      std::lock_guard lock(p.mutex_);
      if (!p.idle_.empty()) {
        Ctx* ctx = p.idle_.back();
        p.idle_.pop_back();
        return Lease(ctx);
      }
    }
    return Lease(Create());
  }

 private:
  static ContextPool& pool() {
    // Never destroyed: threads may still return contexts while the process exits.
    static ContextPool* const instance = new ContextPool();
    return *instance;
  }

  void give_back(Ctx* ctx) noexcept {
    if (ctx == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(ctx);
        return;
      }
    }
    Free(ctx);
  }

  std::mutex mutex_;
  std::vector<Ctx*> idle_;
};

using DecoderPool = ContextPool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>;
using EncoderPool = ContextPool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx>;

// A decoder, reset before each payload.
tl::expected<DecoderPool::Lease, std::string> lend_decoder() {
  DecoderPool::Lease ctx = DecoderPool::lend();
  if (!ctx) return tl::unexpected<std::string>("Zstd header init failed: cannot allocate decoder");
  std::size_t rc = ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
  if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
  if (ZSTD_isError(rc)) return tl::unexpected<std::string>(std::string("Zstd header init failed: ") + ZSTD_getErrorName(rc));
  return ctx;
}

// Decodes every frame of `compressed` into `out` until the input ends or `out` is full.
// Returns the number of bytes produced or the failure text.
tl::expected<std::size_t, std::string> decode_limited(ZSTD_DCtx* ctx, std::span<const std::uint8_t> compressed,
                                                      std::span<std::uint8_t> out) {
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  while (dst.pos < dst.size) {
    const std::size_t in_before = in.pos;
    const std::size_t out_before = dst.pos;
    const std::size_t rc = ZSTD_decompressStream(ctx, &dst, &in);
    if (ZSTD_isError(rc)) return tl::unexpected<std::string>(std::string("Zstd decode failed: ") + ZSTD_getErrorName(rc));
    if (in.pos == in.size) {
      if (rc == 0) break;  // last frame complete
      // Input exhausted mid-frame with room left in the output: the payload is cut short.
      if (dst.pos < dst.size) return tl::unexpected<std::string>("Zstd decode failed: incomplete frame");
    }
    if (in.pos == in_before && dst.pos == out_before && dst.pos < dst.size) {
      return tl::unexpected<std::string>("Zstd decode failed: no progress");
    }
  }
  return dst.pos;
}

}  // namespace

std::span<std::uint8_t> DecodeScratch::take(std::size_t size) {
  if (capacity_ < size) {
    buffer_.reset(new std::uint8_t[size]);  // not value-initialised: the decoder fills it
    capacity_ = size;
  }
  return {buffer_.get(), size};
}

tl::expected<std::span<const std::uint8_t>, std::string> decode_chunk_unhashed(
    std::span<const std::uint8_t> compressed, std::uint64_t raw_size, DecodeScratch& scratch) {
  using Fail = tl::unexpected<std::string>;
  if (compressed.empty()) return Fail("Empty Zstd payload");
  if (raw_size > kMaxChunkRawSize) return Fail("Expected raw size " + std::to_string(raw_size) + " exceeds safety ceiling");
  auto ctx = lend_decoder();
  if (!ctx) return Fail(std::move(ctx).error());
  // One byte beyond the expected size shows an over-long payload without decoding it all.
  const std::span<std::uint8_t> out = scratch.take(static_cast<std::size_t>(raw_size) + 1);
  auto produced = decode_limited(ctx->get(), compressed, out);
  if (!produced) return Fail(std::move(produced).error());
  if (*produced != raw_size) {
    return Fail("Decompressed length mismatch: got " + std::to_string(*produced) + ", expected " +
                std::to_string(raw_size));
  }
  return out.first(*produced);
}

std::optional<std::string> verify_chunk_payload(std::span<const std::uint8_t> compressed, const Digest32& digest,
                                                std::uint64_t raw_size) {
  DecodeScratch scratch;
  auto raw = decode_chunk_unhashed(compressed, raw_size, scratch);
  if (!raw) return std::move(raw).error();
  const Sha256Digest got = sha256(*raw);
  if (got != digest) return "SHA-256 mismatch: got " + to_hex(got) + ", expected " + to_hex(digest);
  return std::nullopt;
}

tl::expected<Bytes, std::string> decode_verify_chunk(std::span<const std::uint8_t> compressed, const Digest32& digest,
                                                     std::uint64_t raw_size) {
  DecodeScratch scratch;
  auto raw = decode_chunk_unhashed(compressed, raw_size, scratch);
  if (!raw) return tl::unexpected(std::move(raw).error());
  const Sha256Digest got = sha256(*raw);
  if (got != digest) return tl::unexpected("SHA-256 mismatch: got " + to_hex(got) + ", expected " + to_hex(digest));
  return Bytes(raw->begin(), raw->end());
}

Result<Bytes> compress_chunk(std::span<const std::uint8_t> raw) {
  const EncoderPool::Lease ctx = EncoderPool::lend();
  if (!ctx) return fail("cannot allocate zstd compressor");
  Bytes out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), raw.data(), raw.size(), kChunkZstdLevel);
  if (ZSTD_isError(n)) return fail(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::uint64_t max_cached_chunk_bytes(const UniqueChunk& chunk) {
  const std::uint64_t ceiling = ZSTD_compressBound(static_cast<std::size_t>(kMaxChunkRawSize));
  const std::uint64_t bound = ZSTD_compressBound(static_cast<std::size_t>(std::min(chunk.raw_size, kMaxChunkRawSize)));
  return std::min(std::max(chunk.zstd_size, bound), ceiling);
}

}  // namespace orv
