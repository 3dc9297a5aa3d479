/*
 * Checks that the download adapter answers its workers from the swarm's peer table without
 * waiting: a peer is usable with fewer than four strikes and no ban, and only usable peers' have
 * lists answer chunk questions.
 */
#include "p2p_swarm/swarm_download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/runtime.h"

namespace orv {
namespace {

// The webseed workers' questions, answered without waiting from the swarm's table.
TEST(SwarmDownloadOfTest, UsablePeersCountBelowFourStrikesAndNotBanned) {
  net::Runtime rt{1};
  auto swarm = std::make_shared<Swarm>();
  swarm->peer_id = "hv-peer-0000abcd-4000";
  struct Entry {
    const char* id;
    std::uint64_t strikes;
    std::vector<std::uint8_t> have;
  };
  const std::vector<Entry> entries{
      {"three-strikes", 3, {0, 1, 0}},
      {"four-strikes", 4, {0, 0, 1}},
      {"banned", 0, {1, 0, 1}},
      {"clean", 0, {0, 0, 0, 1}},
  };
  ASSERT_TRUE(rt.block_on([&]() -> asio::awaitable<void> {
    auto peers = co_await swarm->table.peers.write();
    for (const Entry& e : entries) {
      auto peer = Peer::create({}, 0);
      peer->strikes = e.strikes;
      co_await replace_have(*peer, e.have);
      (*peers)[e.id] = peer;
    }
    peers.unlock();
    (co_await swarm->table.banned.write())->insert("banned");
  }()));
  SwarmDownloadOf download(swarm, UiSharedState::create(), rt.executor());
  EXPECT_EQ(download.fetch_order_label(), "hv-peer-0000abcd-4000");
  EXPECT_EQ(rt.block_on(download.usable_peer_count_lenient()).value_or(0), 2u);
  // Only three-strikes and clean are usable: index 1 is held by three-strikes and index 3 by
  // clean, while indices 0 and 2 are held only by banned or four-strikes peers.
  const std::vector<bool> want{false, true, false, true, false};
  for (std::uint64_t i = 0; i < want.size(); ++i) {
    // value_or(!want[i]) makes an empty answer fail the check.
    EXPECT_EQ(rt.block_on(download.any_usable_peer_has(i)).value_or(!want[i]), want[i]) << i;
  }
}

}  // namespace
}  // namespace orv
