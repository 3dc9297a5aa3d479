/*
 * Drives one launcher self-update as asio coroutines. run_self_update checks the current version,
 * fetches the metadata envelope and verifies it, and compares versions. When the remote version is
 * newer, it downloads into a staging file next to the executable and installs from there. File
 * creation, writes and syncing go to the blocking pool through `blocking`, while network reads
 * stay on the coroutine. With `soft_fail`, unreachable servers and some HTTP statuses produce a
 * Skipped outcome instead of an error.
 */
#include "self_update/self_update.h"

#include <utility>

#include "chunk_store/file_io.h"
#include "core/encoding.h"
#include "net/runtime.h"
#include "self_update/staging.h"
#include "self_update/version.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Runs `f` (returning Result<T>) on the blocking pool; a panic becomes the error.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F f) {
  // There are two layers of result. The outer one carries a failure of the pool run itself; the
  // inner one is `f`'s own result and is passed on unchanged.
  auto outer = co_await net::run_blocking(std::move(f));
  if (!outer) co_return tl::unexpected(std::move(outer).error());
  co_return std::move(*outer);
}

// "GET {url} returned HTTP {status}: {body}", the body as net::error_page_text gives it.
asio::awaitable<Error> http_status_error(net::Response& response, const std::string& url) {
  const std::string text = co_await net::error_page_text(response);
  co_return Error("GET " + url + " returned HTTP " + response.status_text() + ": " + text);
}

using MetaFetch = std::variant<LauncherMetaEnvelope, Skipped>;

asio::awaitable<Result<MetaFetch>> fetch_launcher_meta(const net::Client& client, const std::string& url,
                                                       const std::string& current_version, bool soft_fail) {
  auto response = co_await client.get(url);
  if (!response) {
    const std::string reason = response.error().chain();
    if (soft_fail) co_return MetaFetch(Skipped{current_version, "Network unreachable: " + reason});
    co_return tl::unexpected(Error("Failed connecting to launcher self-update endpoint " + url + ": " + reason));
  }
  if (!response->is_success()) {
    const std::uint16_t status = response->status();
    Error error = co_await http_status_error(*response, url);
    // With `soft_fail`, only 404 and 500–599 are skipped. Other statuses such as 403, and every
    // parse failure, stay errors. The error page body is read before this decision in either case.
    if (soft_fail && (status == 404 || (status >= 500 && status <= 599))) {
      co_return MetaFetch(Skipped{current_version, "HTTP " + response->status_text()});
    }
    co_return tl::unexpected(std::move(error));
  }
  // The body is capped at net::kSmallReplyLimit. A read failure is reported through the same
  // "Invalid JSON from" error as a parse failure.
  auto body = co_await response->text(net::kSmallReplyLimit);
  Result<LauncherMetaEnvelope> envelope =
      body ? parse_launcher_meta_envelope_json(*body) : Result<LauncherMetaEnvelope>(tl::unexpected(body.error()));
  if (!envelope) co_return tl::unexpected(Error("Invalid JSON from " + url, std::move(envelope).error()));
  co_return MetaFetch(std::move(*envelope));
}

Status write_piece(File& file, const Bytes& piece, const fs::path& staging_path) {
  if (auto s = file.write_all(piece); !s) return fail("Failed writing to " + path_text(staging_path), s.error());
  return {};
}

Status sync_and_close(File& file) {
  if (auto s = file.sync_all(); !s) return s;
  return file.close();
}

