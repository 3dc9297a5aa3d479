#include "manifest/manifest_fetch.h"

#include <future>
#include <utility>

#include "core/encoding.h"
#include "manifest/manifest_json.h"
#include "manifest/signed_envelope.h"
#include "manifest/validation.h"

namespace orv {

Status check_unsigned_copy(const std::optional<Manifest>& copy, const Manifest& signed_manifest) {
  if (copy && (copy->version != signed_manifest.version || copy->files.size() != signed_manifest.files.size())) {
    return fail("Unsigned envelope manifest diverges from Ed25519-signed manifest payload");
  }
  return {};
}

Result<ReleaseIndexPtr> verify_manifest_reply(std::string_view body, std::string_view url,
                                              std::optional<std::string_view> pinned_key_hex) {
  const auto envelope_error = [url](Error cause) {
    return fail("Invalid JSON from " + std::string(url), std::move(cause));
  };
  // The unsigned copy is as large as the signed manifest but only compared with it at
  // the end, so it is read on a thread of its own while the rest goes on; its error,
  // when it has one, still comes first, as it ends the envelope's reading. The future
  // joins the thread on every way out.
  std::future<Result<Manifest>> copy_read;
  std::string token_storage;
  auto envelope = scan_manifest_envelope(body, token_storage, [&copy_read](JsonReader& reader) {
    copy_read = std::async(std::launch::async | std::launch::deferred, [at = reader]() mutable {
      return read_manifest(at);
    });
    return reader.skip_value();
  });
  std::optional<Manifest> copy;
  const auto take_copy = [&]() -> Status {
    if (!copy_read.valid()) return {};
    Result<Manifest> read = copy_read.get();
    if (!read) return fail(read.error());
    copy = std::move(*read);
    return {};
  };
  if (!envelope) {
    if (auto c = take_copy(); !c) return envelope_error(c.error());
    return envelope_error(envelope.error());
  }

  Result<VerifiedPayload> verified =
      verify_signed_envelope(envelope->public_key_hex, envelope->signed_token, pinned_key_hex);
  if (!verified) {
    if (auto c = take_copy(); !c) return envelope_error(c.error());
    return fail(verified.error());
  }
  Result<Manifest> manifest = parse_manifest_json(verified->text());
  Result<UniqueChunkTable> table = manifest ? validate_manifest(*manifest) : UniqueChunkTable{};
  if (auto c = take_copy(); !c) return envelope_error(c.error());
  if (!manifest) return fail(signed_payload_parse_error(manifest.error()));
  if (auto same = check_unsigned_copy(copy, *manifest); !same) return fail(same.error());
  if (!table) return fail(table.error());
  return build_chunk_index(std::move(*manifest), *table, std::move(verified->key_hex), envelope->webseed_max_mbps);
}

asio::awaitable<Result<ReleaseIndexPtr>> fetch_signed_manifest(net::Client client, std::string server_url,
                                                               std::optional<std::string> pinned_key_hex) {
  const std::string url = net::trim_trailing_slashes(server_url) + "/api/v1/dist/manifest.json";
  // The body (about a megabyte for a large release) is gathered whole before the reply is
  // handed over: handed over piece by piece it cost a wake-up of this task and of the
  // transfer's driver per piece, several milliseconds in all.
  net::Request request;
  request.url = url;
  request.gather_limit = kManifestBodyLimit;
  Result<net::Response> response = co_await client.send(std::move(request));
  if (!response) co_return fail("Failed connecting to VU8 distribution endpoint " + url, response.error());
  if (!response->is_success()) {
    std::string body = co_await net::error_page_text(*response);
    co_return fail("GET " + url + " returned HTTP " + response->status_text() + ": " + body);
  }
  Result<Bytes> body = co_await response->bytes(kManifestBodyLimit);
  if (!body) co_return fail("Invalid JSON from " + url, body.error());
  std::optional<std::string_view> pinned;
  if (pinned_key_hex) pinned = *pinned_key_hex;
  co_return verify_manifest_reply(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), url,
                                  pinned);
}

}  // namespace orv
