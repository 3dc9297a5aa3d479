/*
 * Tests the showcase renderer, which draws a 1920x1080 launcher picture from a server URL and a
 * set of font sources, saves it as a PNG (creating missing folders) and prints one JSON line to a
 * given stream. One rendering, shared by the whole suite, is decoded back to RGBA with libpng's
 * simplified API. Fixed pixels and anti-aliased text are then checked against it. Further tests
 * cover the host shown in the server pill, JSON escaping of the path, and failures that leave
 * neither a file nor an output line. They also cover the order in which font candidates are tried,
 * and the Canvas primitives: whole-pixel rectangles, rounded blending, clipping and where glyphs
 * land.
 */
#include "ui/showcase.h"

#include <gtest/gtest.h>

#include <png.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/temp_dir.h"
#include "ui/font_set.h"

namespace orv::ui {
namespace {

// A decoded PNG as 8-bit RGBA.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Holds width * height * 4 bytes, one byte per channel, with rows packed tightly.
  std::vector<std::uint8_t> rgba;

  // Finds the pixel at (y * width + x) * 4. For x=2, y=1 on a 1920-wide picture that is (1920 + 2)
  // * 4 = 7688. It returns ints so the result compares directly with hex().
  [[nodiscard]] std::array<int, 4> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// begin_read only parses the header. The format is then switched to RGBA before PNG_IMAGE_SIZE
// sizes the buffer, so the buffer holds 4 bytes per pixel. A row stride of 0 means packed rows. A
// failure at either step gives nullopt.
std::optional<Picture> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.string().c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture picture{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  return picture;
}

// Only the embedded faces: the picture must not depend on the fonts of the machine.
ShowcaseFontSources embedded_only() {
  // Only the two embedded faces are filled in; every other field keeps its default.
  ShowcaseFontSources sources;
  sources.proportional = font_data("Ubuntu-Light");
  sources.monospace = font_data("Hack");
  return sources;
}

// Splits 0xRRGGBB into channels with an opaque alpha, e.g. 0xF0B429 gives {240, 180, 41, 255},
// which is the shape Picture::at returns.
std::array<int, 4> hex(std::uint32_t rrggbb) {
  return {static_cast<int>(rrggbb >> 16), static_cast<int>((rrggbb >> 8) & 0xFF), static_cast<int>(rrggbb & 0xFF),
          255};
}

// One rendering shared by the checks of the picture: drawing it takes a while.
class ShowcasePicture : public ::testing::Test {
 protected:
  // Renders once for all tests. If the proportional face was not embedded, it returns with
  // picture_ still null. A failed ASSERT also returns early with picture_ null. In both cases
  // SetUp then skips every test of the fixture.
  static void SetUpTestSuite() {
    // scripts/setup warns and goes on when the npm registry cannot be reached; the
    // picture cannot be drawn without the embedded face then.
    if (font_data("Ubuntu-Light").empty()) return;
    dir_ = new test::TempDir("showcase");
    // Two folders that do not exist yet and an upper-case extension: the render must create the
    // parents and still accept the name.
    png_ = new std::filesystem::path(*dir_ / "not" / "yet" / "Shot.PNG");  // folders made by the renderer
    std::ostringstream out;
    // out stands in for standard output and collects the JSON line the render prints.
    const Status rendered = render_showcase_png("https://127.0.0.1:8443", *png_, embedded_only(), out);
    ASSERT_TRUE(rendered) << rendered.error().chain();
    json_ = new std::string(out.str());
    auto picture = read_png(*png_);
    ASSERT_TRUE(picture.has_value());
    picture_ = new Picture(std::move(*picture));
  }
  // Skips the test, rather than failing it, when the suite set-up could not draw the picture.
  void SetUp() override {
    if (picture_ == nullptr) GTEST_SKIP() << "Ubuntu-Light was not embedded (third_party/fonts missing at build time)";
  }
  // Deleting a null pointer does nothing, so this also runs cleanly after a skipped set-up.
  static void TearDownTestSuite() {
    delete picture_;
    delete json_;
    delete png_;
    delete dir_;
  }
  // Heap objects behind static pointers live from SetUpTestSuite to TearDownTestSuite, shared by
  // every test of the fixture.
  static inline test::TempDir* dir_ = nullptr;
  static inline std::filesystem::path* png_ = nullptr;
  static inline std::string* json_ = nullptr;
  static inline Picture* picture_ = nullptr;
};

TEST_F(ShowcasePicture, WritesA1920x1080PngAndOneJsonLine) {
  ASSERT_NE(picture_, nullptr);
  EXPECT_EQ(picture_->width, 1920u);
  EXPECT_EQ(picture_->height, 1080u);
  // The path in the line is the generic form, with forward slashes, followed by a newline.
  EXPECT_EQ(*json_, R"({"status":"PASS","previewPng":")" + png_->generic_string() + "\"}\n");
}

TEST_F(ShowcasePicture, FixedPixels) {
  ASSERT_NE(picture_, nullptr);
  struct Case {
    std::uint32_t x, y;
    std::array<int, 4> rgba;
    const char* what;
  };
  // Each case names a part of the picture, so a change in layout or theme colour reports which
  // part moved. At row 1070, columns 47 and 48 differ only because 48 lies on the background grid.
  const std::array cases{
      Case{0, 0, {11, 14, 19, 255}, "vignette corner on the grid"},
      Case{47, 1070, {7, 10, 15, 255}, "vignette corner off the grid"},
      Case{48, 1070, {11, 14, 19, 255}, "grid column"},
      Case{500, 65, hex(0xF0B429), "accent strip"},
      Case{700, 140, hex(0x141B24), "top bar"},
      Case{500, 153, hex(0x263241), "top bar border"},
      Case{1015, 600, hex(0x0D1117), "window between the panels"},
      Case{500, 222, hex(0x202A37), "panel title separator"},
      Case{138, 250, hex(0xF0B429), "first feature marker"},
      Case{138, 530, hex(0xF0B429), "last feature marker"},
      Case{1750, 540, hex(0xF0B429), "share bar, webseed part"},
      Case{1100, 540, hex(0x38BDF8), "share bar, swarm part"},
      Case{1075, 695, hex(0x10B981), "check box"},
      Case{1245, 755, hex(0x38BDF8), "selected cap button"},
      Case{1200, 940, hex(0x38BDF8), "progress bar, done part"},
      Case{1400, 940, hex(0xF0B429), "progress bar, amber tail"},
      Case{1000, 1010, hex(0x141B24), "bottom deck"},
      Case{1790, 990, hex(0x10B981), "launch button"},
  };
  for (const auto& c : cases) EXPECT_EQ(picture_->at(c.x, c.y), c.rgba) << c.what << " at " << c.x << "," << c.y;
}

TEST_F(ShowcasePicture, TextIsDrawnWithCoverage) {
  ASSERT_NE(picture_, nullptr);
  // "LAUNCH GAME" in #07100E on the #10B981 button: its rows hold the ink and the
  // anti-aliased mixes between the two.
  int ink = 0, mixed = 0;
  // The box spans rows 913 to 942 and columns 1538 to 1759, 30 by 222 = 6660 pixels. ink counts
  // exact text colour; mixed counts anything that is neither the text colour nor the button fill.
  // Both thresholds together show the glyphs carry partial coverage rather than hard edges.
  for (std::uint32_t y = 913; y < 943; ++y) {
    for (std::uint32_t x = 1538; x < 1760; ++x) {
      const auto p = picture_->at(x, y);
      if (p == hex(0x07100E)) ++ink;
      else if (p != hex(0x10B981)) ++mixed;
    }
  }
  EXPECT_GT(ink, 200);
  EXPECT_GT(mixed, 100);
}

// The table expects the loopback URL, an empty URL and a bare scheme to show the official host.
// Repeated scheme prefixes are stripped, a port is kept and any other host is shown as given.
TEST(ShowcaseHost, ServerPillHost) {
  struct Case {
    const char* url;
    const char* host;
  };
  const std::array cases{
      Case{"https://127.0.0.1:8443", "dist.halvorn.example"},
      Case{"http://10.1.2.3/", "10.1.2.3"},
      Case{"https://https://10.1.2.3", "10.1.2.3"},
      Case{"https://http://mirror.example:9000", "mirror.example:9000"},
      Case{"", "dist.halvorn.example"},
      Case{"https://", "dist.halvorn.example"},
      Case{"https://dist.other.example", "dist.other.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(showcase_server_host(c.url), c.host) << c.url;
}

// In the JSON line, backslashes become slashes, quotes are escaped, and bytes that are not text
// become U+FFFD (EF BF BD in UTF-8).
TEST(ShowcaseJson, PathAsTypedWithSlashes) {
  EXPECT_EQ(showcase_json_line("C:\\tmp\\p.png"), "{\"status\":\"PASS\",\"previewPng\":\"C:/tmp/p.png\"}\n");
  // The path as the system holds it (taken from UTF-8, as the command line gives it).
  EXPECT_EQ(showcase_json_line(std::filesystem::path(u8"/tmp/a b/\u00e9t\u00e9.png")),
            "{\"status\":\"PASS\",\"previewPng\":\"/tmp/a b/\u00e9t\u00e9.png\"}\n");
  // A quote would otherwise end the text early and break the line.
  EXPECT_EQ(showcase_json_line("/tmp/\"q\".png"), "{\"status\":\"PASS\",\"previewPng\":\"/tmp/\\\"q\\\".png\"}\n");
  // A name that is no text: bytes that are not UTF-8, or on Windows a lone surrogate.
#ifdef _WIN32
  const std::filesystem::path not_text(std::wstring(L"/tmp/") + wchar_t(0xD800) + L".png");
#else
  const std::filesystem::path not_text(std::string("/tmp/\xff.png"));
#endif
  EXPECT_EQ(showcase_json_line(not_text), "{\"status\":\"PASS\",\"previewPng\":\"/tmp/\xEF\xBF\xBD.png\"}\n");
}

// Each case must fail with a non-empty message, print nothing to out and leave no regular file at
// the target path.
TEST(ShowcaseErrors, FailuresEndTheModeWithoutJsonLine) {
  test::TempDir dir("showcase-errors");
  { std::ofstream(dir / "file") << "x"; }
  // A folder already named taken.png makes the file impossible to create there.
  std::filesystem::create_directory(dir / "taken.png");
  const std::vector<std::uint8_t> garbage(64, 0x42);
  // The path errors need faces that load; Hack stands in where Ubuntu-Light could not
  // be fetched at set-up.
  ShowcaseFontSources usable = embedded_only();
  // Falling back to the monospace face lets these cases get past font loading, so they fail at the
  // saving step they mean to test.
  if (usable.proportional.empty()) usable.proportional = usable.monospace;
  ShowcaseFontSources no_proportional = embedded_only();
  // An empty proportional face gives the "missing from this build" message.
  no_proportional.proportional = {};
  ShowcaseFontSources unusable = embedded_only();
  // 64 identical bytes are no font, so loading fails.
  unusable.proportional = garbage;
  struct Case {
    const char* what;
    std::filesystem::path png;
    ShowcaseFontSources sources;
    std::string message;
  };
  // An empty message, as for "parent is a file", checks only that some message exists.
  const std::array<Case, 5> cases{{
      {"jpg extension", dir / "p.jpg", usable,
       "Failed saving Launcher showcase PNG to " + (dir / "p.jpg").string()},
      {"file cannot be created", dir / "taken.png", usable,
       "Failed saving Launcher showcase PNG to " + (dir / "taken.png").string()},
      {"parent is a file", dir / "file" / "p.png", usable, ""},
      {"no proportional face", dir / "q.png", no_proportional,
       "The embedded proportional font Ubuntu-Light is missing from this build"},
      {"fallback not a font", dir / "r.png", unusable, "Failed loading embedded TTF font"},
  }};
  for (const auto& c : cases) {
    std::ostringstream out;
    const Status s = render_showcase_png("https://10.0.0.1", c.png, c.sources, out);
    ASSERT_FALSE(s) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(s.error().message(), c.message) << c.what;
    }
    EXPECT_FALSE(s.error().message().empty()) << c.what;
    EXPECT_EQ(out.str(), "") << c.what;
    EXPECT_FALSE(std::filesystem::is_regular_file(c.png)) << c.what;
  }
}

// Candidate paths are tried in order. A missing file, a file that is not a font and a directory
// are passed over, and the first that loads wins. Only when none loads are the fallback bytes
// used. If those fail too, the result is the "Failed loading embedded TTF font" error.
TEST(ShowcaseFonts, CandidatesAreTriedInOrderBeforeTheFallback) {
  test::TempDir dir("showcase-fonts");
  { std::ofstream(dir / "bad.ttf") << "not a font"; }
  const auto hack = font_data("Hack");
  // The embedded face is written to disk so that one candidate is a real font.
  ASSERT_FALSE(hack.empty());
  {
    std::ofstream(dir / "hack.ttf", std::ios::binary)
        .write(reinterpret_cast<const char*>(hack.data()), static_cast<std::streamsize>(hack.size()));
  }
  const std::vector<std::uint8_t> garbage(64, 0x42);
  const std::vector<std::filesystem::path> skipped_then_good{dir / "missing.ttf", dir / "bad.ttf", dir.path(),
                                                             dir / "hack.ttf"};
  const std::vector<std::filesystem::path> only_bad{dir / "missing.ttf", dir / "bad.ttf"};
  // The good candidate loads, so the unusable fallback is never needed.
  EXPECT_TRUE(load_font_with_fallback(skipped_then_good, garbage));
  // Every candidate fails, so the embedded face given as fallback is loaded instead.
  EXPECT_TRUE(load_font_with_fallback(only_bad, hack));
  const auto none = load_font_with_fallback(only_bad, garbage);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Failed loading embedded TTF font");
}

// A 4 by 4 rectangle at (2,2) covers columns and rows 2 to 5 inclusive. Radius 0 leaves no partly
// covered pixel. The outline takes exactly the outer ring, and pixels outside keep the canvas's
// starting value 0.
TEST(Canvas, RectangleFillAndOutlineCoverWholePixels) {
  Canvas canvas(8, 8);
  canvas.fill_rounded_rect(2, 2, 4, 4, 0, rgb(0x112233));
  canvas.stroke_rounded_rect(2, 2, 4, 4, 0, rgb(0xAABBCC));
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      const bool in = x >= 2 && x <= 5 && y >= 2 && y <= 5;
      const bool ring = in && (x == 2 || x == 5 || y == 2 || y == 5);
      const Colour want = ring ? rgb(0xAABBCC) : in ? rgb(0x112233) : 0;
      EXPECT_EQ(canvas.pixel(x, y), want) << x << "," << y;
    }
  }
}

