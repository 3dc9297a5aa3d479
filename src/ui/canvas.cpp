/*
 * Draws into a byte buffer of four bytes per pixel in R, G, B, A order, row after row. put_pixel
 * and blend_pixel are the only writers, and both drop coordinates that inside rejects, so each
 * shape can loop over a clipped box with no further checks. Shapes compute a coverage of 0..1 for
 * each pixel: from a signed distance for rounded rectangles, from the distance to a segment for
 * lines, and from the font's spans for text. They scale the colour's alpha by that coverage and
 * blend. The two widgets draw fill, stroke, separator or accent bar, and text in that order, so
 * each later layer blends over the earlier ones.
 */
#include "ui/canvas.h"

#include <algorithm>
#include <cmath>

namespace orv::ui {
namespace {

// draw_line_aa passes 255 as the alpha for this ink, so the check mark is always drawn at full
// strength scaled only by coverage.
constexpr Colour kCheckInk = rgb(theme::kActionText);

// Shift 0 gives red, 8 green, 16 blue and 24 alpha in the 0xAABBGGRR layout.
std::uint8_t channel(Colour c, int shift) { return static_cast<std::uint8_t>((c >> shift) & 0xFF); }

// Alpha byte for `coverage` (0..1) of a colour with alpha `alpha`.
Colour with_coverage(Colour colour, float coverage, std::uint32_t alpha) {
  // The result is rounded and clamped: coverage 0.5 of alpha 200 gives 100. Only the top byte is
  // replaced, and the red, green and blue bytes are kept.
  const long a = std::clamp(std::lround(coverage * static_cast<float>(alpha)), 0L, 255L);
  return (colour & 0x00FFFFFFu) | (static_cast<Colour>(a) << 24);
}

// The inclusive range lo..hi limited to 0..size-1 (empty when hi < lo afterwards).
struct Span {
  std::int64_t lo;
  std::int64_t hi;
};
// Works in 64 bits so that bounds such as x + w - 1 or x - 1 cannot overflow int32 before
// clipping. For example, lo -3 and hi 10 with size 8 give 0..7. A size of 0 gives hi -1, which is
// an empty span.
Span clip(std::int64_t lo, std::int64_t hi, std::uint32_t size) {
  return {std::max<std::int64_t>(lo, 0), std::min<std::int64_t>(hi, static_cast<std::int64_t>(size) - 1)};
}

}  // namespace

// The product is formed in size_t, so width x height x 4 does not wrap at 32 bits.
Canvas::Canvas(std::uint32_t width, std::uint32_t height)
    : pixels_(static_cast<std::size_t>(width) * height * 4, 0), width_(width), height_(height) {}

bool Canvas::inside(std::int32_t x, std::int32_t y) const {
  // The sign tests come first, so the casts to unsigned only ever see non-negative values.
  return x >= 0 && y >= 0 && static_cast<std::uint32_t>(x) < width_ && static_cast<std::uint32_t>(y) < height_;
}

Colour Canvas::pixel(std::uint32_t x, std::uint32_t y) const {
  const std::size_t at = (static_cast<std::size_t>(y) * width_ + x) * 4;
  // The alpha byte is widened to Colour before the shift by 24, because a byte promoted to int and
  // shifted into the sign bit would overflow.
  return pixels_[at] | (pixels_[at + 1] << 8) | (pixels_[at + 2] << 16) | (static_cast<Colour>(pixels_[at + 3]) << 24);
}

void Canvas::put_pixel(std::int32_t x, std::int32_t y, Colour colour) {
  if (!inside(x, y)) return;
  const std::size_t at = (static_cast<std::size_t>(y) * width_ + static_cast<std::uint32_t>(x)) * 4;
  // Writes red, green, blue and then alpha, and keeps the colour's alpha unchanged.
  for (int i = 0; i < 4; ++i) pixels_[at + i] = channel(colour, 8 * i);
}

// Both ends are inclusive, so x0 == x1 draws one column; a reversed range draws nothing.
void Canvas::fill_direct(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1, Colour colour) {
  const Span xs = clip(x0, x1, width_);
  const Span ys = clip(y0, y1, height_);
  for (auto y = ys.lo; y <= ys.hi; ++y)
    for (auto x = xs.lo; x <= xs.hi; ++x)
      put_pixel(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), colour | 0xFF000000u);
}

