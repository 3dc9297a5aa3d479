// HTTP status codes as the launcher shows them.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::net {

// The standard reason phrase of `code` (the IANA HTTP status code registry, RFC 9110
// wording), or none for a code without one.
[[nodiscard]] std::optional<std::string_view> reason_phrase(std::uint16_t code);

// The code, a space and its reason phrase ("404 Not Found"), or "<unknown status code>"
// in place of the phrase ("599 <unknown status code>").
[[nodiscard]] std::string status_text(std::uint16_t code);

// Whether `code` is in 200..299.
[[nodiscard]] constexpr bool is_success_status(std::uint16_t code) {
  return code >= 200 && code <= 299;
}

}  // namespace orv::net
