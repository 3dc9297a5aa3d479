// Strict launcher versions: MAJOR.MINOR.PATCH with unsigned 64-bit parts.
//
// The launcher compares the version announced in signed metadata with its own and
// installs only a strictly newer one (never a downgrade). Pure functions and values;
// safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/platform.h"

namespace orv {

struct StrictVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Field by field: major, then minor, then patch.
  auto operator<=>(const StrictVersion&) const = default;
};

// Parses "MAJOR.MINOR.PATCH", white space around it and one leading 'v' or 'V' (when a
// digit follows) allowed. Each part is a non-empty run of ASCII digits without a
// leading zero (a lone "0" is fine) that fits 64 bits. Messages quote `text` as given.
// Errors: "Invalid strict SemVer '{}': expected MAJOR.MINOR.PATCH";
// "Invalid SemVer component '{}' in '{}'";
// "Leading zero not allowed in SemVer component '{}' in '{}'";
// "SemVer integer overflow in '{}'" (caused by the integer parser's error).
[[nodiscard]] Result<StrictVersion> parse_strict_semver(std::string_view text);

// Whether `remote` should replace `current`: only when strictly greater.
[[nodiscard]] inline bool is_newer_version(const StrictVersion& remote, const StrictVersion& current) {
  return remote > current;
}

// The version the launcher runs as: the value of HV_TEST_OVERRIDE_LAUNCHER_VERSION
// (`override_env`) trimmed, when it is set, valid Unicode and not blank; otherwise the
// built-in kLauncherVersion.
[[nodiscard]] std::string effective_launcher_version(const std::optional<platform::EnvValue>& override_env);

}  // namespace orv
