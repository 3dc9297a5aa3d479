// One self-update run: fetch and verify the signed launcher metadata, compare
// versions, download the announced executable into a staging file under hard limits
// while hashing it, check it and swap it in with a roll-back.
//
// The run never starts the new executable (see relaunch.h). It takes no locks and
// shares no state; the progress callback is called synchronously on the runtime thread
// that runs the task, between body pieces, and is not kept after the run. On disk:
// nothing is touched before the download; a failed download leaves no staging file; a
// failed first rename leaves the staging file (removed at the next start); after
// success P holds the new file and P.old the previous one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "net/http_client.h"
#include "self_update/launcher_meta.h"

namespace orv {

// The announced version is not newer than the running one.
struct UpToDate {
  std::string current_version;
  std::string remote_version;  // as announced (untrimmed)
  std::filesystem::path exe_path;
};

// Only with `soft_fail`: the metadata could not be reached.
struct Skipped {
  std::string current_version;
  std::string reason;  // "Network unreachable: {}" or "HTTP {}"
};

// The new executable is in place at `exe_path`.
struct Updated {
  std::string from_version;
  std::string to_version;  // as announced (untrimmed)
  std::string sha256;      // verified digest, lower case
  std::filesystem::path exe_path;
  std::uint64_t size = 0;
};

using SelfUpdateOutcome = std::variant<UpToDate, Skipped, Updated>;

// Receives the progress texts ("SELF-UPDATING ORVANE LAUNCHER TO v{}..." and the same
// with " ({}%)" after each body piece). An empty function means no callback.
using SelfUpdateProgress = std::function<void(const std::string&)>;

// Runs one self-update on the calling task's runtime. `server_url` may end in '/'.
// Errors (the first failure ends the run):
//  - "Invalid current launcher SemVer" (cause: the version error), also with soft_fail;
//  - "Failed connecting to launcher self-update endpoint {url}: {reason}" (no response;
//    with soft_fail: Skipped "Network unreachable: {reason}");
//  - "GET {url} returned HTTP {status}: {body}" (with soft_fail a 404 or 5xx gives
//    Skipped "HTTP {status}");
//  - "Invalid JSON from {url}" (cause: the read or JSON error);
//  - verify_launcher_meta's errors;
//  - download_to_staging's and install_staged_update's errors.
[[nodiscard]] asio::awaitable<Result<SelfUpdateOutcome>> run_self_update(
    std::optional<std::string> pinned_key, SelfUpdateProgress progress, std::string server_url,
    std::string current_version, std::filesystem::path exe_path, net::Client client, bool soft_fail);

// Downloads the executable `meta` announces from `url` into `staging_path` (replacing
// a leftover), streaming: each piece is checked against the limits, hashed and written
// as it arrives. Then flushes and forces the file to disk and checks size, SHA-256 and
// the executable header. Removes the staging file on every failure. Errors:
// "Failed requesting launcher binary from {url}" (cause: the client's error);
// "GET {url} returned HTTP {status}: {body}"; check_declared_length's;
// "Failed creating staging file {path}" (cause: the I/O error);
// "Network error while streaming launcher update" (cause: the client's error);
// DownloadTally's; "Failed writing to {path}" (cause: the I/O error); the bare I/O
// error of the flush, the forcing or the close.
[[nodiscard]] asio::awaitable<Status> download_to_staging(const LauncherMeta& meta, std::string url,
                                                          std::filesystem::path staging_path, net::Client client,
                                                          SelfUpdateProgress progress);

}  // namespace orv