TEST(Canvas, BlendRoundsAndClipsAtTheEdges) {
  Canvas canvas(2, 1);
  canvas.put_pixel(0, 0, rgb(0x000000));
  // The result, 0x803201, shows each channel rounds to the nearest integer: 50.2 gives 50, and
  // 0.502 gives 1, not 0.
  canvas.blend_pixel(0, 0, rgb(0xFF6401, 128));  // a = 128/255: 255 -> 128, 100 -> 50.2, 1 -> 0.502
  EXPECT_EQ(canvas.pixel(0, 0), rgb(0x803201));
  canvas.blend_pixel(1, 0, rgb(0xFFFFFF, 0));  // alpha 0 leaves the pixel alone
  EXPECT_EQ(canvas.pixel(1, 0), 0u);
  // Writes one pixel past each of the four edges; both blend_pixel and put_pixel must ignore them.
  for (const auto& [x, y] : std::array<std::pair<int, int>, 4>{{{-1, 0}, {2, 0}, {0, -1}, {0, 1}}}) {
    canvas.blend_pixel(x, y, rgb(0xFFFFFF));
    canvas.put_pixel(x, y, rgb(0xFFFFFF));
  }
  canvas.fill_rounded_rect(-50, -50, 100, 100, 10, rgb(0x010203, 254));  // shapes larger than the canvas
  canvas.draw_line_aa(-10.0f, -10.0f, 30.0f, 30.0f);
  // The buffer size stays 8 for the 2 by 1 canvas after all the out-of-range drawing.
  EXPECT_EQ(canvas.pixels().size(), 8u);
}

