#include "support/publisher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <zstd.h>

#include "core/random.h"
#include "core/sha256.h"
#include "fastcdc/fastcdc.h"
#include "platform/platform.h"
#include "support/release_tree.h"

namespace orv::test {

namespace fs = std::filesystem;

// The frames of one release in one unnamed file: appended while publishing, read by
// position while serving (from any number of threads at once). The file is removed as
// soon as it is open, so nothing is left behind however the server ends.
class ChunkSpill {
 public:
  static Result<std::shared_ptr<ChunkSpill>> create() {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) return fail("No temporary folder for the chunk scratch file: " + ec.message());
    char name[48];
    std::snprintf(name, sizeof name, "orv-chunks-%016llx.spill", static_cast<unsigned long long>(random_u64()));
    auto spill = std::shared_ptr<ChunkSpill>(new ChunkSpill(dir / name));
    if (auto opened = platform::open_file_write(spill->path_, spill->writer_)) {
      return fail("Cannot create " + spill->path_.string() + ": " + opened.message());
    }
    if (auto opened = platform::open_file_read(spill->path_, spill->reader_)) {
      return fail("Cannot open " + spill->path_.string() + ": " + opened.message());
    }
    // Removed at once where an open file can be; otherwise when the release goes.
    if (const std::error_code removed = platform::delete_file(spill->path_); !removed) spill->path_.clear();
    return spill;
  }

  ChunkSpill(const ChunkSpill&) = delete;
  ChunkSpill& operator=(const ChunkSpill&) = delete;
  ~ChunkSpill() {
    if (writer_ != platform::kNoFile) (void)platform::file_close(writer_);
    if (reader_ != platform::kNoFile) (void)platform::file_close(reader_);
    if (!path_.empty()) (void)platform::delete_file(path_);
  }

  // Appends a frame; returns where it starts.
  Result<std::uint64_t> append(std::span<const std::uint8_t> frame) {
    const std::lock_guard lock(mu_);
    const std::uint64_t at = end_;
    for (std::size_t done = 0; done < frame.size();) {
      std::size_t put = 0;
      if (auto ec = platform::file_write_at(writer_, at + done, frame.subspan(done), put)) {
        return fail("Cannot write the chunk scratch file: " + ec.message());
      }
      if (put == 0) return fail("Cannot write the chunk scratch file: nothing written");
      done += put;
    }
    end_ += frame.size();
    return at;
  }

  [[nodiscard]] Result<std::string> read(std::uint64_t offset, std::uint64_t size) const {
    std::string out(static_cast<std::size_t>(size), '\0');
    const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    for (std::size_t done = 0; done < buffer.size();) {
      std::size_t got = 0;
      if (auto ec = platform::file_read_at(reader_, offset + done, buffer.subspan(done), got)) {
        return fail("Cannot read the chunk scratch file: " + ec.message());
      }
      if (got == 0) return fail("Cannot read the chunk scratch file: it ends early");
      done += got;
    }
    return out;
  }

 private:
  explicit ChunkSpill(fs::path path) : path_(std::move(path)) {}

  fs::path path_;  // empty once removed
  platform::NativeFile writer_ = platform::kNoFile;
  platform::NativeFile reader_ = platform::kNoFile;
  std::mutex mu_;  // guards writes and end_
  std::uint64_t end_ = 0;
};

