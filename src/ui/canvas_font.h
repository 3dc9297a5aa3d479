// A parsed TrueType/OpenType font for the software canvas, and the loader that picks
// the first usable font file from a list with embedded bytes as the last resort.
//
// A Font owns a copy of its file bytes and its own FreeType instance; it is movable,
// not copyable. One Font must not be used from two threads at once (rasterising loads
// glyphs into the face's slot); different Fonts are independent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orv::ui {

// One horizontal run of covered pixels: `length` pixels from (x, y) to the right, each
// with anti-aliased coverage 0..255.
struct CoverageSpan {
  std::int32_t x;
  std::int32_t y;
  std::int32_t length;
  std::uint8_t coverage;
};
using CoverageSink = std::function<void(const CoverageSpan&)>;

class Font {
 public:
  // Parses face 0 of `bytes`. Error "Not a usable TrueType or OpenType font" with
  // FreeType's error code as the cause.
  [[nodiscard]] static Result<Font> parse(std::vector<std::uint8_t> bytes);

  Font(Font&&) noexcept;
  Font& operator=(Font&&) noexcept;
  ~Font();

  // Rasterises one line of UTF-8 `text` (invalid sequences draw as U+FFFD) at `size`
  // pixels, where size = ascent - descent of the font scaled. `x` is where the pen
  // starts, `y` the top of the line; the baseline lies ascent x scale below it. Each
  // character takes its glyph (the missing glyph when the font has none), the pen moves
  // by the pair kerning with the previous glyph, and then by the glyph's advance.
  // Covered pixels are handed to `sink` in canvas coordinates; spans may leave the
  // canvas (the sink clips). No line breaking, no shaping beyond pair kerning.
  void rasterize_line(float size, float x, float y, std::string_view text, const CoverageSink& sink) const;

 private:
  struct Impl;
  explicit Font(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The first of `candidates` whose whole file reads and parses as a font; unreadable or
// unparsable candidates are skipped silently. After the last one, a copy of `fallback`.
// Error: "Failed loading embedded TTF font" when the fallback does not parse either.
[[nodiscard]] Result<Font> load_font_with_fallback(std::span<const std::filesystem::path> candidates,
                                                   std::span<const std::uint8_t> fallback);

}  // namespace orv::ui
