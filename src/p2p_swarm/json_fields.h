// Record fields of the swarm's JSON messages whose values are fixed-width numbers.
//
// `read_record` (core/json_reader.h) takes one reader per field; the common types have
// `json_field`, and these add the narrower unsigned numbers the tracker and the relay
// use. Pure; the referenced output must outlive the read.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json_reader.h"

namespace orv::swarm_json {

// An optional field read with `JsonReader::read_u32` into `out`.
[[nodiscard]] inline JsonField u32_field(std::string_view key, std::uint32_t& out) {
  return JsonField{
      key, false, [&out](JsonReader& r) { return read_json_into(r, out, [](JsonReader& x) { return x.read_u32(); }); }};
}

// An optional field read with `JsonReader::read_u16` into `out`.
[[nodiscard]] inline JsonField u16_field(std::string_view key, std::uint16_t& out) {
  return JsonField{
      key, false, [&out](JsonReader& r) { return read_json_into(r, out, [](JsonReader& x) { return x.read_u16(); }); }};
}

}  // namespace orv::swarm_json
