/*
 * Checks the shared record that the window reads for its display. A fresh record from
 * UiSharedState::create holds fixed starting texts, zero counters and meters, no swarm and the
 * Verifying phase. set_status sets the phase and the status text together. verified_file_progress
 * rewrites only the status text and the verified count, and keeps whatever phase was set before
 * it.
 */
#include "sync_state/status.h"

#include <gtest/gtest.h>

#include "core/constants.h"

namespace orv {
namespace {

TEST(UiSharedStateTest, FreshRecordShowsTheStartingValues) {
  auto state = UiSharedState::create();
  EXPECT_EQ(state->status_text.get(), "CONNECTING TO DIST.HALVORN.EXAMPLE...");
  EXPECT_EQ(state->last_error.get(), std::nullopt);
  EXPECT_EQ(state->version_text.get(), "2.2.0");
  EXPECT_EQ(state->game_exe.get(), "UEHalvorn.exe");
  // The first release note is built from kOfficialServerHost, so changing that constant changes
  // the expected text here as well.
  EXPECT_EQ(
      state->release_notes.get(),
      (std::vector<std::string>{
          std::string("NethServer 8 Production Endpoint (") + kOfficialServerHost + ") with Let's Encrypt TLS & WSS",
          "Quadratic Hybrid P2P Swarm + Bandwidth-Shaped VU8 WebSeed Distribution",
          "FastCDC 99%+ Local Delta Reuse & Ed25519 + SHA-256 Zero-Trust Verification",
          "Dynamic DNS Resolution on UDP :17779 STUN / Hole-Punch / Relay Transport",
      }));
  // Taking each counter's address lets one loop hold every counter to a load of 0; a counter added
  // to the record needs adding here to be covered.
  for (const auto* counter :
       {&state->server_online, &state->operators, &state->seeders, &state->peers, &state->lan_fastpath,
        &state->total_chunks, &state->done_chunks, &state->reused_chunks, &state->chunks_from_p2p,
        &state->chunks_from_webseed, &state->bytes_from_p2p, &state->bytes_from_webseed, &state->zstd_bytes_from_p2p,
        &state->zstd_bytes_from_webseed, &state->rejected_corrupt, &state->verified_files, &state->file_count,
        &state->total_bytes}) {
    EXPECT_EQ(counter->load(), 0u);
  }
  EXPECT_EQ(state->p2p_meter.rate(), 0.0);
  EXPECT_EQ(state->webseed_meter.rate(), 0.0);
  EXPECT_EQ(state->swarm.get(), nullptr);
  EXPECT_EQ(state->phase.get(), SyncPhase::Verifying);
}

TEST(UiSharedStateTest, FileProgressReplacesTheTextAndKeepsThePhase) {
  auto state = UiSharedState::create();
  state->set_status(SyncPhase::Assembling, "VERIFYING SHA-256 & ASSEMBLING RELEASE FILES ATOMICALLY...");
  EXPECT_EQ(state->phase.get(), SyncPhase::Assembling);
  // For 2 of 5 the status becomes "VERIFIED 2/5: " followed by the path, and verified_files then
  // reads 2, the first count passed.
  verified_file_progress(*state, 2, 5, "data/maps/a.pak");
  EXPECT_EQ(state->status_text.get(), "VERIFIED 2/5: data/maps/a.pak");
  EXPECT_EQ(state->phase.get(), SyncPhase::Assembling);
  EXPECT_EQ(state->verified_files.load(), 2u);
  // Pins the underlying value of Interrupted at 5, so renumbering the enum fails this test.
  EXPECT_EQ(static_cast<int>(SyncPhase::Interrupted), 5);
}

}  // namespace
}  // namespace orv
