// Feeds arbitrary bytes to the envelope reader and, when it reads, runs the signature
// check on what it holds; the same bytes are also tried as a token under a fixed
// genuine key, which exercises the token split and both decoders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "manifest/manifest_json.h"
#include "manifest/signed_envelope.h"

namespace {
// RFC 8032 section 7.1, test 1.
constexpr std::string_view kKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto as_token = orv::verify_signed_envelope(kKey, text, std::nullopt);
  if (as_token) std::abort();  // nothing here holds a signature made by that key

  auto envelope = orv::parse_manifest_envelope(text);
  if (!envelope) return 0;
  // A copy whose channel is not the default lends its channel as a pinned key, so
  // the fuzzer reaches the pinned-key paths too.
  std::optional<std::string_view> pinned;
  if (envelope->manifest && envelope->manifest->channel != orv::default_channel()) pinned = envelope->manifest->channel;
  auto verified = orv::verify_signed_envelope(envelope->public_key_hex, envelope->signed_token, pinned);
  if (verified) {
    // Only reachable with a genuine signature; the payload must then read or fail cleanly.
    auto manifest = orv::parse_manifest_json(verified->text());
    (void)manifest;
  }
  return 0;
}
