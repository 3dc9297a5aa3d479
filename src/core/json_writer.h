// JSON output of the launcher's records: keys in the order they were added, compact or
// pretty (two spaces), doubles in their shortest round-trip form keeping ".0",
// non-finite numbers as null, text written as UTF-8 (invalid bytes replaced).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orv {

using OrderedJson = nlohmann::ordered_json;

[[nodiscard]] std::string json_compact(const OrderedJson& value);
[[nodiscard]] std::string json_pretty(const OrderedJson& value);

}  // namespace orv
