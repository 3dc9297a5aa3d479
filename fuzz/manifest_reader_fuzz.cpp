// Feeds arbitrary bytes to the manifest reader, then to the validation and the
// release index when the text reads as a manifest, checking their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_reader.h"
#include "manifest/manifest_json.h"
#include "manifest/release_index.h"
#include "manifest/validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every text the record reader accepts is well-formed JSON for the plain skipper too.
  orv::JsonReader generic(text);
  const bool well_formed = generic.skip_value() && generic.finish();

  auto manifest = orv::parse_manifest_json(text);
  if (!manifest) return 0;
  if (!well_formed) std::abort();

  auto table = orv::validate_manifest(*manifest);
  if (!table) return 0;
  auto index = orv::build_chunk_index(*manifest, *table, "key", 50.0);
  if (index->unique_chunks.size() != table->size()) std::abort();
  for (std::size_t k = 0; k < index->unique_chunks.size(); ++k) {
    const auto& chunk = index->unique_chunks[k];
    if (chunk.index != k || index->index_of(chunk.digest) != k) std::abort();
    if (k > 0 && !(index->unique_chunks[k - 1].digest < chunk.digest)) std::abort();
  }
  return 0;
}
