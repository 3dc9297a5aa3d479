/*
 * Parses strict MAJOR.MINOR.PATCH text into a StrictVersion and picks the version the launcher
 * runs as. parse_strict_semver trims the text, drops one 'v' prefix, splits on every dot and hands
 * each of the three parts to parse_component. The first component error ends the parse.
 */
#include "self_update/version.h"

#include <array>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/encoding.h"

namespace orv {

namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Empty parts are kept: "1..2" gives "1", "", "2" and "1.2." ends in "", so these fail as
// components rather than on the part count.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

Result<std::uint64_t> parse_component(std::string_view part, std::string_view whole) {
  // Appended piece by piece: GCC 12 misreads "'" + std::string(...) as an overlapping
  // copy (-Wrestrict) when optimising.
  std::string quoted = "'";
  quoted.append(part).append("' in '").append(whole).append("'");
  if (part.empty()) return fail("Invalid SemVer component " + quoted);
  for (char c : part) {
    if (!is_ascii_digit(c)) return fail("Invalid SemVer component " + quoted);
  }
  if (part.size() > 1 && part[0] == '0') {
    return fail("Leading zero not allowed in SemVer component " + quoted);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits exactly when value <= (UINT64_MAX - digit) / 10. Example:
    // 1844674407370955161 with digit 5 gives UINT64_MAX, while with digit 6 the bound is
    // 1844674407370955160 and the parse fails.
    if (value > (UINT64_MAX - digit) / 10) {
      return fail("SemVer integer overflow in '" + std::string(whole) + "'",
                  Error("number too large to fit in an unsigned 64-bit integer"));
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<StrictVersion> parse_strict_semver(std::string_view text) {
  std::string_view t = trim_unicode(text);
  // The prefix is stripped only when a digit follows, so "v" alone fails the part count and
  // "va.1.2" fails as a component.
  if (t.size() > 1 && (t[0] == 'v' || t[0] == 'V') && is_ascii_digit(t[1])) t.remove_prefix(1);
  const auto parts = split_dots(t);
  if (parts.size() != 3) {
    return fail("Invalid strict SemVer '" + std::string(text) + "': expected MAJOR.MINOR.PATCH");
  }
  std::array<std::uint64_t, 3> values{};
  // Messages quote the original `text`, not the trimmed one.
  for (std::size_t i = 0; i < 3; ++i) values[i] = ORV_TRY(parse_component(parts[i], text));
  return StrictVersion{values[0], values[1], values[2]};
}

std::string effective_launcher_version(const std::optional<platform::EnvValue>& override_env) {
  // An override that is unset, invalid Unicode or blank after trimming falls back to the built-in
  // value; the override is not parsed as SemVer here.
  if (override_env && override_env->valid_unicode) {
    const std::string_view trimmed = trim_unicode(override_env->value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return kLauncherVersion;
}

}  // namespace orv
