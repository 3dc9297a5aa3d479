// The launcher window's palette: every colour the window draws, fully opaque #RRGGBB.
//
// Plain constants, free of any GUI type, so that anything drawing in the launcher's
// colours (the window, a picture renderer) reads the same values. Thread-safe.
#pragma once

#include <cstdint>

namespace orv::theme {

// One opaque colour, written #RRGGBB.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  constexpr bool operator==(const Rgb&) const = default;
};

[[nodiscard]] constexpr Rgb rgb_hex(std::uint32_t v) {
  return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline constexpr Rgb kPanelBg = rgb_hex(0x0D1117);  // central panel background
inline constexpr Rgb kSurface = rgb_hex(0x141B24);  // top bar, bottom deck, cards; floating windows
inline constexpr Rgb kDeepest = rgb_hex(0x090C11);  // behind text fields
inline constexpr Rgb kRaised = rgb_hex(0x1B2430);   // chips, tiles, secondary buttons
inline constexpr Rgb kHovered = rgb_hex(0x243040);  // hovered widgets
inline constexpr Rgb kBorder = rgb_hex(0x263241);   // every 1 px border
inline constexpr Rgb kTextPrimary = rgb_hex(0xF0F6FC);
inline constexpr Rgb kTextSecondary = rgb_hex(0x8B949E);  // labels, subtitles, footer
inline constexpr Rgb kAmber = rgb_hex(0xF0B429);          // titles, webseed, download actions
inline constexpr Rgb kGreen = rgb_hex(0x10B981);          // ready, online, launch, peers
inline constexpr Rgb kBlue = rgb_hex(0x38BDF8);           // peer-to-peer, percentages, selected cap
inline constexpr Rgb kRed = rgb_hex(0xEF4444);            // errors
inline constexpr Rgb kTrack = rgb_hex(0x0A0E14);          // progress-bar track
inline constexpr Rgb kActionText = rgb_hex(0x080E12);     // text on the main action button
inline constexpr Rgb kSelectedCapText = rgb_hex(0x0A0E12);
inline constexpr Rgb kBusyButton = rgb_hex(0x263C4E);    // main action button while busy
inline constexpr Rgb kBadgeBg = rgb_hex(0x0E1D1B);       // server status badge
inline constexpr Rgb kAutoUpdateBg = rgb_hex(0x0C241C);  // auto-update chip

}  // namespace orv::theme
