#include "support/publisher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fstream>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <zstd.h>

#include "core/random.h"
#include "core/sha256.h"
#include "fastcdc/fastcdc.h"
#include "support/release_tree.h"

namespace orv::test {

namespace {

namespace fs = std::filesystem;

constexpr int kZstdLevel = 3;

#ifdef _WIN32
// The Windows test build reads the file into memory instead of mapping it.
class MappedFile {
 public:
  static Result<MappedFile> open(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("Cannot open " + path.string());
    MappedFile m;
    m.data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("Cannot read " + path.string());
    return m;
  }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size()};
  }

 private:
  std::vector<char> data_;
};
#else
// A read-only memory map of one whole file (nothing mapped for an empty file).
class MappedFile {
 public:
  static Result<MappedFile> open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      ::close(fd);
      return fail("Cannot stat " + path.string() + ": " + std::strerror(errno));
    }
    MappedFile m;
    m.size_ = static_cast<std::size_t>(st.st_size);
    if (m.size_ > 0) {
      void* p = mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        return fail("Cannot map " + path.string() + ": " + std::strerror(errno));
      }
      m.data_ = static_cast<const std::uint8_t*>(p);
    }
    ::close(fd);
    return m;
  }
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~MappedFile() {
    if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};
#endif

struct Cut {
  std::uint64_t offset;
  std::uint64_t size;
  std::string hash;  // filled in by the chunk pass
};

struct FilePlan {
  std::string rel;
  fs::path abs;
  MappedFile map;
  std::string sha256;
  std::vector<Cut> cuts;
};

// Runs fn(i, w) for i in [0, n) on `threads` threads, w being the number of the thread
// that runs it (below `threads`); returns the first error met.
Status parallel_for(std::size_t n, unsigned threads, const std::function<Status(std::size_t, unsigned)>& fn) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::optional<Error> first_error;
  auto worker = [&](unsigned w) {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      auto st = fn(i, w);
      if (!st) {
        std::lock_guard lock(mu);
        if (!first_error) first_error = st.error();
        next = n;
      }
    }
  };
  std::vector<std::thread> pool;
  const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(n, 1))));
  for (unsigned t = 1; t < count; ++t) pool.emplace_back(worker, t);
  worker(0);
  for (auto& t : pool) t.join();
  if (first_error) return fail(*first_error);
  return {};
}

Result<std::vector<FilePlan>> list_files(const fs::path& dir) {
  std::vector<FilePlan> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return fail("Cannot read release directory " + dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("Cannot read release directory " + dir.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    FilePlan f;
    f.abs = it->path();
    f.rel = it->path().lexically_relative(dir).generic_string();
    if (!is_valid_utf8(f.rel)) return fail("Release path is not valid UTF-8: " + utf8_lossy(f.rel));
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const FilePlan& a, const FilePlan& b) { return a.rel < b.rel; });
  return files;
}

Status map_and_cut(FilePlan& f) {
  auto mapped = MappedFile::open(f.abs);
  if (!mapped) return fail(mapped.error());
  f.map = std::move(*mapped);
  const auto bytes = f.map.bytes();
  f.sha256 = to_hex(sha256(bytes));
  for (std::size_t off = 0; off < bytes.size();) {
    const std::size_t len = fastcdc_cut(bytes.subspan(off));
    f.cuts.push_back({off, len, {}});
    off += len;
  }
  return {};
}

// One compression context per worker of the chunk pass, reused for its chunks. (Not a
// thread_local object: one with a destructor crashes at thread exit in the Windows
// build's threads.)
struct CompressContext {
  CompressContext() = default;
  CompressContext(const CompressContext&) = delete;
  CompressContext& operator=(const CompressContext&) = delete;
  ~CompressContext() { ZSTD_freeCCtx(c); }
  ZSTD_CCtx* c = ZSTD_createCCtx();
};

