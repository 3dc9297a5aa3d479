// The offline showcase renderer: draws a fixed 1920x1080 picture of the launcher
// window into a PNG file with the software canvas, then prints one JSON line.
//
// Everything in the picture is constant except the server host in the first status
// pill. Runs on the calling thread, opens no window and touches no network. The
// functions are safe to call from any one thread at a time (the fonts and canvas are
// local to each call).
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ui/canvas.h"

namespace orv::ui {

inline constexpr std::uint32_t kShowcaseWidth = 1920;
inline constexpr std::uint32_t kShowcaseHeight = 1080;

// Where the three faces of the picture come from: for each, font files tried in order,
// then the embedded data ("Ubuntu-Light" for bold and regular, "Hack" for mono).
struct ShowcaseFontSources {
  std::vector<std::filesystem::path> bold;
  std::vector<std::filesystem::path> regular;
  std::vector<std::filesystem::path> mono;
  std::span<const std::uint8_t> proportional;  // "Ubuntu-Light"; empty when missing from the build
  std::span<const std::uint8_t> monospace;     // "Hack"; empty means: use `proportional`
};

// The system font files worth trying on Windows and Debian, and the launcher's font set.
[[nodiscard]] ShowcaseFontSources default_showcase_font_sources();

// The three faces, loaded.
struct ShowcaseFonts {
  Font bold;
  Font regular;
  Font mono;
};

// Loads bold, regular and mono in that order. Errors: the proportional data is empty
// ("The embedded proportional font Ubuntu-Light is missing from this build"), or
// "Failed loading embedded TTF font" from the first face that cannot be loaded.
[[nodiscard]] Result<ShowcaseFonts> load_showcase_fonts(const ShowcaseFontSources& sources);

// The host shown in the server pill: `server_url` without every leading "https://",
// then every leading "http://", then every trailing '/'; the official host when that
// is empty or starts with "127.0.0.1".
[[nodiscard]] std::string showcase_server_host(std::string_view server_url);

// {"status":"PASS","previewPng":"P"} and a newline: P is the path as UTF-8 text
// (invalid bytes replaced) with every backslash turned into '/'. A '"' or a control
// character in the path is escaped as JSON requires; nothing else is.
[[nodiscard]] std::string showcase_json_line(const std::filesystem::path& png);

// Paints the background and the whole window layout onto a 1920x1080 canvas.
void draw_showcase(Canvas& canvas, const ShowcaseFonts& fonts, std::string_view server_host);

// Writes `canvas` as an 8-bit RGBA PNG with the encoder's default settings. The path's
// extension must be png in any letter case. Error: "Failed saving Launcher showcase PNG
// to {path}" caused by the unsupported format, the file error or the encoder's message.
[[nodiscard]] Status save_canvas_png(const Canvas& canvas, const std::filesystem::path& png);

// The whole mode: fonts, drawing, the parent directories of `png` (their error is
// returned unchanged), the file, then the JSON line on `out`. `server_url` has no
// trailing '/'. The first overload uses default_showcase_font_sources() and stdout.
[[nodiscard]] Status render_showcase_png(const std::string& server_url, const std::filesystem::path& png);
[[nodiscard]] Status render_showcase_png(const std::string& server_url, const std::filesystem::path& png,
                                         const ShowcaseFontSources& sources, std::ostream& out);

}  // namespace orv::ui
