/*
 * Builds the launcher cards' texts from a frame snapshot: the four telemetry tiles with their
 * formatted rates and counts, the clamped height of the release-notes area, and the footnote that
 * names the official server. Every result is computed from the arguments and constants alone, with
 * no window state.
 */
#include "ui/cards_model.h"

#include <algorithm>

#include "core/constants.h"

namespace orv {

std::array<StatTileText, 4> telemetry_tiles(const FrameSnapshot& s) {
  // The counters are cast to unsigned long long so that each one matches its %llu conversion.
  const auto count = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  return {{
      {"P2P SWARM", format_text("%.1f MB/s", s.p2p_rate_mib), format_text("%llu chunks via peers", count(s.p2p_chunks)),
       theme::kBlue},
      {"VU8 WEBSEED", format_text("%.1f MB/s", s.webseed_rate_mib),
       format_text("%llu chunks via HTTPS", count(s.webseed_chunks)), theme::kAmber},
      {"PEERS", format_text("%llu CONNECTED", count(s.peers)),
       s.lan_fastpath ? "1 Gbps LAN Fastpath Active" : "UDP :17779 NAT Hole-Punch", theme::kGreen},
      {"REUSED", format_text("%.0f%%", reuse_percentage(s)),
       format_text("FastCDC \u00B7 %llu corrupt blocked", count(s.rejected_chunks)), theme::kTextPrimary},
  }};
}

float notes_area_height(float notes_height, float room) {
  // The clamps apply in this order: raise to kNotesMinHeight, cap at room, then floor at zero.
  // Notes of 120 with room 400 give 195, notes of 300 with room 250 give 250, and a negative room
  // gives 0.
  return std::max(0.0F, std::min(std::max(kNotesMinHeight, notes_height), room));
}

std::string release_notes_footnote() {
  return std::string("In-game operator login connects directly to ") + kOfficialServerUrl +
         " with automatic UDP :17779 NAT traversal.";
}

}  // namespace orv
