/*
 * Table-driven tests of the strict version parser, the newer-than check and the launcher version
 * override. Each parse case goes through parse_strict_semver and is checked against an expected
 * triple or an exact error message. The ordering test parses both sides before comparing. The
 * override test passes optional environment values to effective_launcher_version.
 */
#include "self_update/version.h"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orv {
namespace {

// One accepted input and the triple it must parse to. As the cases show, whitespace around the
// text and a single leading v or V are dropped.
struct ParseCase {
  const char* text;
  StrictVersion want;
};

TEST(ParseStrictSemverTest, AcceptsStrictVersions) {
  // The last case is the largest value a 64-bit component can hold, so UINT64_MAX itself must
  // parse without an overflow error.
  const std::array<ParseCase, 7> cases{{
      {"1.2.3", {1, 2, 3}},
      {" v1.2.3", {1, 2, 3}},
      {"v1.2.3 ", {1, 2, 3}},
      {"V1.2.3", {1, 2, 3}},
      {"0.0.0", {0, 0, 0}},
      {"10.0.0", {10, 0, 0}},
      {"18446744073709551615.0.0", {UINT64_MAX, 0, 0}},
  }};
  for (const auto& c : cases) {
    auto v = parse_strict_semver(c.text);
    // ASSERT ends the test at the first rejected input, so the dereference below never reads an
    // error value.
    ASSERT_TRUE(v) << c.text << ": " << v.error().chain();
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

struct RejectCase {
  const char* text;
  const char* message;
  const char* cause;  // nullptr: no cause
};

TEST(ParseStrictSemverTest, RejectsWithExactMessages) {
  // A wrong number of parts quotes the whole input. A bad component quotes the part and the input.
  // Only the overflow cases carry a cause, and its text is never compared, so "" here only means
  // that a cause exists.
  const std::array<RejectCase, 14> cases{{
      {"1.2", "Invalid strict SemVer '1.2': expected MAJOR.MINOR.PATCH", nullptr},
      {"1.2.3.4", "Invalid strict SemVer '1.2.3.4': expected MAJOR.MINOR.PATCH", nullptr},
      {"v", "Invalid strict SemVer 'v': expected MAJOR.MINOR.PATCH", nullptr},
      {"", "Invalid strict SemVer '': expected MAJOR.MINOR.PATCH", nullptr},
      {" 2.2 ", "Invalid strict SemVer ' 2.2 ': expected MAJOR.MINOR.PATCH", nullptr},
      {"1..3", "Invalid SemVer component '' in '1..3'", nullptr},
      {"1.2.3-beta", "Invalid SemVer component '3-beta' in '1.2.3-beta'", nullptr},
      {"+1.2.3", "Invalid SemVer component '+1' in '+1.2.3'", nullptr},
      {"vv1.2.3", "Invalid SemVer component 'vv1' in 'vv1.2.3'", nullptr},
      {"v.1.2", "Invalid SemVer component 'v' in 'v.1.2'", nullptr},
      {"01.2.3", "Leading zero not allowed in SemVer component '01' in '01.2.3'", nullptr},
      {"1.2.00", "Leading zero not allowed in SemVer component '00' in '1.2.00'", nullptr},
      {"18446744073709551616.0.0", "SemVer integer overflow in '18446744073709551616.0.0'", ""},
      {"1.99999999999999999999.0", "SemVer integer overflow in '1.99999999999999999999.0'", ""},
  }};
  for (const auto& c : cases) {
    auto v = parse_strict_semver(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message);
    // Only the presence of a cause is compared, not its wording.
    EXPECT_EQ(v.error().cause() != nullptr, c.cause != nullptr) << c.text;
  }
}

TEST(StrictVersionOrderTest, OnlyStrictlyGreaterIsNewer) {
  struct Case {
    const char* remote;
    const char* current;
    bool newer;
  };
  // "1.10.0" beating "1.9.9" shows that components compare as numbers, not text. "v2.2.12" equals
  // "2.2.12" because the prefix is gone after parsing.
  const std::array<Case, 6> cases{{
      {"1.10.0", "1.9.9", true},
      {"2.2.12", "2.2.12", false},
      {"2.2.11", "2.2.12", false},
      {"v2.2.12", "2.2.12", false},
      {"3.0.0", "2.99.99", true},
      {"2.2.13", "2.2.12", true},
  }};
  for (const auto& c : cases) {
    // Both sides are dereferenced unchecked, so every case here must be text the parser accepts.
    EXPECT_EQ(is_newer_version(*parse_strict_semver(c.remote), *parse_strict_semver(c.current)), c.newer)
        << c.remote << " vs " << c.current;
  }
}

TEST(EffectiveLauncherVersionTest, UsesATrimmedValidOverride) {
  struct Case {
    std::optional<platform::EnvValue> env;
    const char* want;
  };
  // The override is trimmed before use. An absent or all-blank value gives the built-in "2.2.12".
  // "2.2" is returned as it stands, so the override need not be strict SemVer. The value whose
  // flag is false falls back as well.
  const std::array<Case, 5> cases{{
      {std::nullopt, "2.2.12"},
      {platform::EnvValue{" 2.2.9 ", true}, "2.2.9"},
      {platform::EnvValue{"   ", true}, "2.2.12"},
      {platform::EnvValue{"2.2", true}, "2.2"},
      {platform::EnvValue{"2.2.\xff", false}, "2.2.12"},
  }};
  for (const auto& c : cases) EXPECT_EQ(effective_launcher_version(c.env), c.want);
}

}  // namespace
}  // namespace orv
