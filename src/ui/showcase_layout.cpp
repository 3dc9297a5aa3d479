// The picture itself: a dark vignette with a faint grid and, on it, the launcher window
// with its top bar, four panels and the bottom deck, drawn back to front.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/constants.h"
#include "ui/showcase.h"

namespace orv::ui {
namespace {

// Colour forms of the theme entries, so the picture matches the window's palette; kCyan takes
// theme::kBlue. Where rgb gets a second argument below, that argument is the alpha, as the dot in
// the server pill shows.
constexpr Colour kAmber = rgb(theme::kAmber);
constexpr Colour kCyan = rgb(theme::kBlue);
constexpr Colour kGreen = rgb(theme::kGreen);
constexpr Colour kWhite = rgb(theme::kTextPrimary);
constexpr Colour kMuted = rgb(theme::kTextSecondary);
constexpr Colour kBorder = rgb(theme::kBorder);
constexpr Colour kBar = rgb(theme::kSurface);
constexpr Colour kButton = rgb(theme::kRaised);
constexpr Colour kSoft = rgb(0x9BA6B2);  // descriptions and sub-lines, a step lighter than kMuted
constexpr Colour kWell = rgb(0x0B0F15);  // behind the path text and the share bar

// A std::string, so each "v" + kVersion and similar concatenation below is a string addition.
const std::string kVersion = kLauncherVersion;

// Paints every pixel as a vignette, darkest toward the corners, under a faint grid. The centre and
// scale are fixed at 960,540, the middle of a 1920x1080 canvas.
void paint_background(Canvas& canvas) {
  for (std::uint32_t y = 0; y < canvas.height(); ++y) {
    for (std::uint32_t x = 0; x < canvas.width(); ++x) {
      const float nx = (static_cast<float>(x) - 960.0f) / 960.0f;
      const float ny = (static_cast<float>(y) - 540.0f) / 540.0f;
      const float v = std::min(nx * nx + ny * ny, 1.4f);
      // Grid lines every 48 px, starting at column and row 0, add 4 to each channel.
      const int grid = (x % 48 == 0 || y % 48 == 0) ? 4 : 0;
      const auto level = [&](float base, float fall, float lo, float hi) {
        return static_cast<Colour>(std::min(static_cast<int>(std::clamp(base - fall * v, lo, hi)) + grid, 255));
      };
      // Channels are packed low byte first, with alpha 0xFF on top. v is 0 at the centre, giving
      // bytes 14, 19, 27. At a corner v is 2, capped to 1.4, giving 7, 10 (10.6 truncated) and 15
      // (15.8 truncated).
      const Colour c = level(14, 5, 6, 18) | (level(19, 6, 9, 24) << 8) | (level(27, 8, 13, 34) << 16) | 0xFF000000u;
      canvas.put_pixel(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), c);
    }
  }
}

// A status pill: filled, outlined, one line of mono text.
void pill(Canvas& c, const ShowcaseFonts& f, std::int32_t x, std::int32_t w, Colour fill, Colour outline,
          float size, std::int32_t text_x, Colour ink, const std::string& text) {
  // Every pill sits at y 88 with height 42, inside the top bar's rows 67..152. The fill goes first
  // and the outline over it.
  c.fill_rounded_rect(x, 88, w, 42, 6, fill);
  c.stroke_rounded_rect(x, 88, w, 42, 6, outline);
  c.draw_text(f.mono, size, text_x, 99, ink, text);
}

void draw_top_bar(Canvas& c, const ShowcaseFonts& f, std::string_view host) {
  // fill_direct takes inclusive column, then row ranges. Columns 81..1838 stay one pixel inside
  // the window outline at 80..1839, so that border, drawn earlier, stays visible. Row 153 is the
  // bar's 1 px bottom rule.
  c.fill_direct(90, 1829, 64, 66, kAmber);
  c.fill_direct(81, 1838, 67, 152, kBar);
  c.fill_direct(81, 1838, 153, 153, kBorder);
  c.draw_text(f.bold, 30, 114, 92, kWhite, "HALVORN");
  c.draw_text(f.bold, 30, 324, 92, kAmber, "//");
  c.draw_text(f.bold, 27, 360, 94, kAmber, "ORVANE LAUNCHER");

  // The text starts at 886 to leave room for the green dot drawn next, centred at 870,109, the
  // pill's vertical middle (88 + 21).
  pill(c, f, 848, 482, rgb(0x0D221D), kGreen, 18, 886, kGreen, "ONLINE · SERVER: " + std::string(host));
  for (std::int32_t y = 102; y <= 116; ++y) {
    for (std::int32_t x = 863; x <= 877; ++x) {
      const float d = std::hypot(static_cast<float>(x - 870), static_cast<float>(y - 109));
      // An anti-aliased disc, fully covered within 5.5 px and fading to nothing at 6.5 px. For
      // example, pixel 876,109 has d = 6, coverage 0.5 and alpha lround(127.5) = 128.
      const float coverage = std::clamp(6.5f - d, 0.0f, 1.0f);
      const long alpha = std::clamp(std::lround(coverage * 255.0f), 0L, 255L);
      c.blend_pixel(x, y, rgb(theme::kGreen, static_cast<std::uint32_t>(alpha)));
    }
  }
  // Pills run left to right with gaps: 848 + 482 + 18 = 1348, and 1348 + 336 + 16 = 1700, so the
  // last pill ends at 1808.
  pill(c, f, 1348, 336, kButton, rgb(theme::kBlue, 180), 17, 1364, kCyan, "OPERATORS: 32 · SEEDERS: 14");
  pill(c, f, 1700, 108, rgb(0x221D12), kAmber, 19, 1719, kAmber, "v" + kVersion);
}

void draw_briefing(Canvas& c, const ShowcaseFonts& f) {
  struct Feature {
    const char* title;
    std::string description;
  };
  // The descriptions are std::string because the first one is built from kOfficialServerUrl.
  const std::array<Feature, 5> features{{
      {"OFFICIAL VU8 ENDPOINT",
       "Hosted on " + std::string(kOfficialServerUrl) + " with Traefik TLS & WSS lobby quorum."},
      {"QUADRATIC HYBRID P2P SWARM",
       "Rarest-First peer exchange + 1 Gbps Home-LAN Fastpath offloads 90%+ of VU8 traffic."},
      {"FASTCDC 99.2% DELTA ENGINE",
       "Content-defined 512 KB - 4 MB Gear-hash chunking updates 24 GB .pak archives in seconds."},
      {"ED25519 + SHA-256 ZERO-TRUST",
       "Signed release manifest & per-chunk RAM verification reject tampered P2P blocks instantly."},
      {"DYNAMIC DNS UDP :17779",
       "60 Hz P2P matches & Launcher NAT hole-punching auto-refresh home DynDNS endpoints."},
  }};
  c.draw_header_panel(f.bold, 112, 178, 890, 438,
                      "DEPLOYMENT BRIEFING  //  RELEASE v" + kVersion + " PATCH INTELLIGENCE");
  // Rows are 70 px apart. Row 0 puts its marker at 247..262, its title at 242 and its description
  // at 267. Row 4 puts its description at 547, inside the panel's bottom at 178 + 438 = 616.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(features.size()); ++i) {
    c.fill_direct(136, 141, 247 + 70 * i, 262 + 70 * i, kAmber);
    c.draw_text(f.bold, 18.5f, 152, 242 + 70 * i, kWhite, features[static_cast<std::size_t>(i)].title);
    c.draw_text(f.regular, 16.5f, 152, 267 + 70 * i, kSoft, features[static_cast<std::size_t>(i)].description);
  }
}

