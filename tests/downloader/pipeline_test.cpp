#include "downloader/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "downloader/release_fixture.h"
#include "p2p_swarm/swarm.h"
#include "support/faults.h"

namespace orv::test {
namespace {

class PipelineTest : public ReleaseFixture {
 protected:
  void SetUp() override { publish(); }

  Result<SyncReport> sync(const std::filesystem::path& install, bool p2p = false) {
    SyncOptions options;
    options.server_url = server_->url();
    options.udp_addr = "127.0.0.1:9";
    options.install_dir = install;
    options.disable_p2p = !p2p;
    auto done = runtime_.block_on(run_sync_pipeline(options, state_, std::nullopt, std::nullopt));
    if (!done) return tl::unexpected(done.error());
    return std::move(*done);
  }
};

// Every sync retires the swarm of the sync before it, also with P2P disabled, and
// leaves the slot empty; the status record ends ready with the release's texts.
TEST_F(PipelineTest, RetiresThePreviousSwarmAndEndsReady) {
  auto previous = std::make_shared<Swarm>();
  state_->swarm.set(previous);
  const std::vector<std::string> notes_before = state_->release_notes.get();
  state_->last_error.set("earlier failure");

  const auto report = sync(dir_ / "install-a");
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_TRUE(previous->stopping());
  EXPECT_EQ(state_->swarm.get(), nullptr);
  EXPECT_EQ(state_->last_error.get(), std::nullopt);
  EXPECT_EQ(state_->phase.get(), SyncPhase::Ready);
  EXPECT_EQ(state_->status_text.get(),
            "READY TO DEPLOY \u2014 v1.0.0 (" + std::to_string(report->verified_files) + " FILES VERIFIED)");
  EXPECT_EQ(state_->release_notes.get(), notes_before) << "a release without notes keeps the lines";
  EXPECT_EQ(state_->server_online.load(), 1u);
  EXPECT_EQ(state_->done_chunks.load(), index_->chunk_count());
  EXPECT_EQ(state_->verified_files.load(), report->verified_files);
  EXPECT_EQ(report->peer_id, "p2p-disabled");
  EXPECT_EQ(report->chunks_from_webseed, index_->chunk_count());

  // A second sync in the same process into another directory starts its per-source
  // counters afresh.
  const auto again = sync(dir_ / "install-b");
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->chunks_from_webseed, index_->chunk_count());
  EXPECT_EQ(state_->chunks_from_webseed.load(), index_->chunk_count());
}

// With P2P each sync starts its own swarm, leaves it in the slot and reports it; a
// sync that finds everything on disk still starts one and makes the final announce,
// but no first announce and no download announces.
TEST_F(PipelineTest, EachSyncStartsAndReportsItsOwnSwarm) {
  const auto first = sync(dir_ / "install-a", true);
  ASSERT_TRUE(first) << first.error().chain();
  const std::shared_ptr<Swarm> first_swarm = state_->swarm.get();
  ASSERT_NE(first_swarm, nullptr);
  EXPECT_EQ(first->peer_id, first_swarm->peer_id);
  EXPECT_EQ(first->p2p_tcp_port, first_swarm->tcp_port);
  EXPECT_EQ(first->p2p_udp_port, first_swarm->udp_port);
  EXPECT_EQ(first->chunks_from_webseed, index_->chunk_count());
  EXPECT_GE(server_->count(Endpoint::Announce).value_or(0), 2u) << "first and final announce";

  ASSERT_TRUE(server_->control(nlohmann::json{{"resetCounters", true}}));
  const auto again = sync(dir_ / "install-a", true);
  ASSERT_TRUE(again) << again.error().chain();
  const std::shared_ptr<Swarm> second_swarm = state_->swarm.get();
  ASSERT_NE(second_swarm, nullptr);
  EXPECT_NE(second_swarm, first_swarm);
  EXPECT_TRUE(first_swarm->stopping());
  EXPECT_FALSE(second_swarm->stopping());
  EXPECT_EQ(again->peer_id, second_swarm->peer_id);
  EXPECT_EQ(again->reused_local_chunks, index_->chunk_count());
  EXPECT_EQ(server_->count(Endpoint::Announce).value_or(0), 1u) << "only the final announce";
  EXPECT_EQ(server_->count(Endpoint::Chunks).value_or(0), 0u);
}

TEST_F(PipelineTest, InstallDirectoryThatCannotBeCreatedFailsWithItsPath) {
  ASSERT_TRUE(write_file(dir_ / "plain-file", std::string_view("x")));
  const auto install = dir_ / "plain-file" / "game";
  const auto report = sync(install);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "Failed creating install directory " + install.string());
  ASSERT_NE(report.error().cause(), nullptr);
}

}  // namespace
}  // namespace orv::test
