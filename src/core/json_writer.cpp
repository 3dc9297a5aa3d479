/*
 * Serializes ordered JSON to text, compact or indented by two spaces.
 */
#include "core/json_writer.h"

namespace orv {

std::string json_compact(const OrderedJson& value) {
  // Indent -1 gives one line; replace substitutes invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orv
