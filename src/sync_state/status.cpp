/*
 * Builds the process-wide status record with its start-up texts, and provides two writers that
 * replace the status text together with the phase or with the file counter. Neither writer holds a
 * lock across both fields.
 */
#include "sync_state/status.h"

#include "core/constants.h"
#include "core/encoding.h"

namespace orv {

namespace {

// Only the bytes a–z change, so any non-ASCII bytes of UTF-8 text pass through unchanged.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> initial_release_notes() {
  return {
      "NethServer 8 Production Endpoint (" + ascii_lower(kOfficialServerHost) + ") with Let's Encrypt TLS & WSS",
      "Quadratic Hybrid P2P Swarm + Bandwidth-Shaped VU8 WebSeed Distribution",
      "FastCDC 99%+ Local Delta Reuse & Ed25519 + SHA-256 Zero-Trust Verification",
      "Dynamic DNS Resolution on UDP :17779 STUN / Hole-Punch / Relay Transport",
  };
}

}  // namespace

// Only the text slots get explicit initial values here; the counters, meters, swarm slot and phase
// keep their in-class initializers.
UiSharedState::UiSharedState()
    : status_text("CONNECTING TO " + ascii_upper(kOfficialServerHost) + "..."),
      version_text("2.2.0"),
      game_exe("UEHalvorn.exe"),
      release_notes(initial_release_notes()) {}

std::shared_ptr<UiSharedState> UiSharedState::create() {
  return std::make_shared<UiSharedState>();
}

void UiSharedState::set_status(SyncPhase new_phase, std::string text) {
  phase.set(new_phase);
  status_text.set(std::move(text));
}

// The counter is stored before the text, so a reader may see the new count beside the previous
// file's text. `done` is not checked against `total`.
void verified_file_progress(UiSharedState& state, std::uint64_t done, std::uint64_t total, const std::string& path) {
  state.verified_files.store(done);
  state.status_text.set("VERIFIED " + std::to_string(done) + "/" + std::to_string(total) + ": " + path);
}

}  // namespace orv
