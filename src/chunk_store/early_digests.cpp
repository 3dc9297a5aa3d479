#include "chunk_store/early_digests.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/platform.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

// Read size: a piece stays in the processor's cache between its read and its hashing.
constexpr std::size_t kEarlyReadBytes = 256 * 1024;

// The same relative path gives the same key, whichever separators it was written with.
fs::path::string_type key_of(const fs::path& rel) { return fs::path(rel).make_preferred().native(); }

}  // namespace

std::shared_ptr<EarlyDigests> EarlyDigests::start(const fs::path& install_dir, const fs::path& excluded) {
  auto root = platform::InstallRoot::open(install_dir);
  if (!root) return nullptr;
  const fs::path excluded_rel = excluded.lexically_normal().lexically_relative(install_dir.lexically_normal());
  // Without a chunk cache no sync has run here: the folder may hold anything but an
  // install, and reading it on a guess would most likely be wasted.
  const auto cache = root->stat(excluded_rel);
  if (!cache || cache->kind != platform::EntryKind::Directory) return nullptr;
  std::shared_ptr<EarlyDigests> early(new EarlyDigests(std::move(*root), excluded_rel));
  const std::size_t threads = std::max<std::size_t>(1, store_threads_for(kMaxEarlyFiles) - 1);
  // Starting a thread can take half a millisecond while other threads run, and the
  // sync's requests wait for this call: one thread is started, and it starts the others.
  early->workers_.emplace(1, [raw = early.get(), others = threads - 1] {
    const WorkerGroup more(others, [raw] { raw->work(); });
    raw->work();
  });
  if (early->workers_->started() == 0) return nullptr;
  return early;
}

EarlyDigests::EarlyDigests(platform::InstallRoot root, fs::path excluded_rel)
    : root_(std::move(root)),
      excluded_rel_(std::move(excluded_rel)),
      time_step_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(root_.time_step()).count()) {}

EarlyDigests::~EarlyDigests() {
  stop_reading();
  workers_.reset();
}

void EarlyDigests::stop_reading() {
  {
    const std::lock_guard lock(mu_);  // a thread between its test and its wait sees it
    stopping_.store(true);
  }
  changed_.notify_all();
}

std::optional<FileDigest> EarlyDigests::take(const fs::path& rel) {
  const std::lock_guard lock(mu_);
  if (!listed_) return std::nullopt;
  const auto found = by_path_.find(key_of(rel));
  if (found == by_path_.end()) return std::nullopt;
  const Entry& e = entries_[found->second];
  if (e.state != State::Done) return std::nullopt;
  return e.digest;
}

void EarlyDigests::wait_idle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    if (stopping_.load()) return reading_ == 0;
    return listed_ && reading_ == 0 && next_ == entries_.size() && put_off_.empty();
  });
}

void EarlyDigests::work() {
  // Work done on a guess must not slow the fetch and the signature check it overlaps.
  platform::run_thread_when_idle();
  if (!lister_taken_.exchange(true)) list();
  std::unique_ptr<std::uint8_t[]> storage;  // left uninitialised: only read into
  const std::function<bool()> keep_reading = [this] { return !stopping_.load(std::memory_order_relaxed); };
  for (;;) {
    std::size_t k = 0;
    bool put_off = false;  // this entry was put off once: it is read whatever its length
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return listed_ || stopping_.load(); });
      if (stopping_.load()) return;
      if (next_ < entries_.size()) {
        k = next_++;
      } else if (!put_off_.empty()) {
        std::pop_heap(put_off_.begin(), put_off_.end(), std::greater<>());
        k = put_off_.back().second;
        put_off_.pop_back();
        put_off = true;
      } else {
        return;
      }
      ++reading_;
    }
    if (!storage) storage.reset(new std::uint8_t[kEarlyReadBytes]);
    // Entries are fixed once listed, and this one is this thread's until it is done.
    const fs::path& rel = entries_[k].rel;
    const std::int64_t settled_before = settled_before_now(std::chrono::nanoseconds(time_step_ns_));
    std::optional<FileDigest> digest;
    std::uint64_t length = 0;
    try {
      const std::span<std::uint8_t> buffer(storage.get(), kEarlyReadBytes);
      digest = digest_installed_file(root_, rel, settled_before, buffer, keep_reading,
                                     put_off ? UINT64_MAX : kEarlySmallFile, &length);
    } catch (...) {
      // No digest then: the scan reads the file itself.
    }
    {
      const std::lock_guard lock(mu_);
      if (digest) {
        entries_[k].digest = *digest;
        entries_[k].state = State::Done;
      } else if (!put_off && length > kEarlySmallFile) {
        put_off_.emplace_back(length, k);
        std::push_heap(put_off_.begin(), put_off_.end(), std::greater<>());
      }
      --reading_;
    }
    changed_.notify_all();
  }
}

// The listing takes no lengths (a look-up per file, on one thread, before any file is
// read): each file's length is seen when it is opened for reading.
void EarlyDigests::list() {
  std::vector<Entry> found;
  list_into(fs::path(), 0, found);
  {
    const std::lock_guard lock(mu_);
    entries_ = std::move(found);
    by_path_.reserve(entries_.size());
    for (std::size_t k = 0; k < entries_.size(); ++k) by_path_.emplace(key_of(entries_[k].rel), k);
    listed_ = true;
  }
  changed_.notify_all();
}

void EarlyDigests::list_into(const fs::path& rel, int depth, std::vector<Entry>& out) const {
  if (depth > kMaxEarlyDepth || stopping_.load() || out.size() >= kMaxEarlyFiles) return;
  auto listing = root_.list_dir(rel);
  if (!listing) return;
  for (const platform::DirEntry& entry : *listing) {
    if (out.size() >= kMaxEarlyFiles) return;
    const fs::path child = rel / platform::path_from_utf8(entry.name);
    if (entry.kind == platform::EntryKind::Directory) {
      if (child != excluded_rel_) list_into(child, depth + 1, out);
    } else if (entry.kind == platform::EntryKind::Regular) {
      out.push_back(Entry{child});
    }
  }
}

}  // namespace orv