void draw_install_panel(Canvas& c, const ShowcaseFonts& f) {
  // Starts 22 px below the briefing panel (616 + 22). The path well and the button share row 730,
  // with the button 18 px right of the well's end at 752.
  c.draw_header_panel(f.bold, 112, 638, 890, 196, "INSTALLATION DIRECTORY & ATOMIC FILE INTEGRITY");
  c.draw_text(f.regular, 16.5f, 136, 696, kMuted,
              "Active Game Installation Path (persisted in launcher_config.json):");
  c.fill_rounded_rect(136, 730, 616, 48, 5, kWell);
  c.stroke_rounded_rect(136, 730, 616, 48, 5, kBorder);
  c.draw_text(f.mono, 18, 152, 743, kWhite, "D:/Halvorn/Game");
  c.fill_rounded_rect(770, 730, 208, 48, 5, kButton);
  c.stroke_rounded_rect(770, 730, 208, 48, 5, kAmber);
  c.draw_text(f.bold, 18, 798, 743, kAmber, "VERIFY & REPAIR");
  c.draw_text(f.mono, 14.5f, 136, 792, kGreen, "ED25519 SIGNATURE VERIFIED · 76/76 MAPS & PAK CHUNKS SHA-256 INTACT");
}

void draw_telemetry(Canvas& c, const ShowcaseFonts& f) {
  c.draw_header_panel(f.bold, 1028, 178, 780, 410, "HYBRID P2P SWARM & VU8 WEBSEED TELEMETRY");
  c.draw_stat_card(f.bold, f.mono, 1052, 238, "P2P SWARM", "48.6 MB/s", "Cyan Peer Stream · 92.4% Swarm Offload", kCyan);
  c.draw_stat_card(f.bold, f.mono, 1430, 238, "VU8 WEBSEED", "1.9 MB/s", "Polite Token-Bucket Cap · Disjoint Chunks",
                   kAmber);
  c.draw_stat_card(f.bold, f.mono, 1052, 370, "PEERS", "6 CONNECTED", "1 Gbps LAN Fastpath + UDP :17779 Punch", kGreen);
  c.draw_stat_card(f.bold, f.mono, 1430, 370, "REUSED", "99.2%", "FastCDC Local Delta · 0 Corrupt Accepted", kWhite);
  c.draw_text(f.regular, 15, 1052, 502, kMuted,
              "Live Channel Share  —  P2P Swarm (96.2% Cyan)  vs  VU8 Home WebSeed (3.8% Amber):");
  // The share bar is layered: the well, then a cyan fill of 673 px, then an amber tail from 1725
  // (1052 + 673) to 1783 (the inclusive end of 1052 + 732), then the outline over all three.
  c.fill_rounded_rect(1052, 530, 732, 22, 4, kWell);
  c.fill_rounded_rect(1052, 530, 673, 22, 4, kCyan);
  c.fill_direct(1725, 1783, 530, 551, kAmber);
  c.stroke_rounded_rect(1052, 530, 732, 22, 4, kBorder);
}

