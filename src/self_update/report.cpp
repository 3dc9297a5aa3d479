/*
 * Builds and writes the headless self-update report, and hashes the launcher file the report
 * names. The report is encoded once as compact JSON. That line goes to the optional report file
 * first and only then to standard output, so a file error stops the printing.
 */
#include "self_update/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "chunk_store/file_io.h"
#include "core/encoding.h"
#include "core/json_writer.h"
#include "core/sha256.h"

namespace orv {

double report_elapsed_ms(std::chrono::nanoseconds elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = (elapsed - whole).count();
  // Example: 1 234 567 891 ns splits into 1 s and 234 567 891 ns. That gives 1234.567891 ms, which
  // becomes 123456.7891 after multiplying by 100, rounds to 123457, and ends as 1234.57.
  const double ms = (static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9) * 1000.0;
  return std::round(ms * 100.0) / 100.0;  // std::round: halves away from zero
}

std::string report_exe_path_text(const std::filesystem::path& exe_path) {
  // Not path::string(): on Windows it throws on a name that is not valid UTF-16.
  std::string text = path_text(exe_path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string self_update_report_json(const SelfUpdateReport& report) {
  OrderedJson j;
  j["status"] = report.status;
  j["action"] = report.action;
  j["fromVersion"] = report.from_version;
  j["toVersion"] = report.to_version;
  j["sha256"] = report.sha256;
  j["exePath"] = report.exe_path;
  // The key is written only when an error is present, so a report without an error has no "error"
  // key at all.
  if (report.error) j["error"] = *report.error;
  j["relaunched"] = report.relaunched;
  j["elapsedMs"] = report.elapsed_ms;
  return json_compact(j);
}

Status emit_self_update_report(const SelfUpdateReport& report, const std::optional<std::filesystem::path>& out_path) {
  const std::string line = self_update_report_json(report) + "\n";
  if (out_path) {
    const std::filesystem::path parent = out_path->parent_path();
    // A bare file name such as "report.json" has an empty parent and needs no directory.
    if (!parent.empty()) {
      if (auto s = create_dir_all(parent); !s) return s;
    }
    // The file write and close results are each checked before anything is printed. The flush on
    // standard output is the only step whose failure is ignored.
    File file = ORV_TRY(File::create_truncate(*out_path));
    const auto* data = reinterpret_cast<const std::uint8_t*>(line.data());
    if (auto s = file.write_all({data, line.size()}); !s) return s;
    if (auto s = file.close(); !s) return s;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);  // a failure here has nowhere to be reported
  return {};
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return fail("Failed opening " + path_text(path) + " for SHA-256", std::move(file).error());
  Sha256 state;
  std::vector<std::uint8_t> block(65536);
  for (;;) {
    const std::size_t n = ORV_TRY(file->read_some(block));
    // A read returning 0 bytes is taken as end of file. Only the first `n` bytes of the block are
    // hashed, because the last read may be short.
    if (n == 0) break;
    state.update(std::span<const std::uint8_t>(block.data(), n));
  }
  return to_hex(state.finish());
}

}  // namespace orv
