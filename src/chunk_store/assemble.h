// The assembly proper, shared by ChunkStore::assemble_files and the assembly begun with
// the download.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "chunk_store/assembly_queue.h"
#include "chunk_store/chunk_store.h"
#include "chunk_store/release_layout.h"
#include "chunk_store/worker_group.h"
#include "platform/install_root.h"

namespace orv {

// The assembly proper, once every chunk is present: the files not built ahead are built
// on the builder threads (or here, when they cannot run side by side) and every file is
// renamed into place here, in manifest order. `ahead`, the threads that built files
// ahead, ends with it.
[[nodiscard]] Result<std::uint64_t> assemble_in_order(const ChunkStore& store, const ReleaseLayout& layout,
                                                      const platform::InstallRoot& root,
                                                      const platform::InstallRoot& cache, AssemblyQueue& queue,
                                                      std::atomic<bool>& abandoned, std::optional<WorkerGroup>& ahead,
                                                      const ChunkStore::AssembleProgress& progress);

// An error unless every unique chunk of the release is present.
[[nodiscard]] Status all_chunks_present(const ChunkStore& store);

}  // namespace orv
