// The signed-manifest step of a sync: download the release's manifest envelope,
// check its Ed25519 signature and turn the signed manifest into a `ReleaseIndex`.
//
// Nothing is written anywhere; the function holds no lock and adds no time limit of
// its own (the client's limits apply). It is a coroutine run inside the sync task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "manifest/manifest_json.h"
#include "manifest/release_index.h"
#include "net/http_client.h"

namespace orv {

// The largest manifest envelope read. The envelope carries the signed manifest twice:
// base64url-encoded in the token (4/3 of its size) and, by default, as the unsigned copy,
// so it is about 7/3 of the manifest. A manifest costs about 180 bytes a file and 130 a
// chunk reference; a release of 300,000 files and 500 GB (game-like paths, about 470,000
// chunk references) has a 104 MiB manifest and a 242 MiB envelope. 512 MiB admits that
// release with the copy even at one chunk reference per 0.4 MiB (1.35 million), and still
// stops a server that sends an endless body.
inline constexpr std::size_t kManifestBodyLimit = std::size_t{512} << 20;

// GETs "{server_url without trailing '/'}/api/v1/dist/manifest.json" and returns the
// verified release index. `pinned_key_hex`: the only public key to accept (blank counts
// as none). Errors, first failure wins:
//  - "Failed connecting to VU8 distribution endpoint {url}" (cause: the client's error);
//  - "GET {url} returned HTTP {status and reason}: {body}" (net::error_page_text);
//  - "Invalid JSON from {url}" (cause: the body's read error, a body over
//    kManifestBodyLimit included, or the envelope's JSON error; the body is read as it
//    arrives, so a JSON error found before its end is reported without the rest);
//  - the signed-envelope check's errors as they are;
//  - "Failed parsing Ed25519-signed UTF-8 JSON payload" (cause: the JSON error);
//  - "Unsigned envelope manifest diverges from Ed25519-signed manifest payload" when the
//    envelope's unsigned copy differs in version or in its number of files;
//  - the manifest validation's errors as they are.
[[nodiscard]] asio::awaitable<Result<ReleaseIndexPtr>> fetch_signed_manifest(net::Client client, std::string server_url,
                                                                             std::optional<std::string> pinned_key_hex);

// The checks fetch_signed_manifest runs on a reply's body, from "Invalid JSON from {url}"
// (for the envelope's JSON error) on, with the same errors in the same order, the body
// read in pieces of at most `piece_bytes` as it would arrive. Pure (no I/O).
[[nodiscard]] Result<ReleaseIndexPtr> verify_manifest_reply(std::string_view body, std::string_view url,
                                                            std::optional<std::string_view> pinned_key_hex,
                                                            std::size_t piece_bytes = SIZE_MAX);

// The unsigned copy's agreement with the signed manifest (version byte for byte and
// file count); no other field is compared. Error: the divergence message above.
[[nodiscard]] Status check_unsigned_copy(const std::optional<ManifestCopySummary>& copy,
                                         const Manifest& signed_manifest);

}  // namespace orv
