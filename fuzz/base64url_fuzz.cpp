// decode_base64url_nopad on arbitrary text: whatever it accepts must encode back to
// the same (trimmed) text, since the decoder refuses every non-canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = orv::decode_base64url_nopad(text);
  if (!decoded) return 0;
  const std::string_view trimmed = orv::trim_unicode(text);
  if (orv::encode_base64url_nopad(*decoded) != trimmed) std::abort();
  if (decoded->size() != trimmed.size() * 3 / 4) std::abort();
  return 0;
}
