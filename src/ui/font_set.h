// The launcher's own font set: TrueType data compiled into the binary at build time,
// looked up by face name. The window and the showcase renderer read the same data.
//
// Faces: "Ubuntu-Light" (a proportional face) and "Hack" (a monospace face).
// The data is immutable and lives for the whole process; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orv::ui {

// The font file bytes of the face called `name`. Empty when the name is not a face of
// the set, or when the face's file was missing when the launcher was built.
[[nodiscard]] std::span<const std::uint8_t> font_data(std::string_view name);

}  // namespace orv::ui