namespace {

constexpr int kZstdLevel = 3;
// Chunks a cutting thread hands to idle threads wait here, up to this many bytes.
constexpr std::size_t kQueueBytes = std::size_t{32} << 20;

struct Cut {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  Sha256Digest digest{};  // filled in by whichever thread hashes the chunk
};

struct FilePlan {
  std::string rel;
  fs::path abs;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  // Only the cutting thread adds to it; the digest of a chunk handed to another thread
  // is filled in after the pass (a few bytes per file: releases have many of them).
  std::vector<Cut> cuts;
};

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

// A compression context, reused for every chunk a thread compresses.
struct CompressContext {
  CompressContext() = default;
  CompressContext(const CompressContext&) = delete;
  CompressContext& operator=(const CompressContext&) = delete;
  ~CompressContext() { ZSTD_freeCCtx(c); }
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out;
};

Status zstd_compress(CompressContext& ctx, std::span<const std::uint8_t> raw) {
  if (ctx.c == nullptr) return fail("zstd compression failed: no compression context");
  ctx.out.resize(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compressCCtx(ctx.c, ctx.out.data(), ctx.out.size(), raw.data(), raw.size(), kZstdLevel);
  if (ZSTD_isError(n)) return fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  ctx.out.resize(n);
  return {};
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

// The unique chunks met so far.
class ChunkTable {
 public:
  // True when the caller is the first to see `hash` and must store its frame.
  bool claim(const std::string& hash, std::uint64_t raw_size) {
    const std::lock_guard lock(mu_);
    return chunks_.try_emplace(hash, PublishedChunk{raw_size, 0, 0}).second;
  }
  void fill(const std::string& hash, std::uint64_t zstd_size, std::uint64_t spill_offset) {
    const std::lock_guard lock(mu_);
    auto& c = chunks_[hash];
    c.zstd_size = zstd_size;
    c.spill_offset = spill_offset;
  }
  std::map<std::string, PublishedChunk> take() {
    const std::lock_guard lock(mu_);
    std::map<std::string, PublishedChunk> out;
    while (!chunks_.empty()) {
      auto node = chunks_.extract(chunks_.begin());
      out.emplace(std::move(node.key()), node.mapped());
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, PublishedChunk> chunks_;
};

// Cuts, hashes, compresses and stores the chunks of every file on `threads` threads.
// Each thread streams one file at a time through its own chunker (files are
// independent); a thread left without a file takes chunks of the files still being cut
// from a bounded queue, so that one large file is hashed and compressed on every
// thread too. A cutting thread hands a chunk over only when a thread waits for work;
// otherwise it deals with the chunk itself.
class ChunkPass {
 public:
  ChunkPass(std::vector<FilePlan>& files, const fs::path& chunk_dir, ChunkSpill* spill)
      : files_(files), chunk_dir_(chunk_dir), spill_(spill) {}

  Status run(unsigned threads) {
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back([this] { work(); });
    work();
    for (auto& t : pool) t.join();
    if (error_) return fail(*error_);
    for (const Hashed& h : hashed_) files_[h.file].cuts[h.cut].digest = h.digest;
    return {};
  }

  std::map<std::string, PublishedChunk> take_chunks() { return table_.take(); }

 private:
  struct Job {
    std::size_t file = 0;
    std::size_t cut = 0;
    std::vector<std::uint8_t> bytes;
  };

  // The digest of a chunk another thread hashed.
  struct Hashed {
    std::size_t file = 0;
    std::size_t cut = 0;
    Sha256Digest digest{};
  };

  struct Worker {
    CompressContext zstd;
    std::unique_ptr<ChunkStream> stream;  // made when the thread first cuts a file
  };

  void work() {
    Worker self;
    for (;;) {
      std::optional<Job> job;
      std::size_t file = 0;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        work_cv_.wait(lock, [&] { return failed_ || !queue_.empty() || next_file_ < files_.size() || cutting_ == 0; });
        --idle_;
        if (failed_) return;
        if (!queue_.empty()) {
          job = std::move(queue_.front());
          queue_.pop_front();
          queued_bytes_ -= job->bytes.size();
        } else if (next_file_ < files_.size()) {
          file = next_file_++;
          ++cutting_;
        } else {
          return;  // nothing queued, nothing left to cut, nobody cutting
        }
      }
      Sha256Digest digest{};
      Status done = job ? store(self, digest, job->bytes) : cut_file(self, file);
      const std::lock_guard lock(mu_);
      if (job) {
        hashed_.push_back({job->file, job->cut, digest});
        spare_.push_back(std::move(job->bytes));
      }
      if (!job) --cutting_;
      if (!done && !failed_) {
        failed_ = true;
        error_ = done.error();
      }
      work_cv_.notify_all();
    }
  }

  Status cut_file(Worker& self, std::size_t file) {
    FilePlan& f = files_[file];
    platform::NativeFile fd = platform::kNoFile;
    if (auto ec = platform::open_file_read(f.abs, fd)) return fail("Cannot open " + f.abs.string() + ": " + ec.message());
    struct Close {
      platform::NativeFile fd;
      ~Close() { (void)platform::file_close(fd); }
    } close{fd};
    Sha256 whole;
    auto reader = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
      std::size_t got = 0;
      if (auto ec = platform::file_read(fd, buf, got)) return fail("Cannot read " + f.abs.string() + ": " + ec.message());
      whole.update(buf.first(got));
      f.size += got;
      return got;
    };
    if (!self.stream) {
      self.stream = std::make_unique<ChunkStream>(reader);
    } else {
      self.stream->restart(reader);
    }
    for (std::uint64_t offset = 0;;) {
      auto next = self.stream->next_chunk();
      if (!next) return fail(next.error());
      if (!*next) break;
      const std::span<const std::uint8_t> bytes = **next;
      f.cuts.push_back(Cut{offset, bytes.size(), {}});
      offset += bytes.size();
      if (!hand_over(file, f.cuts.size() - 1, bytes)) {
        if (auto stored = store(self, f.cuts.back().digest, bytes); !stored) return stored;
      }
      if (stopping()) return {};
    }
    f.sha256 = whole.finish();
    f.cuts.shrink_to_fit();
    return {};
  }

  // Queues a copy of the chunk for a waiting thread; false when none waits or the queue
  // is full.
  bool hand_over(std::size_t file, std::size_t cut, std::span<const std::uint8_t> bytes) {
    {
      const std::lock_guard lock(mu_);
      if (idle_ <= queue_.size() || queued_bytes_ + bytes.size() > kQueueBytes) return false;
      Job job{file, cut, {}};
      if (!spare_.empty()) {
        job.bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      job.bytes.assign(bytes.begin(), bytes.end());
      queue_.push_back(std::move(job));
      queued_bytes_ += bytes.size();
    }
    work_cv_.notify_one();
    return true;
  }

  bool stopping() {
    const std::lock_guard lock(mu_);
    return failed_;
  }

  Status store(Worker& self, Sha256Digest& digest, std::span<const std::uint8_t> raw) {
    digest = sha256(raw);
    const std::string hash = to_hex(digest);
    if (!table_.claim(hash, raw.size())) return {};
    if (Status compressed = zstd_compress(self.zstd, raw); !compressed) return compressed;
    const std::string& frame = self.zstd.out;
    std::uint64_t at = 0;
    if (spill_ != nullptr) {
      at = ORV_TRY(spill_->append(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size())));
    } else {
      if (Status written = write_chunk_file(chunk_dir_, hash, frame); !written) return written;
    }
    table_.fill(hash, frame.size(), at);
    return {};
  }

  std::vector<FilePlan>& files_;
  const fs::path& chunk_dir_;
  ChunkSpill* spill_;
  ChunkTable table_;

  std::mutex mu_;  // guards the members below
  std::condition_variable work_cv_;
  std::deque<Job> queue_;
  // Buffers of jobs done, used again: a chunk's worth of memory is taken once per
  // buffer, not once per chunk handed over.
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<Hashed> hashed_;
  std::size_t queued_bytes_ = 0;
  std::size_t next_file_ = 0;
  std::size_t cutting_ = 0;  // threads cutting a file
  std::size_t idle_ = 0;     // threads waiting for work
  bool failed_ = false;
  std::optional<Error> error_;
};

// A JSON string as the manifest writes it.
std::string json_text(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The manifest as compact JSON, written straight into text (the same text its record
// would dump to): a release of many files is never held as a JSON tree.
std::string manifest_text(const std::vector<FilePlan>& files, const PublishedRelease& rel,
                          const PublishOptions& options) {
  nlohmann::ordered_json head;
  head["version"] = options.version;
  head["channel"] = options.channel;
  head["exeRelPath"] = options.exe_rel_path;
  head["publishedAt"] = options.published_at.value_or(static_cast<std::uint64_t>(std::time(nullptr)));
  head["totalBytes"] = rel.total_bytes;
  head["totalZstdBytes"] = rel.total_zstd_bytes;
  head["patchNotes"] = options.patch_notes;
  std::string out = manifest_payload(head);
  out.pop_back();  // the closing brace: "files" follows
  out += ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FilePlan& f = files[i];
    if (i != 0) out += ',';
    out += "{\"path\":" + json_text(f.rel) + ",\"size\":" + std::to_string(f.size) + ",\"sha256\":\"" +
           to_hex(f.sha256) + "\",\"chunks\":[";
    for (std::size_t k = 0; k < f.cuts.size(); ++k) {
      const Cut& c = f.cuts[k];
      const std::string hash = to_hex(c.digest);
      if (k != 0) out += ',';
      out += "{\"hash\":\"" + hash + "\",\"offset\":" + std::to_string(c.offset) + ",\"size\":" +
             std::to_string(c.size) + ",\"zstdSize\":" + std::to_string(rel.chunks.at(hash).zstd_size) + "}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace

nlohmann::ordered_json PublishedRelease::manifest() const { return nlohmann::ordered_json::parse(payload); }

Result<std::optional<std::string>> PublishedRelease::chunk_body(const std::string& hash_hex) const {
  const auto it = chunks.find(hash_hex);
  if (it == chunks.end()) return std::optional<std::string>();
  if (spill) return spill->read(it->second.spill_offset, it->second.zstd_size).map([](std::string body) {
    return std::optional<std::string>(std::move(body));
  });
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
  const unsigned threads = std::clamp(options.threads != 0 ? options.threads : std::thread::hardware_concurrency(),
                                      1u, kMaxPublishThreads);
  std::shared_ptr<ChunkSpill> spill;
  if (!options.chunk_dir.empty()) {
    std::error_code ec;
    fs::create_directories(options.chunk_dir, ec);
    if (ec) return fail("Cannot create chunk directory " + options.chunk_dir.string() + ": " + ec.message());
  } else {
    spill = ORV_TRY(ChunkSpill::create());
  }
  ChunkPass pass(files, options.chunk_dir, spill.get());
  if (Status cut = pass.run(threads); !cut) return fail(cut.error());

  PublishedRelease rel;
  rel.spill = std::move(spill);
  rel.version = options.version;
  rel.chunks = pass.take_chunks();
  rel.chunk_dir = options.chunk_dir;
  rel.file_count = files.size();
  rel.webseed_max_mbps = options.webseed_max_mbps;
  rel.unsigned_copy = options.include_unsigned_copy;
  for (const auto& f : files) rel.total_bytes += f.size;
  for (const auto& [hash, c] : rel.chunks) rel.total_zstd_bytes += c.zstd_size;
  rel.payload = manifest_text(files, rel, options);
  files.clear();
  ManifestEnvelopeOptions env;
  if (options.include_unsigned_copy) env.copy_json = rel.payload;
  env.webseed_max_mbps = options.webseed_max_mbps;
  rel.envelope = manifest_envelope(rel.payload, key, env);
  return rel;
}

}  // namespace orv::test
