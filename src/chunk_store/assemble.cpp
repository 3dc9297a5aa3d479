// ChunkStore::assemble_files: writes the release into the install directory, replacing
// a file only by a complete copy that was forced to disk and checked.
//
// Files are tested and built on several threads at once, but renamed into place
// strictly in manifest order by the calling thread: after a failure (or a kill) every
// earlier file is final and every later one untouched. Staging files of later files
// built before the failure are removed again.
#include "chunk_store/assemble.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chunk_store/file_build.h"
#include "chunk_store/intact_file.h"
#include "chunk_store/obstacles.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Files built ahead of the one being renamed, per builder thread: enough that no
// builder idles behind a large file, few enough that little is left to discard.
constexpr std::size_t kFilesAheadPerThread = 4;

// A target found intact while chunks still arrived may have changed since, and a write
// through a mapping would not show in its stamp: it is read again at its turn (files
// the reuse scan could vouch for by their stamps are not built ahead at all).
Result<std::optional<Staged>> judged_again_if_early(const ChunkStore& store, const platform::InstallRoot& root,
                                                    const platform::InstallRoot& cache, std::size_t k,
                                                    const ReleaseLayout& layout, AssemblyQueue& queue,
                                                    const std::atomic<bool>& abandoned,
                                                    Result<std::optional<Staged>> prepared) {
  if (!prepared || *prepared || !queue.taken_before_assembly(k)) return prepared;
  return prepare_file(store, root, cache, k, layout, abandoned);
}

// Files whose stamps are looked at together: at most this many of one folder, which is
// opened once for them.
constexpr std::size_t kStampsPerLook = 64;
// Stamps taken per thread: a stamp is one system call, and a thread's start and the
// threads' contention in the kernel cost more than a few hundred of them (on 8 cores, 4
// threads took 1.6 ms for 932 files, 1 thread 2.6 ms, 8 threads 3.7 ms).
constexpr std::size_t kStampsPerThread = 250;

// The files the reuse scan found intact that still have the stamp they were judged
// under, looked at on every processor before anything is built: there is nothing to do
// for them, so they take no turn in the build queue (a turn costs the calling thread a
// wake-up per file). The stamps of a folder's files are taken by name within the folder,
// which is opened once for them, not file by file from the install directory.
std::vector<std::uint8_t> files_still_intact(const ChunkStore& store, const platform::InstallRoot& root,
                                             const ReleaseLayout& layout) {
  const std::vector<ManifestFile>& files = store.index().manifest.files;
  std::vector<std::uint8_t> intact(files.size(), 0);
  std::vector<FileVerdict> verdicts(files.size());
  // Keyed by the folder's text: paths compare component by component, far slower.
  std::unordered_map<fs::path::string_type, std::pair<fs::path, std::vector<std::size_t>>> by_folder;
  std::size_t candidates = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (std::optional<FileVerdict> verdict = store.file_verdict(k); verdict && verdict->intact) {
      verdicts[k] = *verdict;
      fs::path folder = layout.targets[k].parent_path();
      auto& group = by_folder[folder.native()];
      if (group.second.empty()) group.first = std::move(folder);
      group.second.push_back(k);
      ++candidates;
    }
  }
  struct Look {
    const fs::path* folder;
    std::span<const std::size_t> files;
  };
  std::vector<Look> looks;
  for (const auto& [text, group] : by_folder) {
    const auto& [folder, numbers] = group;
    for (std::size_t at = 0; at < numbers.size(); at += kStampsPerLook) {
      looks.push_back({&folder, std::span(numbers).subspan(at, std::min(kStampsPerLook, numbers.size() - at))});
    }
  }
  if (looks.empty()) return intact;
  std::atomic<std::size_t> next{0};
  const auto look_at_some = [&] {
    std::vector<fs::path> names;
    for (std::size_t n = next++; n < looks.size(); n = next++) {
      names.clear();
      for (const std::size_t k : looks[n].files) names.push_back(layout.targets[k].filename());
      const auto stamps = root.stamps_in(*looks[n].folder, names);
      if (!stamps) continue;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t k = looks[n].files[i];
        intact[k] = (*stamps)[i] == verdicts[k].stamp ? 1 : 0;  // one writer per k
      }
    }
  };
  const std::size_t wanted = (candidates + kStampsPerThread - 1) / kStampsPerThread;
  const std::size_t threads = std::min(looks.size(), store_threads_for(wanted));
  WorkerGroup helpers(threads - 1, look_at_some);
  look_at_some();
  helpers.join();
  helpers.rethrow();
  return intact;
}

}  // namespace