Result<std::string> zstd_compress(CompressContext& ctx, std::span<const std::uint8_t> raw) {
  if (ctx.c == nullptr) return fail("zstd compression failed: no compression context");
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compressCCtx(ctx.c, out.data(), out.size(), raw.data(), raw.size(), kZstdLevel);
  if (ZSTD_isError(n)) return fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Status write_chunk_file(const fs::path& dir, const std::string& hash, const std::string& frame) {
  const fs::path final_path = dir / (hash + ".zst");
  const fs::path tmp = dir / (hash + ".zst.tmp." + std::to_string(random_u64()));
  auto st = write_file(tmp, frame);
  if (!st) return st;
  std::error_code ec;
  fs::rename(tmp, final_path, ec);
  if (ec) return fail("Cannot rename " + tmp.string() + ": " + ec.message());
  return {};
}

// Chunk table shared by the workers of the chunk pass.
class ChunkTable {
 public:
  // True when the caller is the first to see `hash` and must compress it.
  bool claim(const std::string& hash, std::uint64_t raw_size) {
    std::lock_guard lock(mu_);
    return chunks_.try_emplace(hash, PublishedChunk{raw_size, 0, nullptr}).second;
  }
  void fill(const std::string& hash, std::uint64_t zstd_size, std::shared_ptr<const std::string> frame) {
    std::lock_guard lock(mu_);
    auto& c = chunks_[hash];
    c.zstd_size = zstd_size;
    c.zstd = std::move(frame);
  }
  std::map<std::string, PublishedChunk> take() {
    std::lock_guard lock(mu_);
    return {chunks_.begin(), chunks_.end()};
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, PublishedChunk> chunks_;
};

Status hash_and_store(FilePlan& f, Cut& cut, ChunkTable& table, const fs::path& chunk_dir, CompressContext& ctx) {
  const auto raw = f.map.bytes().subspan(cut.offset, cut.size);
  cut.hash = to_hex(sha256(raw));
  if (!table.claim(cut.hash, cut.size)) return {};
  auto frame = zstd_compress(ctx, raw);
  if (!frame) return fail(frame.error());
  const std::uint64_t zsize = frame->size();
  if (!chunk_dir.empty()) {
    auto st = write_chunk_file(chunk_dir, cut.hash, *frame);
    if (!st) return st;
    table.fill(cut.hash, zsize, nullptr);
  } else {
    table.fill(cut.hash, zsize, std::make_shared<const std::string>(std::move(*frame)));
  }
  return {};
}

nlohmann::ordered_json manifest_record(const std::vector<FilePlan>& files, const PublishedRelease& rel,
                                       const PublishOptions& options) {
  nlohmann::ordered_json m;
  m["version"] = options.version;
  m["channel"] = options.channel;
  m["exeRelPath"] = options.exe_rel_path;
  m["publishedAt"] = options.published_at.value_or(static_cast<std::uint64_t>(std::time(nullptr)));
  m["totalBytes"] = rel.total_bytes;
  m["totalZstdBytes"] = rel.total_zstd_bytes;
  m["patchNotes"] = options.patch_notes;
  auto& jfiles = m["files"] = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json jf;
    jf["path"] = f.rel;
    jf["size"] = f.map.bytes().size();
    jf["sha256"] = f.sha256;
    auto& jchunks = jf["chunks"] = nlohmann::ordered_json::array();
    for (const auto& c : f.cuts) {
      jchunks.push_back(
          {{"hash", c.hash}, {"offset", c.offset}, {"size", c.size}, {"zstdSize", rel.chunks.at(c.hash).zstd_size}});
    }
    jfiles.push_back(std::move(jf));
  }
  return m;
}

}  // namespace

Result<std::optional<std::string>> PublishedRelease::chunk_body(const std::string& hash_hex) const {
  const auto it = chunks.find(hash_hex);
  if (it == chunks.end()) return std::optional<std::string>();
  if (it->second.zstd) return std::optional<std::string>(*it->second.zstd);
  auto body = read_file(chunk_dir / (hash_hex + ".zst"));
  if (!body) return fail(body.error());
  return std::optional<std::string>(std::move(*body));
}

std::string manifest_payload(const nlohmann::ordered_json& manifest) {
  return manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string manifest_envelope(std::string_view payload, const SigningKey& key, const ManifestEnvelopeOptions& options) {
  std::string token = make_signed_token(payload, key, options.sign_over);
  if (options.corrupt_signature) token = corrupt_token_signature(token);
  return envelope_json({"manifest", options.copy_json, token, key.public_key_hex(), options.webseed_max_mbps});
}

Result<PublishedRelease> publish_release(const fs::path& source_dir, const PublishOptions& options,
                                         const SigningKey& key) {
  auto files = ORV_TRY(list_files(source_dir));
  const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  if (!options.chunk_dir.empty()) {
    std::error_code ec;
    fs::create_directories(options.chunk_dir, ec);
    if (ec) return fail("Cannot create chunk directory " + options.chunk_dir.string() + ": " + ec.message());
  }
  auto mapped = parallel_for(files.size(), threads, [&](std::size_t i, unsigned) { return map_and_cut(files[i]); });
  if (!mapped) return fail(mapped.error());

  std::vector<std::pair<std::size_t, std::size_t>> jobs;
  for (std::size_t i = 0; i < files.size(); ++i)
    for (std::size_t k = 0; k < files[i].cuts.size(); ++k) jobs.emplace_back(i, k);
  ChunkTable table;
  std::vector<CompressContext> contexts(threads);
  auto stored = parallel_for(jobs.size(), threads, [&](std::size_t j, unsigned w) {
    auto& f = files[jobs[j].first];
    return hash_and_store(f, f.cuts[jobs[j].second], table, options.chunk_dir, contexts[w]);
  });
  if (!stored) return fail(stored.error());

  PublishedRelease rel;
  rel.version = options.version;
  rel.chunks = table.take();
  rel.chunk_dir = options.chunk_dir;
  rel.file_count = files.size();
  rel.webseed_max_mbps = options.webseed_max_mbps;
  rel.unsigned_copy = options.include_unsigned_copy;
  for (const auto& f : files) rel.total_bytes += f.map.bytes().size();
  for (const auto& [hash, c] : rel.chunks) rel.total_zstd_bytes += c.zstd_size;
  rel.manifest = manifest_record(files, rel, options);
  rel.payload = manifest_payload(rel.manifest);
  ManifestEnvelopeOptions env;
  if (options.include_unsigned_copy) env.copy_json = rel.payload;
  env.webseed_max_mbps = options.webseed_max_mbps;
  rel.envelope = manifest_envelope(rel.payload, key, env);
  return rel;
}

}  // namespace orv::test