void Canvas::blend_pixel(std::int32_t x, std::int32_t y, Colour colour) {
  if (!inside(x, y)) return;
  // Alpha 255 gives exactly 1.0 and takes the put_pixel path. Alpha 254 gives about 0.996 and is
  // still blended.
  const float a = static_cast<float>(channel(colour, 24)) / 255.0f;
  if (a == 0.0f) return;
  if (a >= 0.999f) return put_pixel(x, y, colour | 0xFF000000u);
  const std::size_t at = (static_cast<std::size_t>(y) * width_ + static_cast<std::uint32_t>(x)) * 4;
  for (int i = 0; i < 3; ++i) {
    // Source-over blending per channel: alpha 128 (about 0.502) of red 255 over red 0 gives 128.
    const float mixed = static_cast<float>(pixels_[at + i]) * (1.0f - a) + static_cast<float>(channel(colour, 8 * i)) * a;
    pixels_[at + i] = static_cast<std::uint8_t>(std::clamp(std::lround(mixed), 0L, 255L));
  }
  // The destination alpha is set to opaque rather than composited, so any pixel that has been
  // blended becomes opaque.
  pixels_[at + 3] = 255;
}

float Canvas::rounded_rect_distance(std::int32_t px, std::int32_t py, std::int32_t x, std::int32_t y, std::int32_t w,
                                    std::int32_t h, std::int32_t radius) {
  const float half_w = static_cast<float>(w) / 2.0f;
  const float half_h = static_cast<float>(h) / 2.0f;
  const float r = static_cast<float>(radius);
  // q folds the pixel centre into one quadrant about the box centre and shrinks the box by the
  // radius. For a 10 x 10 box at (0, 0) with radius 0, pixel (0, 0) has qx = |0.5 - 5| - 5 = -0.5,
  // and pixel (-1, 0) has qx = 0.5.
  const float qx = std::fabs(static_cast<float>(px) + 0.5f - (static_cast<float>(x) + half_w)) - half_w + r;
  const float qy = std::fabs(static_cast<float>(py) + 0.5f - (static_cast<float>(y) + half_h)) - half_h + r;
  const float ox = std::max(qx, 0.0f);
  const float oy = std::max(qy, 0.0f);
  // Outside the shrunk box, the length of q's positive part is the distance. Inside, the larger
  // negative component is. Subtracting r then rounds the corners.
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

void Canvas::fill_rounded_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t radius,
                               Colour colour) {
  // Only w is tested; a non-positive h already gives clip an empty row range.
  if (w <= 0) return;
  const Span xs = clip(x, static_cast<std::int64_t>(x) + w - 1, width_);
  const Span ys = clip(y, static_cast<std::int64_t>(y) + h - 1, height_);
  for (auto py = ys.lo; py <= ys.hi; ++py) {
    for (auto px = xs.lo; px <= xs.hi; ++px) {
      const auto cx = static_cast<std::int32_t>(px), cy = static_cast<std::int32_t>(py);
      // Coverage is 0.5 - d. The outermost pixel inside the box (d = -0.5) is fully covered, the
      // first pixel outside (d = 0.5) gets nothing, and pixels on arcs in between get a linear
      // ramp.
      const float coverage = std::clamp(0.5f - rounded_rect_distance(cx, cy, x, y, w, h, radius), 0.0f, 1.0f);
      // The colour's own alpha is scaled, so a half-transparent colour stays half transparent at
      // full coverage.
      if (coverage > 0.0f) blend_pixel(cx, cy, with_coverage(colour, coverage, channel(colour, 24)));
    }
  }
}

void Canvas::stroke_rounded_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t radius,
                                 Colour colour) {
  const Span xs = clip(static_cast<std::int64_t>(x) - 1, static_cast<std::int64_t>(x) + w, width_);
  const Span ys = clip(static_cast<std::int64_t>(y) - 1, static_cast<std::int64_t>(y) + h, height_);
  for (auto py = ys.lo; py <= ys.hi; ++py) {
    for (auto px = xs.lo; px <= xs.hi; ++px) {
      const auto cx = static_cast<std::int32_t>(px), cy = static_cast<std::int32_t>(py);
      const float d = rounded_rect_distance(cx, cy, x, y, w, h, radius);
      // Coverage peaks at 1 where d = -0.5 and falls to 0 at d = 0.5 and at d = -1.5. On a
      // straight edge, only the outermost row inside the box is drawn.
      const float coverage = std::clamp(1.0f - std::fabs(d + 0.5f), 0.0f, 1.0f);
      if (coverage > 0.0f) blend_pixel(cx, cy, with_coverage(colour, coverage, channel(colour, 24)));
    }
  }
}