Result<std::uint64_t> assemble_in_order(const ChunkStore& store, const ReleaseLayout& layout,
                                        const platform::InstallRoot& root, const platform::InstallRoot& cache,
                                        AssemblyQueue& queue, std::atomic<bool>& abandoned,
                                        std::optional<WorkerGroup>& ahead,
                                        const ChunkStore::AssembleProgress& progress) {
  const std::vector<ManifestFile>& files = store.index().manifest.files;
  std::optional<WorkerGroup> builders;
  // Whatever way this ends (an error, or an exception from the progress callback), the
  // builders stop and what they built ahead is removed.
  struct Finish {
    AssemblyQueue& queue;
    std::atomic<bool>& abandoned;
    std::optional<WorkerGroup>& builders;
    std::optional<WorkerGroup>& ahead;
    const platform::InstallRoot& root;
    ~Finish() {
      queue.stop();
      abandoned = true;
      if (builders) builders->join();
      if (ahead) ahead->join();
      queue.discard_staged(root);
    }
  } finish{queue, abandoned, builders, ahead, root};
  // Entries of the old install in the way of this release go only now that every chunk
  // is here: a failed download leaves them as they were.
  if (Status cleared = clear_obstacles(root, layout.targets, cache_rel_of(store)); !cleared) {
    return fail(std::move(cleared).error());
  }
  // Each builder forces its file to disk and waits for that: twice as many builders as
  // processors keep both the processors and the disk busy.
  const std::size_t threads = layout.independent ? disk_bound_threads_for(files.size()) : 1;
  const std::vector<std::uint8_t> still_intact = files_still_intact(store, root, layout);
  queue.start_in_order(threads * kFilesAheadPerThread, still_intact);
  const bool anything_to_build = std::find(still_intact.begin(), still_intact.end(), 0) != still_intact.end();
  if (threads > 1 && anything_to_build) {
    builders.emplace(threads, [&] {
      while (const std::optional<std::size_t> k = queue.take()) {
        build_one(queue, *k, store, root, cache, layout, abandoned);
      }
    });
  }
  const bool parallel = builders && builders->started() > 0;
  std::uint64_t done = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    Result<std::optional<Staged>> prepared = std::nullopt;
    if (still_intact[k] == 0) {
      prepared = parallel || queue.taken(k) ? queue.wait_for(k)
                                            : prepare_file(store, root, cache, k, layout, abandoned);
      prepared = judged_again_if_early(store, root, cache, k, layout, queue, abandoned, std::move(prepared));
    }
    if (Status ok = finish_file(store, root, cache, k, layout, abandoned, prepared); !ok) return fail(std::move(ok).error());
    queue.renamed(k + 1);
    ++done;
    if (progress) progress(done, files.size(), files[k].path);
  }
  return done;
}

Status all_chunks_present(const ChunkStore& store) {
  if (store.present_count() < store.chunk_count()) {
    return fail("Cannot assemble files: have " + std::to_string(store.present_count()) + "/" +
                std::to_string(store.chunk_count()) + " unique chunks");
  }
  return {};
}

Result<std::uint64_t> ChunkStore::assemble_files(const AssembleProgress& progress) const {
  if (Status present = all_chunks_present(*this); !present) return fail(std::move(present).error());
  // The layout the sync checked before fetching, unless this store was made without it.
  const ReleaseLayoutPtr layout = ORV_TRY(release_layout());
  const platform::InstallRoot root = ORV_TRY(open_install_root());
  const platform::InstallRoot cache = ORV_TRY(open_cache_root());
  AssemblyQueue queue(index_->manifest.files);
  std::atomic<bool> abandoned{false};
  std::optional<WorkerGroup> no_ahead;
  return assemble_in_order(*this, *layout, root, cache, queue, abandoned, no_ahead, progress);
}

}  // namespace orv
