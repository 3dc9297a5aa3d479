// The header check of a downloaded launcher executable.
//
// Before a self-update swaps a download in for the running launcher, the first bytes of
// the file must carry the magic of this platform's executable format, so a server that
// serves an HTML error page or a foreign binary under a valid signature cannot brick
// the launcher. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"

namespace orv::platform {

// Bytes of the file's head the checks need (the longest magic).
inline constexpr std::size_t kExecutableMagicBytes = 4;

// Windows PE: the head begins with "MZ". Error (head of at least 2 bytes):
// "Invalid Windows PE executable magic [0x.., 0x..]: expected 'MZ' [0x4d, 0x5a]".
[[nodiscard]] Status check_pe_magic(std::span<const std::uint8_t> head);

// ELF: the head begins with 0x7F 'E' 'L' 'F'. Error (head of at least 4 bytes):
// "Invalid ELF executable magic [0x.., 0x.., 0x.., 0x..]: expected '\x7fELF' [0x7f, 0x45, 0x4c, 0x46]"
// (the backslash sequence written out as four characters).
[[nodiscard]] Status check_elf_magic(std::span<const std::uint8_t> head);

// The check of the format this build runs as (PE on Windows, ELF elsewhere). `head`
// must hold at least kExecutableMagicBytes bytes; a shorter head fails the check.
[[nodiscard]] Status check_executable_header(std::span<const std::uint8_t> head);

}  // namespace orv::platform
