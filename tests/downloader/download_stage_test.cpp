#include "downloader/download_stage.h"

#include <array>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "downloader/release_fixture.h"

namespace orv::test {
namespace {

using ::testing::StartsWith;

TEST(ProgressMonitor, EachLookDecidesInOrderPresentErrorProgress) {
  struct Case {
    std::uint64_t present, total;
    std::optional<std::string> error;
    MonitorStep expected;
  };
  const std::array cases{
      Case{123, 1000, std::nullopt, MonitorProgress{"SYNCING HYBRID SWARM \u2014 123/1000 CHUNKS (12.3%)"}},
      Case{0, 7, std::nullopt, MonitorProgress{"SYNCING HYBRID SWARM \u2014 0/7 CHUNKS (0.0%)"}},
      Case{2, 3, std::nullopt, MonitorProgress{"SYNCING HYBRID SWARM \u2014 2/3 CHUNKS (66.7%)"}},
      Case{5, 7, std::string("worker gave up"), MonitorFailed{"worker gave up"}},
      // Every chunk present wins over a give-up text written at the same time.
      Case{7, 7, std::string("worker gave up"), MonitorDone{}},
      Case{0, 0, std::nullopt, MonitorDone{}},
  };
  for (const auto& c : cases) {
    const MonitorStep step = monitor_step(c.present, c.total, c.error);
    ASSERT_EQ(step.index(), c.expected.index()) << c.present << "/" << c.total;
    if (auto* p = std::get_if<MonitorProgress>(&step)) {
      EXPECT_EQ(p->status_text, std::get<MonitorProgress>(c.expected).status_text);
    }
    if (auto* f = std::get_if<MonitorFailed>(&step)) {
      EXPECT_EQ(f->text, std::get<MonitorFailed>(c.expected).text);
    }
  }
}

class DownloadStageTest : public ReleaseFixture {
 protected:
  void SetUp() override { publish(12 << 20, 6); }

  Status run_stage() {
    DownloadStageInputs in{runtime_.executor(), store_, state_, client_, server_->url() + "//", nullptr};
    auto done = runtime_.block_on(run_download_stage(std::move(in)));
    if (!done) return tl::unexpected(done.error());
    return *done;
  }
};

TEST_F(DownloadStageTest, FetchesOnlyMissingChunksAndShowsProgress) {
  // Some chunks are present before the stage starts; they are never requested.
  ASSERT_TRUE(store_->mark_present(0, false));
  ASSERT_TRUE(store_->mark_present(2, false));
  ASSERT_TRUE(run_stage());
  EXPECT_EQ(store_->present_count(), store_->chunk_count());
  EXPECT_EQ(state_->chunks_from_webseed.load(), store_->chunk_count() - 2);
  EXPECT_EQ(server_->chunk_requests(index_->unique_chunks[0].hash_hex()).value_or(99), 0u);
  EXPECT_EQ(server_->chunk_requests(index_->unique_chunks[2].hash_hex()).value_or(99), 0u);
  // A worker fetches its next chunk while the last one is stored, but keeps its claim
  // until the store ends: the other worker never fetches that chunk again, and every
  // chunk is counted once.
  std::uint64_t raw_bytes = 0;
  for (std::size_t i = 0; i < store_->chunk_count(); ++i) {
    if (i == 0 || i == 2) continue;
    EXPECT_EQ(server_->chunk_requests(index_->unique_chunks[i].hash_hex()).value_or(99), 1u) << i;
    raw_bytes += index_->unique_chunks[i].raw_size;
  }
  EXPECT_EQ(state_->bytes_from_webseed.load(), raw_bytes);
  EXPECT_THAT(state_->status_text.get(), StartsWith("SYNCING HYBRID SWARM \u2014 "));
}

TEST_F(DownloadStageTest, AllPresentEndsAtTheFirstLookWithoutProgressText) {
  for (std::size_t i = 0; i < store_->chunk_count(); ++i) ASSERT_TRUE(store_->mark_present(i, false));
  state_->set_status(SyncPhase::Syncing, "before");
  ASSERT_TRUE(run_stage());
  EXPECT_EQ(state_->status_text.get(), "before");
  EXPECT_EQ(server_->count(Endpoint::Chunks).value_or(99), 0u);
}

TEST_F(DownloadStageTest, GiveUpTextOfAWorkerIsTheStageError) {
  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.status = 404}));
  const auto done = run_stage();
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), StartsWith("VU8 WebSeed download failed (" + server_->url() +
                                                 "/api/v1/dist/chunks/"));
  EXPECT_THAT(done.error().message(), ::testing::HasSubstr("): HTTP 404 Not Found from " + server_->url()));
  EXPECT_EQ(done.error().cause(), nullptr);
  // Both workers are stopped: no further requests arrive once the stage has failed
  // (after a moment for a request that was already on its way).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto requests = server_->count(Endpoint::Chunks).value_or(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(server_->count(Endpoint::Chunks).value_or(0), requests);
}

}  // namespace
}  // namespace orv::test
