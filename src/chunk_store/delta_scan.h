// The local reuse scan: makes present every chunk of the release that the local disk
// already holds, before anything is downloaded.
//
// First every installed release file is judged (SHA-256 against the release) and the
// verdicts are kept in the store for the assembly. Then three phases: (A) cache files
// of absent chunks are decoded and checked, and deleted when they fail; a chunk that
// only intact files hold is proven by them, so its cache file is accepted unread
// (checked before its first upload); (B) chunk ranges are read at their manifest
// offsets from the installed release files; (C) every candidate file of the install
// directory, except the release files found intact (their chunks are the release's own
// and present after B), is cut with the content-defined chunker and its chunks are
// looked up by digest. Phases B and C stop as soon as every chunk is present. Nothing here
// fails: unreadable or mismatching items are skipped.
//
// Synchronous and I/O-bound: run it on the blocking pool. The judging and phases A and B
// run on every processor, phase C on up to kMaxSearchThreads (content_search.h), one
// range of a file at a time; all of them are started and joined within the call,
// beside the calling thread. It uses only the
// store's own locking and may run beside other users of the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "chunk_store/chunk_store.h"

namespace orv {

class EarlyDigests;

// Runs the three phases over `store`; returns the store's reused_local count at the end
// (chunks already present when the scan started are not counted again). Digests that
// `early` took of the install's files before the release was known spare reading those
// files again while they keep their stamps.
[[nodiscard]] std::uint64_t delta_scan(ChunkStorePtr store, const std::shared_ptr<EarlyDigests>& early = nullptr);

// Candidate files of the tree under `dir` for the content search, depth first in
// listing order. Skipped at every depth: the path `excluded`, entries named
// ".hv_chunks" or "launcher_config.json", names ending in ".part" or containing
// ".tmp.", symbolic links, empty files and anything that is not a regular file. A
// directory or entry that cannot be read is skipped.
[[nodiscard]] std::vector<std::filesystem::path> scan_install_dir(const std::filesystem::path& dir,
                                                                  const std::filesystem::path& excluded);

}  // namespace orv
