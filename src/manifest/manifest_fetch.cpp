#include "manifest/manifest_fetch.h"

#include <utility>

#include "core/encoding.h"
#include "manifest/manifest_json.h"
#include "manifest/signed_envelope.h"
#include "manifest/validation.h"

namespace orv {

namespace {

// Steps after the envelope is in hand: signature, payload, copy, validation, index.
Result<ReleaseIndexPtr> verify_envelope(const ManifestEnvelope& envelope, const std::optional<std::string>& pinned) {
  std::optional<std::string_view> pinned_view;
  if (pinned) pinned_view = *pinned;
  Result<VerifiedPayload> verified =
      verify_signed_envelope(envelope.public_key_hex, envelope.signed_token, pinned_view);
  if (!verified) return fail(verified.error());
  Result<Manifest> manifest = parse_manifest_json(verified->text());
  if (!manifest) return fail(signed_payload_parse_error(manifest.error()));
  if (auto same = check_unsigned_copy(envelope.manifest, *manifest); !same) return fail(same.error());
  Result<UniqueChunkTable> table = validate_manifest(*manifest);
  if (!table) return fail(table.error());
  return build_chunk_index(std::move(*manifest), *table, std::move(verified->key_hex), envelope.webseed_max_mbps);
}

}  // namespace

Status check_unsigned_copy(const std::optional<Manifest>& copy, const Manifest& signed_manifest) {
  if (copy && (copy->version != signed_manifest.version || copy->files.size() != signed_manifest.files.size())) {
    return fail("Unsigned envelope manifest diverges from Ed25519-signed manifest payload");
  }
  return {};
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
  Result<ManifestEnvelope> envelope =
      parse_manifest_envelope(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!envelope) co_return fail("Invalid JSON from " + url, envelope.error());
  co_return verify_envelope(*envelope, pinned_key_hex);
}

}  // namespace orv