void draw_seeding_panel(Canvas& c, const ShowcaseFonts& f) {
  c.draw_header_panel(f.bold, 1028, 610, 780, 224, "P2P SWARM SEEDING & UPLOAD BANDWIDTH CONTROL");
  c.fill_rounded_rect(1052, 672, 26, 26, 4, kGreen);
  // The check mark is two segments, down from 1058,685 to 1063,691 and then up to 1072,679, inside
  // the 26 px green box.
  c.draw_line_aa(1058, 685, 1063, 691);
  c.draw_line_aa(1063, 691, 1072, 679);
  c.draw_text(f.regular, 18, 1090, 674, kWhite, "Enable Polite P2P Swarm Seeding while Launcher is open");
  c.draw_text(f.regular, 16, 1052, 718, kMuted, "Upload Bandwidth Limit (Token-Bucket Shaper):");
  const std::array<const char*, 4> caps{"Unlimited", "10 MB/s", "5 MB/s", "2 MB/s"};
  for (std::size_t i = 0; i < caps.size(); ++i) {
    // Four caps, each 170 px wide, at a 187 px pitch: lefts 1052, 1239, 1426 and 1613, the last
    // ending at 1783 like the share bar.
    const auto left = 1052 + 187 * static_cast<std::int32_t>(i);
    // Only "10 MB/s" is drawn selected: cyan fill, a lighter outline and dark text, slightly
    // larger and shifted 4 px right.
    const bool selected = i == 1;
    c.fill_rounded_rect(left, 750, 170, 48, 5, selected ? kCyan : kButton);
    c.stroke_rounded_rect(left, 750, 170, 48, 5, selected ? rgb(0x7DD3FC) : kBorder);
    if (selected) {
      c.draw_text(f.bold, 18.5f, left + 46, 762, rgb(theme::kActionText), caps[i]);
    } else {
      c.draw_text(f.bold, 18, left + 42, 763, kWhite, caps[i]);
    }
  }
}

