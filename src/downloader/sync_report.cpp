/*
 * Maps a SyncReport onto ordered JSON with fixed keys, renders it compact or pretty, computes the
 * rounded percent and elapsed values it carries, and writes the pretty form to disk. The write
 * goes through a temporary file that is renamed over the target, or copied over it when the rename
 * fails. The local helpers turn errno or an error_code into an Error and write a whole buffer.
 */
#include "downloader/sync_report.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "platform/platform.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

OrderedJson json_double(double value) {
  // JSON has no NaN or infinity, so such a value is written as null.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Error system_error(std::error_code ec) { return Error(ec.message()); }

// Creates or truncates `path` and writes `bytes` to it.
Status write_whole_file(const fs::path& path, const std::string& bytes) {
  std::FILE* file = platform::open_c_file(path, "wb");
  // A plain file name has no parent, and create_directories on an empty path would fail, so the
  // directory step is skipped for it.
  if (file == nullptr) return fail(system_error(std::error_code(errno, std::generic_category())));
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  // errno is saved before fclose, which may overwrite it, so a short write reports the write's own
  // cause.
  const int write_errno = errno;
  const int close_result = std::fclose(file);
  if (written != bytes.size()) return fail(system_error(std::error_code(write_errno, std::generic_category())));
  if (close_result != 0) return fail(system_error(std::error_code(errno, std::generic_category())));
  return {};
}

}  // namespace

OrderedJson sync_report_json(const SyncReport& r) {
  OrderedJson j = OrderedJson::object();
  j["status"] = r.status;
  j["version"] = r.version;
  j["installDir"] = r.install_dir;
  j["peerId"] = r.peer_id;
  j["p2pTcpPort"] = r.p2p_tcp_port;
  j["p2pUdpPort"] = r.p2p_udp_port;
  j["totalChunks"] = r.total_chunks;
  j["chunksFromP2p"] = r.chunks_from_p2p;
  j["chunksFromWebseed"] = r.chunks_from_webseed;
  j["bytesFromP2p"] = r.bytes_from_p2p;
  j["bytesFromWebseed"] = r.bytes_from_webseed;
  j["zstdBytesFromP2p"] = r.zstd_bytes_from_p2p;
  j["zstdBytesFromWebseed"] = r.zstd_bytes_from_webseed;
  j["bytesUploadedP2p"] = r.bytes_uploaded_p2p;
  j["chunksUploadedP2p"] = r.chunks_uploaded_p2p;
  j["rejectedCorruptP2pChunks"] = r.rejected_corrupt_p2p_chunks;
  j["bannedPeers"] = r.banned_peers;
  j["reusedLocalChunks"] = r.reused_local_chunks;
  j["reusedLocalPercent"] = json_double(r.reused_local_percent);
  j["verifiedFiles"] = r.verified_files;
  j["totalBytes"] = r.total_bytes;
  j["elapsedSec"] = json_double(r.elapsed_sec);
  return j;
}

std::string sync_report_compact(const SyncReport& report) { return json_compact(sync_report_json(report)); }

std::string sync_report_pretty(const SyncReport& report) { return json_pretty(sync_report_json(report)); }

double reused_local_percent(std::uint64_t reused, std::uint64_t total) {
  if (total == 0) return 100.0;
  // Rounds to two decimals: reused 1 of total 3 gives 33.333… × 100 = 3333.33, rounded to 3333,
  // then divided by 100 to give 33.33.
  return std::round(static_cast<double>(reused) * 100.0 / static_cast<double>(total) * 100.0) / 100.0;
}

double elapsed_seconds_rounded(std::chrono::nanoseconds elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - whole;
  // Example: 1,234,567,890 ns gives 1 + 0.23456789, which rounds to 1.235.
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  return std::round(seconds * 1000.0) / 1000.0;
}

Status write_sync_report(const fs::path& path, const SyncReport& report) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(system_error(ec));
  }
  fs::path tmp = path;
  // A path without an extension gets ".json.tmp" appended.
  tmp.replace_extension("json.tmp");

  std::string bytes;
  try {
    // The JSON rendering may throw, so its message is returned as the error.
    bytes = sync_report_pretty(report);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (auto written = write_whole_file(tmp, bytes); !written) return written;

  // When rename_replace's result tests false the report is in place; any other result falls
  // through to the copy.
  if (!platform::rename_replace(tmp, path)) return {};
  // A rename can fail where a copy still works (another volume, a target held open).
  fs::copy_file(tmp, path, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(system_error(ec));
  (void)platform::delete_file(tmp);
  return {};
}

}  // namespace orv
