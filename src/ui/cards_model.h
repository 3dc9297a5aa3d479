// What the four cards of the launcher window show, decided without a window.
// Pure functions and constant tables; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/frame_model.h"
#include "ui/theme.h"

namespace orv {

inline constexpr std::string_view kReleaseNotesTitle = "DEPLOYMENT BRIEFING // RELEASE NOTES";
inline constexpr std::string_view kInstallDirTitle = "INSTALLATION DIRECTORY & FILE INTEGRITY";
inline constexpr std::string_view kTelemetryTitle = "HYBRID P2P SWARM & WEBSEED TELEMETRY";
inline constexpr std::string_view kSeedingTitle = "SWARM SEEDING & UPLOAD BANDWIDTH LIMIT";

// One telemetry tile's texts and accent colour.
struct StatTileText {
  std::string title;
  std::string value;
  std::string subtitle;
  theme::Rgb accent;
  bool operator==(const StatTileText&) const = default;
};

// The four tiles in grid order: "P2P SWARM", "VU8 WEBSEED", "PEERS", "REUSED".
[[nodiscard]] std::array<StatTileText, 4> telemetry_tiles(const FrameSnapshot& s);

// One upload-cap button: `uploadCapKbps` value (KiB/s, 0 = no limit) and label.
struct UploadCapChoice {
  std::uint32_t kbps;
  std::string_view label;
};
inline constexpr std::array<UploadCapChoice, 4> kUploadCapChoices{{
    {0, "Unlimited"},
    {10240, "10 MB/s"},
    {5120, "5 MB/s"},
    {2048, "2 MB/s"},
}};

// The height the release notes reserve below their card's title: at least 195 points,
// more for notes that need more, but never more than `room`, the height the left column
// has left for them with both cards whole (the notes beyond it are cut off).
inline constexpr float kNotesMinHeight = 195.0F;
[[nodiscard]] float notes_area_height(float notes_height, float room);

// The release-notes footnote, naming the official server's HTTPS address (never the
// configured server URL).
[[nodiscard]] std::string release_notes_footnote();

}  // namespace orv
