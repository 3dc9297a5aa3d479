/*
 * Checks the PE and ELF magic checks on short file heads, then the native check on a truncated and
 * a complete ELF head. Each case gives the leading bytes and the message each check must return,
 * with nullptr meaning the check accepts those bytes.
 */
#include "platform/exe_header.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv::platform {
namespace {

// One head tried against both checks, with the exact message each must give.
struct Case {
  std::vector<std::uint8_t> head;
  const char* pe_error;   // nullptr: accepted
  const char* elf_error;  // nullptr: accepted
};

TEST(ExecutableHeaderTest, ChecksMagicOfEachFormat) {
  // The third case carries a fifth byte and still passes ELF, since that message quotes only four
  // bytes. The second case is the PE pair in swapped order.
  const std::array<Case, 4> cases{{
      {{0x4d, 0x5a, 0x90, 0x00},
       nullptr,
       "Invalid ELF executable magic [0x4d, 0x5a, 0x90, 0x00]: expected '\\x7fELF' [0x7f, 0x45, 0x4c, 0x46]"},
      {{0x5a, 0x4d, 0x00, 0x00},
       "Invalid Windows PE executable magic [0x5a, 0x4d]: expected 'MZ' [0x4d, 0x5a]",
       "Invalid ELF executable magic [0x5a, 0x4d, 0x00, 0x00]: expected '\\x7fELF' [0x7f, 0x45, 0x4c, 0x46]"},
      {{0x7f, 0x45, 0x4c, 0x46, 0x02},
       "Invalid Windows PE executable magic [0x7f, 0x45]: expected 'MZ' [0x4d, 0x5a]",
       nullptr},
      {{0x7f, 0x45, 0x4c, 0x47},
       "Invalid Windows PE executable magic [0x7f, 0x45]: expected 'MZ' [0x4d, 0x5a]",
       "Invalid ELF executable magic [0x7f, 0x45, 0x4c, 0x47]: expected '\\x7fELF' [0x7f, 0x45, 0x4c, 0x46]"},
  }};
  for (const auto& c : cases) {
    const auto pe = check_pe_magic(c.head);
    const auto elf = check_elf_magic(c.head);
    // An accepted result maps to "", so a nullptr case compares equal to it, and an unexpected
    // acceptance shows up as a mismatch against the wanted message.
    EXPECT_EQ(pe ? "" : pe.error().message(), c.pe_error ? c.pe_error : "");
    EXPECT_EQ(elf ? "" : elf.error().message(), c.elf_error ? c.elf_error : "");
  }
}

TEST(ExecutableHeaderTest, NativeCheckNeedsTheWholeMagic) {
  const std::vector<std::uint8_t> elf{0x7f, 0x45, 0x4c};
  // Three of the four ELF bytes: too short a head must be refused, not read past its end.
  EXPECT_FALSE(check_executable_header(elf));
#ifndef _WIN32
  // Only off Windows is the complete ELF head expected to pass the native check.
  const std::vector<std::uint8_t> full{0x7f, 0x45, 0x4c, 0x46};
  EXPECT_TRUE(check_executable_header(full));
#endif
}

}  // namespace
}  // namespace orv::platform