void draw_bottom_deck(Canvas& c, const ShowcaseFonts& f) {
  // A rule at row 862, then the bar over rows 863..1022, inside the window outline.
  c.fill_direct(81, 1838, 862, 862, kBorder);
  c.fill_direct(81, 1838, 863, 1022, kBar);
  c.draw_text(f.bold, 20, 112, 886, kGreen, "READY TO DEPLOY — RELEASE v" + kVersion + " VERIFIED (100% READY)");
  c.draw_text(f.mono, 18, 1098, 887, kCyan, "100.0% · 12,048 / 12,048 CHUNKS");
  c.fill_rounded_rect(112, 926, 1320, 28, 5, rgb(theme::kTrack));
  // Layered like the share bar: cyan over 1201 of 1320 px, amber from 1313 (112 + 1201) through
  // 1431, and the outline last.
  c.fill_rounded_rect(112, 926, 1201, 28, 5, kCyan);
  c.fill_direct(1313, 1431, 926, 953, kAmber);
  c.stroke_rounded_rect(112, 926, 1320, 28, 5, kBorder);
  c.draw_text(f.regular, 15.5f, 112, 968, kMuted,
              "Zero-Login Downloader · Spawns UEHalvorn.exe directly into 3D Lumen HQ Command Deck on " +
                  std::string(kOfficialServerHost));
  // A translucent green halo, 2 px larger on every side, sits under the launch button.
  c.fill_rounded_rect(1470, 886, 340, 112, 10, rgb(theme::kGreen, 90));
  c.fill_rounded_rect(1472, 888, 336, 108, 8, kGreen);
  c.stroke_rounded_rect(1472, 888, 336, 108, 8, rgb(0x6EE7B7));
  c.draw_text(f.bold, 30, 1538, 913, rgb(0x07100E), "LAUNCH GAME");
  c.draw_text(f.mono, 14.5f, 1540, 956, rgb(0x0B261E), "UEHalvorn.exe · READY");
}

}  // namespace

void draw_showcase(Canvas& canvas, const ShowcaseFonts& fonts, std::string_view server_host) {
  // Painted back to front, each step over the last: the background, the caption above the window,
  // a shadow offset by 8,10 at alpha 210, the opaque window body and outline, then the sections.
  paint_background(canvas);
  canvas.draw_text(fonts.mono, 15, 80, 28, kMuted,
                   "ORVANE LAUNCHER SHOWCASE · C++20 HYBRID P2P + WEBSEED UPDATER · HALVORNLAUNCHER.EXE");
  canvas.fill_rounded_rect(88, 74, 1760, 960, 12, rgb(0x030508, 210));
  canvas.fill_rounded_rect(80, 64, 1760, 960, 10, rgb(theme::kPanelBg));
  canvas.stroke_rounded_rect(80, 64, 1760, 960, 10, kBorder);
  draw_top_bar(canvas, fonts, server_host);
  draw_briefing(canvas, fonts);
  draw_install_panel(canvas, fonts);
  draw_telemetry(canvas, fonts);
  draw_seeding_panel(canvas, fonts);
  draw_bottom_deck(canvas, fonts);
}

}  // namespace orv::ui
