// Feeds arbitrary bytes to the tracker reply reader, then plans the peer merge of an
// accepted reply and checks the plan only takes usable entries, in reply order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "p2p_swarm/tracker_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orv::JsonReader generic(text);
  const bool well_formed = generic.skip_value() && generic.finish();

  const auto reply = orv::parse_swarm_announce_response(text);
  if (!reply) return 0;
  if (!well_formed) std::abort();

  const auto plan = orv::plan_peer_merge(reply->peers, "local", [](const std::string& id) { return id == "banned"; });
  std::size_t previous = 0;
  for (std::size_t n = 0; n < plan.accepted.size(); ++n) {
    const std::size_t i = plan.accepted[n];
    if (i >= reply->peers.size() || (n > 0 && i <= previous)) std::abort();
    const auto& peer = reply->peers[i];
    if (peer.peer_id.empty() || peer.peer_id == "local" || peer.peer_id == "banned" || peer.tcp_port == 0) std::abort();
    previous = i;
  }
  return 0;
}