TEST(Canvas, TextStaysInItsLineAndMissingGlyphsShowAsBoxes) {
  auto font = Font::parse(std::vector<std::uint8_t>(font_data("Hack").begin(), font_data("Hack").end()));
  ASSERT_TRUE(font);
  // Returns the top row, bottom row, leftmost column and count of inked pixels. top and left start
  // past the canvas and bottom at 0, so the first ink pixel sets all three.
  const auto ink_rows = [&](std::string_view text) {
    Canvas canvas(200, 60);
    canvas.draw_text(*font, 20.0f, 10, 20, rgb(0xFFFFFF), text);
    std::uint32_t top = 60, bottom = 0, left = 200, count = 0;
    for (std::uint32_t y = 0; y < 60; ++y)
      for (std::uint32_t x = 0; x < 200; ++x)
        if (canvas.pixel(x, y) != 0) {
          top = std::min(top, y), bottom = std::max(bottom, y), left = std::min(left, x), ++count;
        }
    return std::array<std::uint32_t, 4>{top, bottom, left, count};
  };
  // Text at size 20 placed at (10, 20) must ink only rows 20 to 39 and nothing left of column 10;
  // "Hg" gives both a tall capital and a descender.
  const auto h = ink_rows("Hg");
  EXPECT_GT(h[3], 0u);
  EXPECT_GE(h[0], 20u);
  EXPECT_LT(h[1], 40u);
  EXPECT_GE(h[2], 10u);
  EXPECT_GT(ink_rows("\xE4\xB8\x80")[3], 0u);  // U+4E00 is not in the face: the missing glyph is drawn
  EXPECT_GT(ink_rows("\xC3")[3], 0u);          // a cut sequence draws as U+FFFD
}

}  // namespace
}  // namespace orv::ui
