/*
 * Draws the launcher showcase picture, saves it as a PNG and reports it as one JSON line.
 * render_showcase_png loads the three fonts, draws the canvas for the cleaned server host and
 * creates the parent directory. It then saves through save_canvas_png, which checks the extension
 * before write_png_file opens anything, and prints the line only after the save succeeded. Once
 * the file is open, any failure in write_png_file deletes it, so no half-written picture stays
 * behind.
 */
#include "ui/showcase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

#include <png.h>

#include "core/constants.h"
#include "core/encoding.h"
#include "platform/platform.h"
#include "core/json_writer.h"
#include "ui/font_set.h"

namespace orv::ui {
namespace {

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(platform::path_utf8(path)); }

Error save_error(const std::filesystem::path& png, Error cause) {
  return Error("Failed saving Launcher showcase PNG to " + path_text(png), std::move(cause));
}

// Encodes through a stdio stream with an 8 KiB buffer; the libpng simplified API keeps
// libpng's longjmp error handling inside the library.
Status write_png_file(const Canvas& canvas, const std::filesystem::path& png) {
  std::FILE* file = platform::open_c_file(png, "wb");
  if (file == nullptr) return fail(std::strerror(errno));
  // Full buffering with an 8192-byte buffer.
  std::setvbuf(file, nullptr, _IOFBF, 8192);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = canvas.width();
  image.height = canvas.height();
  image.format = PNG_FORMAT_RGBA;
  const int encoded = png_image_write_to_stdio(&image, file, 0, canvas.pixels().data(), 0, nullptr);
  const std::string encoder_message = image.message;
  png_image_free(&image);
  // The stream's error flag is read before fclose, because the stream cannot be queried after it
  // is closed.
  const bool stream_failed = std::ferror(file) != 0;
  // fclose flushes the buffer, so a late write error may show only here; its errno is taken at
  // once, before anything else can overwrite it.
  const int close_errno = std::fclose(file) == 0 ? 0 : errno;
  if (encoded != 0 && !stream_failed && close_errno == 0) return {};
  std::error_code ignored;
  std::filesystem::remove(png, ignored);  // a half-written picture is of no use to anyone
  // An encoder failure is reported first; otherwise the close errno, else "Write error" for a
  // stream error.
  if (encoded == 0) return fail(encoder_message.empty() ? "PNG encoding failed" : encoder_message);
  return fail(close_errno != 0 ? std::strerror(close_errno) : "Write error");
}

}  // namespace

ShowcaseFontSources default_showcase_font_sources() {
  ShowcaseFontSources sources;
  // Installed font paths for each style; the embedded data below is what load_font_with_fallback
  // receives as the fallback.
  sources.bold = {"C:/Windows/Fonts/segoeuib.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};
  sources.regular = {"C:/Windows/Fonts/segoeui.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
  sources.mono = {"C:/Windows/Fonts/consolab.ttf", "C:/Windows/Fonts/consola.ttf",
                  "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"};
  sources.proportional = font_data("Ubuntu-Light");
  sources.monospace = font_data("Hack");
  return sources;
}

Result<ShowcaseFonts> load_showcase_fonts(const ShowcaseFontSources& sources) {
  if (sources.proportional.empty())
    return fail("The embedded proportional font Ubuntu-Light is missing from this build");
  // Without embedded Hack data, the monospace style falls back to the proportional embedded font.
  const auto monospace = sources.monospace.empty() ? sources.proportional : sources.monospace;
  auto bold = ORV_TRY(load_font_with_fallback(sources.bold, sources.proportional));
  auto regular = ORV_TRY(load_font_with_fallback(sources.regular, sources.proportional));
  auto mono = ORV_TRY(load_font_with_fallback(sources.mono, monospace));
  return ShowcaseFonts{std::move(bold), std::move(regular), std::move(mono)};
}

std::string showcase_server_host(std::string_view server_url) {
  std::string_view host = server_url;
  while (host.starts_with("https://")) host.remove_prefix(8);
  while (host.starts_with("http://")) host.remove_prefix(7);
  while (host.ends_with('/')) host.remove_suffix(1);
  if (host.empty() || host.starts_with("127.0.0.1")) return kOfficialServerHost;
  return std::string(host);
}

std::string showcase_json_line(const std::filesystem::path& png) {
  std::string text = path_text(png);
  // Backslashes become forward slashes, e.g. "C:\out\a.png" gives "C:/out/a.png".
  for (char& c : text)
    if (c == '\\') c = '/';
  // Written by the JSON writer so that a quote or control character in a path still
  // gives a valid line; every other path comes out exactly as typed.
  OrderedJson line;
  line["status"] = "PASS";
  line["previewPng"] = text;
  return json_compact(line) + "\n";
}

Status save_canvas_png(const Canvas& canvas, const std::filesystem::path& png) {
  // Compared in lower case: "shot.PNG" passes, while "shot.jpg" or a name without an extension
  // fails before any file is opened.
  if (ascii_lower(platform::path_utf8(png.extension())) != ".png")
    return fail(save_error(png, Error("The image format cannot be told from the extension; it must be .png")));
  if (auto written = write_png_file(canvas, png); !written) return fail(save_error(png, std::move(written).error()));
  return {};
}

Status render_showcase_png(const std::string& server_url, const std::filesystem::path& png) {
  return render_showcase_png(server_url, png, default_showcase_font_sources(), std::cout);
}

Status render_showcase_png(const std::string& server_url, const std::filesystem::path& png,
                           const ShowcaseFontSources& sources, std::ostream& out) {
  const ShowcaseFonts fonts = ORV_TRY(load_showcase_fonts(sources));
  Canvas canvas(kShowcaseWidth, kShowcaseHeight);
  draw_showcase(canvas, fonts, showcase_server_host(server_url));
  // A bare name such as "a.png" has an empty parent, so no directory is created.
  if (const auto parent = png.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }
  if (auto saved = save_canvas_png(canvas, png); !saved) return saved;
  out << showcase_json_line(png) << std::flush;
  return {};
}

}  // namespace orv::ui
