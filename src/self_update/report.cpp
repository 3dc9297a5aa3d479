#include "self_update/report.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "core/encoding.h"
#include "core/json_writer.h"
#include "core/sha256.h"

namespace orv {

namespace {

Error errno_error() { return Error(std::error_code(errno, std::generic_category()).message()); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string self_update_report_json(const SelfUpdateReport& report) {
  OrderedJson j;
  j["status"] = report.status;
  j["action"] = report.action;
  j["fromVersion"] = report.from_version;
  j["toVersion"] = report.to_version;
  j["sha256"] = report.sha256;
  j["exePath"] = report.exe_path;
  if (report.error) j["error"] = *report.error;
  j["relaunched"] = report.relaunched;
  j["elapsedMs"] = report.elapsed_ms;
  return json_compact(j);
}

Status emit_self_update_report(const SelfUpdateReport& report, const std::optional<std::filesystem::path>& out_path) {
  const std::string line = self_update_report_json(report) + "\n";
  if (out_path) {
    const std::filesystem::path parent = out_path->parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ec.message());
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(out_path->c_str(), "wb"));
    if (!f) return fail(errno_error());
    if (std::fwrite(line.data(), 1, line.size(), f.get()) != line.size()) return fail(errno_error());
    if (std::fclose(f.release()) != 0) return fail(errno_error());
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);  // a failure here has nowhere to be reported
  return {};
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return fail("Failed opening " + path.string() + " for SHA-256", errno_error());
  Sha256 state;
  std::vector<std::uint8_t> block(65536);
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), f.get());
    if (n > 0) state.update(std::span<const std::uint8_t>(block.data(), n));
    if (n < block.size()) {
      if (std::ferror(f.get())) return fail(errno_error());
      break;
    }
  }
  return to_hex(state.finish());
}

}  // namespace orv
