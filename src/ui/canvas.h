// A small software canvas: an RGBA image with 8 bits per channel and the shapes the
// showcase picture is drawn from (anti-aliased rounded rectangles, outlines, thick
// lines, text through a Font, and two composite widgets).
//
// Colours are 32-bit values with red in the lowest byte, then green, blue and alpha
// (0xAABBGGRR); `rgb` builds one from the usual #RRGGBB notation. Every pixel write
// outside the canvas is skipped, so no drawing call can fail. A Canvas is a plain
// value; it is not safe to draw into one from two threads at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ui/canvas_font.h"
#include "ui/theme.h"

namespace orv::ui {

using Colour = std::uint32_t;

// #RRGGBB (as the number 0xRRGGBB) with `alpha` to the canvas's 0xAABBGGRR.
[[nodiscard]] constexpr Colour rgb(std::uint32_t rrggbb, std::uint32_t alpha = 255) {
  return ((rrggbb >> 16) & 0xFF) | (rrggbb & 0xFF00) | ((rrggbb & 0xFF) << 16) | ((alpha & 0xFF) << 24);
}
// A colour of the launcher's palette with `alpha`.
[[nodiscard]] constexpr Colour rgb(theme::Rgb c, std::uint32_t alpha = 255) {
  return c.r | (static_cast<Colour>(c.g) << 8) | (static_cast<Colour>(c.b) << 16) | ((alpha & 0xFF) << 24);
}

class Canvas {
 public:
  // A width x height canvas, every pixel transparent black.
  Canvas(std::uint32_t width, std::uint32_t height);

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  // Row-major bytes R, G, B, A per pixel.
  [[nodiscard]] const std::vector<std::uint8_t>& pixels() const { return pixels_; }
  // The pixel at (x, y) as 0xAABBGGRR; the caller keeps (x, y) inside the canvas.
  [[nodiscard]] Colour pixel(std::uint32_t x, std::uint32_t y) const;

  // Replaces the pixel with `colour` as it is (no blending).
  void put_pixel(std::int32_t x, std::int32_t y, Colour colour);
  // put_pixel with `colour` made opaque over the inclusive ranges x0..x1, y0..y1.
  void fill_direct(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1, Colour colour);
  // Blends `colour` over the pixel by its alpha; the result is opaque. Alpha 0 leaves
  // the pixel; alpha of at least 0.999 replaces it.
  void blend_pixel(std::int32_t x, std::int32_t y, Colour colour);

  // Anti-aliased filled rounded rectangle; nothing when w <= 0. Coverage comes from the
  // signed distance of each pixel centre to the edge and scales the colour's alpha.
  void fill_rounded_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t radius,
                         Colour colour);
  // Anti-aliased outline one pixel wide, centred half a pixel inside the edge of the
  // rectangle that fill_rounded_rect would fill.
  void stroke_rounded_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t radius,
                           Colour colour);
  // Anti-aliased line about 3.6 pixels thick from (x0, y0) to (x1, y1) in the fixed
  // colour #080E12 (the check mark's ink).
  void draw_line_aa(float x0, float y0, float x1, float y1);
  // One line of UTF-8 text at `size` pixels; (x, y) is the pen start and the top of the
  // line. The glyph coverage is the alpha; the colour's own alpha is not used.
  void draw_text(const Font& font, float size, std::int32_t x, std::int32_t y, Colour colour, std::string_view text);

  // A w x h panel (radius 7) with a separator row under its title, drawn in `bold`.
  void draw_header_panel(const Font& bold, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                         std::string_view title);
  // A 354 x 114 telemetry card: accent bar at its left edge, label and sub-line in
  // `label_font`, the value in `value_font` in the accent colour.
  void draw_stat_card(const Font& label_font, const Font& value_font, std::int32_t x, std::int32_t y,
                      std::string_view label, std::string_view value, std::string_view sub, Colour accent);

 private:
  // Signed distance from (px + 0.5, py + 0.5) to the rounded rectangle's edge.
  static float rounded_rect_distance(std::int32_t px, std::int32_t py, std::int32_t x, std::int32_t y, std::int32_t w,
                                     std::int32_t h, std::int32_t radius);
  [[nodiscard]] bool inside(std::int32_t x, std::int32_t y) const;

  std::vector<std::uint8_t> pixels_;
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace orv::ui