void Canvas::draw_line_aa(float x0, float y0, float x1, float y1) {
  const float dx = x1 - x0;
  const float dy = y1 - y0;
  // The floor on the squared length prevents division by zero. A zero-length segment then gets t =
  // 0 and draws as a round dot at (x0, y0).
  const float length2 = std::max(dx * dx + dy * dy, 0.00001f);
  // Three pixels of padding cover the coverage ramp, which reaches 1.8 pixels beyond the segment.
  const auto left = static_cast<std::int64_t>(std::floor(std::min(x0, x1))) - 3;
  const auto right = static_cast<std::int64_t>(std::ceil(std::max(x0, x1))) + 3;
  const auto top = static_cast<std::int64_t>(std::floor(std::min(y0, y1))) - 3;
  const auto bottom = static_cast<std::int64_t>(std::ceil(std::max(y0, y1))) + 3;
  const Span xs = clip(left, right, width_);
  const Span ys = clip(top, bottom, height_);
  for (auto py = ys.lo; py <= ys.hi; ++py) {
    for (auto px = xs.lo; px <= xs.hi; ++px) {
      const float cx = static_cast<float>(px) + 0.5f;
      const float cy = static_cast<float>(py) + 0.5f;
      // t is the pixel centre projected onto the segment and clamped to its ends, which rounds the
      // line's caps.
      const float t = std::clamp(((cx - x0) * dx + (cy - y0) * dy) / length2, 0.0f, 1.0f);
      const float dist = std::hypot(cx - (x0 + t * dx), cy - (y0 + t * dy));
      // Full coverage lies within 0.8 pixels of the segment, and coverage fades to none at 1.8.
      // For example, a distance of 1.3 gives 0.5.
      const float coverage = std::clamp(1.8f - dist, 0.0f, 1.0f);
      if (coverage > 0.0f)
        blend_pixel(static_cast<std::int32_t>(px), static_cast<std::int32_t>(py), with_coverage(kCheckInk, coverage, 255));
    }
  }
}

void Canvas::draw_text(const Font& font, float size, std::int32_t x, std::int32_t y, Colour colour,
                       std::string_view text) {
  font.rasterize_line(size, static_cast<float>(x), static_cast<float>(y), text, [&](const CoverageSpan& span) {
    if (span.coverage == 0) return;
    // A span coverage of 128 blends the ink at about half strength, whatever alpha `colour`
    // carried.
    const Colour ink = (colour & 0x00FFFFFFu) | (static_cast<Colour>(span.coverage) << 24);
    for (std::int32_t i = 0; i < span.length; ++i) blend_pixel(span.x + i, span.y, ink);
  });
}

void Canvas::draw_header_panel(const Font& bold, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                               std::string_view title) {
  // Filling before stroking lets the border blend over the surface. The separator is an opaque row
  // 44 pixels below the top, running from x + 1 to x + w - 2.
  fill_rounded_rect(x, y, w, h, 7, rgb(theme::kSurface));
  stroke_rounded_rect(x, y, w, h, 7, rgb(theme::kBorder));
  fill_direct(x + 1, x + w - 2, y + 44, y + 44, rgb(0x202A37));
  draw_text(bold, 16.5f, x + 22, y + 13, rgb(theme::kAmber), title);
}

void Canvas::draw_stat_card(const Font& label_font, const Font& value_font, std::int32_t x, std::int32_t y,
                            std::string_view label, std::string_view value, std::string_view sub, Colour accent) {
  fill_rounded_rect(x, y, 354, 114, 6, rgb(theme::kRaised));
  stroke_rounded_rect(x, y, 354, 114, 6, rgb(theme::kBorder));
  // The accent bar is three columns wide (x to x + 2) and runs from y + 6 to y + 107. It is
  // blended with the accent's own alpha after the stroke, so it lies over the left border.
  for (std::int32_t py = y + 6; py <= y + 107; ++py)
    for (std::int32_t px = x; px <= x + 2; ++px) blend_pixel(px, py, accent);
  draw_text(label_font, 14.5f, x + 16, y + 12, rgb(theme::kTextSecondary), label);
  draw_text(value_font, 29.0f, x + 16, y + 36, accent, value);
  draw_text(label_font, 13.5f, x + 16, y + 80, rgb(0x9BA6B2), sub);
}

}  // namespace orv::ui
