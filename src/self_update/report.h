// The self-update report and the digest of the launcher file it names.
//
// emit_self_update_report and sha256_file_hex are blocking, meant for the headless
// self-update's main thread; nothing here shares state, so any thread may call them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace orv {

// One self-update's outcome as the headless mode prints it. Written as one compact
// JSON object with the keys in field order.
struct SelfUpdateReport {
  std::string status;                // "PASS" or "REJECTED"
  std::string action;                // "UPDATED", "UP_TO_DATE" or "REJECTED"
  std::string from_version;          // "fromVersion"
  std::string to_version;            // "toVersion"; empty when rejected
  std::string sha256;                // 64 lower-case hex digits, or empty
  std::string exe_path;              // "exePath", '/' as separator
  std::optional<std::string> error;  // key left out when none
  bool relaunched = false;
  double elapsed_ms = 0.0;  // "elapsedMs"; null when not finite
};

// `elapsed` in milliseconds, (seconds + nanoseconds / 1e9) * 1000 in double precision,
// rounded to two decimals with halves away from zero.
[[nodiscard]] double report_elapsed_ms(std::chrono::nanoseconds elapsed);

// The launcher path as the report shows it: invalid UTF-8 replaced, every backslash
// written as '/'.
[[nodiscard]] std::string report_exe_path_text(const std::filesystem::path& exe_path);

// The report as compact JSON (no trailing newline).
[[nodiscard]] std::string self_update_report_json(const SelfUpdateReport& report);

// Writes the report line to `out_path` when given (creating its missing parent
// directories; the file is replaced in place), then prints it on standard output and
// flushes. Errors: the bare input/output error of creating the directories or writing
// the file; nothing is printed then.
[[nodiscard]] Status emit_self_update_report(const SelfUpdateReport& report,
                                             const std::optional<std::filesystem::path>& out_path);

// SHA-256 of a file's contents as 64 lower-case hex digits, read in 64 KiB blocks.
// Errors: "Failed opening {path} for SHA-256" (cause: the system error); a read
// failure as the bare input/output error.
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace orv
