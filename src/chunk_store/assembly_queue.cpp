/*
 * Hands out files to builder threads and passes their outcomes back to the calling thread. Before
 * the assembly, `ready`, `hold` and `piece` queue work that `take_ready` gives to builders.
 * `start_in_order` then switches to `take`, which goes in manifest order. `put` or `put_thrown`
 * files each outcome, `wait_for` collects it, and `renamed` frees room so more files fit. Every
 * member takes `mu_`, so counts, queues and outcome slots stay consistent across threads.
 */
#include "chunk_store/assembly_queue.h"

#include <utility>

#include "chunk_store/file_io.h"

namespace orv {

// `files_` is kept by reference, so the vector must outlive the queue; each outcome slot starts
// null, which `wait_for` reads as not yet built.
AssemblyQueue::AssemblyQueue(const std::vector<ManifestFile>& files)
    : files_(files),
      outcomes_(files.size()),
      thrown_(files.size()),
      taken_(files.size(), 0),
      before_assembly_(files.size(), 0) {}

void AssemblyQueue::ready(std::size_t k) {
  {
    const std::lock_guard lock(mu_);
    // A file refused here is not lost: it stays untaken, so `take` hands it out when its turn
    // comes.
    if (in_order_ || stopped_ || !fits(k)) return;
    ahead_bytes_ += files_[k].size;
    ready_.push_back(k);
  }
  work_changed_.notify_all();
}

bool AssemblyQueue::hold(std::size_t k) {
  const std::lock_guard lock(mu_);
  // Marking it taken keeps `take` from ever handing out a held file, which its pieces finish
  // instead.
  if (in_order_ || stopped_ || taken_[k] != 0 || !fits(k)) return false;
  ahead_bytes_ += files_[k].size;
  taken_[k] = 1;
  before_assembly_[k] = 1;
  return true;
}

void AssemblyQueue::piece(std::size_t k, std::uint64_t chunk) {
  {
    const std::lock_guard lock(mu_);
    // Unlike `ready`, this ignores `in_order_`, so pieces counted in `finish` are still queued
    // after the assembly has begun.
    if (stopped_) return;
    pieces_.push_back({k, chunk});
  }
  work_changed_.notify_all();
}

std::optional<AheadWork> AssemblyQueue::take_ready() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return std::nullopt;
    if (!pieces_.empty()) {
      const AheadWork work = pieces_.front();
      pieces_.pop_front();
      return work;
    }
    // Builders stop only once no piece is left, so every held file reaches its last piece.
    if (in_order_) return std::nullopt;
    if (!ready_.empty()) {
      const std::size_t k = ready_.front();
      ready_.pop_front();
      taken_[k] = 1;
      before_assembly_[k] = 1;
      return AheadWork{k, std::nullopt};
    }
    work_changed_.wait(lock);
  }
}

void AssemblyQueue::start_in_order(std::size_t ahead, std::vector<std::uint8_t> skip) {
  {
    const std::lock_guard lock(mu_);
    in_order_ = true;
    ahead_ = ahead;
    skip_ = std::move(skip);
    // Only taken files are subtracted again in `renamed`, so bytes for queued but untaken files
    // must come off here.
    for (const std::size_t k : ready_) ahead_bytes_ -= files_[k].size;  // they wait for their turn now
    ready_.clear();
  }
  work_changed_.notify_all();
}

std::optional<std::size_t> AssemblyQueue::take() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (next_ < outcomes_.size() && (taken_[next_] != 0 || (next_ < skip_.size() && skip_[next_] != 0))) ++next_;
    if (stopped_ || next_ >= outcomes_.size()) return std::nullopt;
    // With `ahead_` = 4 and `renamed_` = 10, file 12 is handed out whatever its size; file 14 must
    // fit the byte limit.
    if (next_ < renamed_ + ahead_ || fits(next_)) {
      ahead_bytes_ += files_[next_].size;
      taken_[next_] = 1;
      return next_++;
    }
    work_changed_.wait(lock);
  }
}

bool AssemblyQueue::taken(std::size_t k) {
  const std::lock_guard lock(mu_);
  return taken_[k] != 0;
}

bool AssemblyQueue::taken_before_assembly(std::size_t k) {
  const std::lock_guard lock(mu_);
  return before_assembly_[k] != 0;
}

void AssemblyQueue::put(std::size_t k, Result<std::optional<Staged>> outcome) {
  {
    const std::lock_guard lock(mu_);
    outcomes_[k] = std::make_unique<Result<std::optional<Staged>>>(std::move(outcome));
  }
  outcome_put_.notify_all();
}

void AssemblyQueue::put_thrown(std::size_t k, std::exception_ptr thrown) {
  {
    const std::lock_guard lock(mu_);
    thrown_[k] = std::move(thrown);
    outcomes_[k] = std::make_unique<Result<std::optional<Staged>>>(fail("file build ended by an exception"));
  }
  outcome_put_.notify_all();
}

Result<std::optional<Staged>> AssemblyQueue::wait_for(std::size_t k) {
  std::unique_lock lock(mu_);
  outcome_put_.wait(lock, [&] { return outcomes_[k] != nullptr; });
  // The exception is cleared before it is rethrown, so a second wait on the same file cannot throw
  // it again.
  if (thrown_[k]) std::rethrow_exception(std::exchange(thrown_[k], nullptr));
  const std::unique_ptr<Result<std::optional<Staged>>> outcome = std::move(outcomes_[k]);
  return std::move(*outcome);
}

void AssemblyQueue::renamed(std::size_t count) {
  {
    const std::lock_guard lock(mu_);
    for (; renamed_ < count; ++renamed_) {
      // Files left to the calling thread were never added to `ahead_bytes_`, so they are not
      // subtracted.
      if (taken_[renamed_] != 0) ahead_bytes_ -= files_[renamed_].size;
    }
  }
  work_changed_.notify_all();
}

void AssemblyQueue::stop() {
  {
    const std::lock_guard lock(mu_);
    stopped_ = true;
  }
  work_changed_.notify_all();
  outcome_put_.notify_all();
}

void AssemblyQueue::discard_staged(const platform::InstallRoot& root) {
  const std::lock_guard lock(mu_);
  for (auto& outcome : outcomes_) {
    if (outcome && *outcome && **outcome) remove_quietly_in(root, (**outcome)->staging_rel);
  }
}

bool AssemblyQueue::fits(std::size_t k) const {
  // The first test keeps the subtraction from wrapping: at exactly 1 GiB only a file of 0 bytes
  // fits.
  return ahead_bytes_ <= kMaxAheadBytes && files_[k].size <= kMaxAheadBytes - ahead_bytes_;
}

void build_one(AssemblyQueue& queue, std::size_t k, const ChunkStore& store, const platform::InstallRoot& root,
               const platform::InstallRoot& cache, const ReleaseLayout& layout, const std::atomic<bool>& abandoned) {
  try {
    queue.put(k, prepare_file(store, root, cache, k, layout, abandoned));
  } catch (...) {
    queue.put_thrown(k, std::current_exception());
  }
}

}  // namespace orv