// The download proper; the caller removes the staging file when this fails.
asio::awaitable<Status> stream_to_staging(const LauncherMeta& meta, const std::string& url,
                                          const fs::path& staging_path, const net::Client& client,
                                          const SelfUpdateProgress& progress) {
  auto response = co_await client.get(url);
  if (!response) co_return fail("Failed requesting launcher binary from " + url, std::move(response).error());
  if (!response->is_success()) co_return fail(co_await http_status_error(*response, url));
  // A declared length is checked before the staging file is created, so a mismatched reply creates
  // no file. A missing length is left to the tally.
  if (const auto length = response->content_length()) {
    if (auto s = check_declared_length(*length, meta.size); !s) co_return s;
  }
  auto create = [&staging_path] { return File::create_truncate(staging_path); };
  auto file = co_await blocking(std::move(create));
  if (!file) co_return fail("Failed creating staging file " + path_text(staging_path), std::move(file).error());

  DownloadTally tally(meta.size, meta.sha256);
  for (;;) {
    auto piece = co_await response->next_piece();
    if (!piece) co_return fail("Network error while streaming launcher update", std::move(piece).error());
    if (!*piece) break;
    // Each piece goes through the tally before it is written, so a piece the tally rejects never
    // reaches the staging file.
    if (auto s = tally.accept(**piece); !s) co_return s;
    // The lambda captures locals by reference. The coroutine stays suspended until the pool has
    // run the lambda, so those locals are still alive.
    auto write = [&file, &piece, &staging_path] { return write_piece(*file, **piece, staging_path); };
    if (auto s = co_await blocking(std::move(write)); !s) co_return s;
    if (progress) progress(self_update_progress_text(meta.launcher_version, tally.received(), meta.size));
  }
  auto finish = [&file] { return sync_and_close(*file); };
  // The file is synced and closed before the tally's final verdict, so a verdict of success refers
  // to data already on disk.
  if (auto s = co_await blocking(std::move(finish)); !s) co_return s;
  co_return tally.finish();
}

}  // namespace

// The parameters are taken by value so they live in this coroutine's frame across its suspensions.
// stream_to_staging holds references to them.
asio::awaitable<Status> download_to_staging(const LauncherMeta& meta, std::string url, fs::path staging_path,
                                            net::Client client, SelfUpdateProgress progress) {
  // remove_file_quietly ignores a missing file, so no existence check is needed.
  remove_file_quietly(staging_path);
  Status s = co_await stream_to_staging(meta, url, staging_path, client, progress);
  if (!s) remove_file_quietly(staging_path);
  co_return s;
}

asio::awaitable<Result<SelfUpdateOutcome>> run_self_update(std::optional<std::string> pinned_key,
                                                           SelfUpdateProgress progress, std::string server_url,
                                                           std::string current_version, fs::path exe_path,
                                                           net::Client client, bool soft_fail) {
  const auto current = parse_strict_semver(current_version);
  if (!current) co_return tl::unexpected(Error("Invalid current launcher SemVer", current.error()));
  const std::string base = net::trim_trailing_slashes(server_url);
  const std::string meta_url = base + "/api/v1/dist/launcher-meta.json";
  auto fetched = co_await fetch_launcher_meta(client, meta_url, current_version, soft_fail);
  if (!fetched) co_return tl::unexpected(std::move(fetched).error());
  if (auto* skipped = std::get_if<Skipped>(&*fetched)) co_return SelfUpdateOutcome(std::move(*skipped));

  auto meta = verify_launcher_meta(std::get<LauncherMetaEnvelope>(*fetched), pinned_key);
  if (!meta) co_return tl::unexpected(std::move(meta).error());
  const auto remote = parse_strict_semver(meta->launcher_version);  // checked by verify_launcher_meta
  // An equal or older remote version gives UpToDate, so this code never installs a downgrade or
  // reinstalls the same version.
  if (!remote || !is_newer_version(*remote, *current)) {
    co_return SelfUpdateOutcome(UpToDate{current_version, meta->launcher_version, exe_path});
  }

  if (progress) progress(self_update_start_text(meta->launcher_version));
  const fs::path staging_path = staged_update_path(exe_path);
  Status downloaded = co_await download_to_staging(*meta, base + meta->download_path, staging_path, client, progress);
  if (!downloaded) co_return tl::unexpected(std::move(downloaded).error());
  // Installation runs only after the download and its tally have succeeded. The download path has
  // already passed check_download_path.
  if (auto installed = install_staged_update(exe_path, staging_path); !installed) {
    co_return tl::unexpected(std::move(installed).error());
  }
  co_return SelfUpdateOutcome(Updated{current_version, meta->launcher_version, meta->sha256, exe_path, meta->size});
}

}  // namespace orv
