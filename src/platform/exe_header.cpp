/*
 * Checks that the first bytes of a file carry the magic of this build's executable format and
 * returns an empty Status on a match or a failure naming the bytes seen. check_executable_header
 * refuses a head shorter than kExecutableMagicBytes and then picks the PE or ELF check at compile
 * time. Each check compares a fixed byte array with starts_with and, on a mismatch, builds its
 * message from byte_list and hex_byte.
 */
#include "platform/exe_header.h"

#include <array>
#include <string>

namespace orv::platform {

namespace {

std::string hex_byte(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Takes the high nibble, then the low one: 0x7f gives kDigits[7] and kDigits[15], so "0x7f".
  return std::string{'0', 'x', kDigits[b >> 4], kDigits[b & 0x0f]};
}

// "[0x.., 0x..]" of the first `n` bytes of `head` (missing bytes are shown as 0x00).
std::string byte_list(std::span<const std::uint8_t> head, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    // Padding with 0x00 keeps the list at n entries even for a short head: {0x4d} with n = 2 gives
    // "[0x4d, 0x00]".
    out += hex_byte(i < head.size() ? head[i] : 0);
  }
  return out + "]";
}

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> head, const std::array<std::uint8_t, N>& magic) {
  // A head shorter than the magic can never match, and this also keeps the loop from reading past
  // the span.
  if (head.size() < N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (head[i] != magic[i]) return false;
  }
  return true;
}

}  // namespace

Status check_pe_magic(std::span<const std::uint8_t> head) {
  static constexpr std::array<std::uint8_t, 2> kMz{0x4d, 0x5a};
  if (starts_with(head, kMz)) return {};
  return fail("Invalid Windows PE executable magic " + byte_list(head, kMz.size()) + ": expected 'MZ' [0x4d, 0x5a]");
}

Status check_elf_magic(std::span<const std::uint8_t> head) {
  static constexpr std::array<std::uint8_t, 4> kElf{0x7f, 0x45, 0x4c, 0x46};
  if (starts_with(head, kElf)) return {};
  return fail("Invalid ELF executable magic " + byte_list(head, kElf.size()) +
              ": expected '\\x7fELF' [0x7f, 0x45, 0x4c, 0x46]");
}

Status check_executable_header(std::span<const std::uint8_t> head) {
  // This runs before either check, so on Windows a two-byte "MZ" head still fails here because
  // four bytes are needed.
  if (head.size() < kExecutableMagicBytes) {
    return fail("Executable header of " + std::to_string(head.size()) + " bytes is too short to check");
  }
#ifdef _WIN32
  return check_pe_magic(head);
#else
  return check_elf_magic(head);
#endif
}

}  // namespace orv::platform
