// sanitize_manifest_path on arbitrary text: an accepted path is relative and made of
// plain segments only, and sanitising its text again gives the same path (unless
// white space at the ends of that text would be trimmed away).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/encoding.h"
#include "manifest/validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto path = orv::sanitize_manifest_path(text);
  if (!path) return 0;
  if (path->empty() || path->is_absolute() || path->has_root_name() || path->has_root_directory()) std::abort();
  for (const auto& segment : *path) {
    const std::string s = segment.string();
    if (s.empty() || s == "." || s == ".." || s.find_first_of("/\\:") != std::string::npos ||
        s.find('\0') != std::string::npos)
      std::abort();
  }
  const std::string again = path->string();
  if (orv::trim_unicode(again) != again) return 0;  // a segment ends or starts with white space
  auto second = orv::sanitize_manifest_path(again);
  if (!second || *second != *path) std::abort();
  return 0;
}
