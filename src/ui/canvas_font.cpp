#include "ui/canvas_font.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include "platform/platform.h"

namespace orv::ui {

struct Font::Impl {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::vector<std::uint8_t> bytes;  // FreeType reads the face from this buffer; kept alive with it

  ~Impl() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

namespace {

// Next code point of UTF-8 `text` at `pos`, advancing `pos`; U+FFFD for an invalid sequence.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return U'\uFFFD';
  }
  for (int i = 0; i < extra; ++i) {
    if (pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) return U'\uFFFD';
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos++]) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return U'\uFFFD';
  return cp;
}

// The whole file, or nothing when it cannot be read (never throws: a directory or an
// unreadable file is just a candidate that does not apply).
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file(platform::open_c_file(path, "rb"));
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> block{};
  while (const std::size_t n = std::fread(block.data(), 1, block.size(), file.get()))
    bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  if (std::ferror(file.get()) != 0) return std::nullopt;
  return bytes;
}

void forward_spans(int y, int count, const FT_Span* spans, void* user) {
  const auto& sink = *static_cast<const CoverageSink*>(user);
  // The rasteriser's rows count upwards; canvas rows count downwards (see rasterize_line).
  for (int i = 0; i < count; ++i) sink(CoverageSpan{spans[i].x, -y - 1, spans[i].len, spans[i].coverage});
}

}  // namespace

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
Font::~Font() = default;

Result<Font> Font::parse(std::vector<std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  if (FT_Error e = FT_Init_FreeType(&impl->library); e != 0) {
    impl->library = nullptr;
    return fail("FreeType could not start", Error("FreeType error " + std::to_string(e)));
  }
  FT_Face face = nullptr;
  const FT_Error e =
      FT_New_Memory_Face(impl->library, impl->bytes.data(), static_cast<FT_Long>(impl->bytes.size()), 0, &face);
  if (e != 0) return fail("Not a usable TrueType or OpenType font", Error("FreeType error " + std::to_string(e)));
  impl->face = face;
  // Text is drawn from outlines scaled by ascent - descent, so both are needed.
  if (!FT_IS_SCALABLE(face) || face->ascender - face->descender <= 0)
    return fail("Not a usable TrueType or OpenType font", Error("The face has no outlines or no vertical metrics"));
  return Font(std::move(impl));
}

void Font::rasterize_line(float size, float x, float y, std::string_view text, const CoverageSink& sink) const {
  FT_Face face = impl_->face;
  const double scale = static_cast<double>(size) / static_cast<double>(face->ascender - face->descender);
  const double baseline = static_cast<double>(y) + face->ascender * scale;
  double pen = x;
  FT_UInt previous = 0;
  FT_Raster_Params params{};
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT;
  params.gray_spans = forward_spans;
  params.user = const_cast<CoverageSink*>(&sink);
  for (std::size_t pos = 0; pos < text.size();) {
    const FT_UInt glyph = FT_Get_Char_Index(face, next_code_point(text, pos));  // 0: the missing glyph
    if (previous != 0 && FT_HAS_KERNING(face)) {
      FT_Vector kern{};
      if (FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNSCALED, &kern) == 0) pen += kern.x * scale;
    }
    previous = glyph;
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0) continue;
    FT_GlyphSlot slot = face->glyph;
    // Font units (y up) to 26.6 pixels in the rasteriser's space, whose y axis points up:
    // a canvas row r is the rasteriser's row -r - 1.
    FT_Outline& outline = slot->outline;
    for (int i = 0; i < outline.n_points; ++i) {
      FT_Vector& p = outline.points[i];
      p.x = std::lround((pen + p.x * scale) * 64.0);
      p.y = std::lround((p.y * scale - baseline) * 64.0);
    }
    if (outline.n_points > 0) FT_Outline_Render(impl_->library, &outline, &params);
    pen += slot->advance.x * scale;
  }
}

Result<Font> load_font_with_fallback(std::span<const std::filesystem::path> candidates,
                                     std::span<const std::uint8_t> fallback) {
  for (const auto& candidate : candidates) {
    auto bytes = read_whole_file(candidate);
    if (!bytes) continue;
    if (auto font = Font::parse(std::move(*bytes))) return font;
  }
  auto font = Font::parse(std::vector<std::uint8_t>(fallback.begin(), fallback.end()));
  if (!font) return fail("Failed loading embedded TTF font");
  return font;
}

}  // namespace orv::ui
