// The result of one successful sync and its two JSON forms.
//
// The pipeline builds a SyncReport at the end of a sync and, when a report path was
// given, writes it pretty-printed with write_sync_report; the headless sync mode prints
// it as one compact JSON line. Plain value type; no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/json_writer.h"

namespace orv {

// Fields in the order of the JSON keys (the key is the field's camelCase name).
struct SyncReport {
  std::string status = "PASS";
  std::string version;
  std::string install_dir;
  std::string peer_id;
  std::uint16_t p2p_tcp_port = 0;
  std::uint16_t p2p_udp_port = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t chunks_from_p2p = 0;
  std::uint64_t chunks_from_webseed = 0;
  std::uint64_t bytes_from_p2p = 0;
  std::uint64_t bytes_from_webseed = 0;
  std::uint64_t zstd_bytes_from_p2p = 0;
  std::uint64_t zstd_bytes_from_webseed = 0;
  std::uint64_t bytes_uploaded_p2p = 0;
  std::uint64_t chunks_uploaded_p2p = 0;
  std::uint64_t rejected_corrupt_p2p_chunks = 0;
  std::uint64_t banned_peers = 0;
  std::uint64_t reused_local_chunks = 0;
  double reused_local_percent = 0.0;
  std::uint64_t verified_files = 0;
  std::uint64_t total_bytes = 0;
  double elapsed_sec = 0.0;
};

// The report as a JSON object with its 22 keys in order ("status" .. "elapsedSec").
// Doubles keep a fraction part (100.0); a value that is not finite becomes null.
[[nodiscard]] OrderedJson sync_report_json(const SyncReport& report);

// One line without whitespace between tokens (no line end).
[[nodiscard]] std::string sync_report_compact(const SyncReport& report);
// "{", one two-space-indented line per key, "}" with no line break after it.
[[nodiscard]] std::string sync_report_pretty(const SyncReport& report);

// reused ÷ total × 100 rounded half away from zero to two decimals; 100.0 when the
// release has no unique chunks.
[[nodiscard]] double reused_local_percent(std::uint64_t reused, std::uint64_t total);

// A duration in seconds rounded half away from zero to three decimals.
[[nodiscard]] double elapsed_seconds_rounded(std::chrono::nanoseconds elapsed);

// Writes the pretty form to `path` through a temporary file next to it: the path with
// its extension replaced by "json.tmp" (report.json -> report.json.tmp, out/sync.txt ->
// out/sync.json.tmp), then renamed over `path`; when the rename fails the temporary
// file is copied over `path` and removed. Creates missing parent directories. Errors:
// the system's error message, without added context (directory creation, temporary
// file write, copy).
[[nodiscard]] Status write_sync_report(const std::filesystem::path& path, const SyncReport& report);

}  // namespace orv
