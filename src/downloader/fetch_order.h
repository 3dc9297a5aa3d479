// The order in which the webseed workers of one sync walk the release's unique chunks.
//
// A deterministic shuffle keyed by a label (the local peer's id when a swarm runs,
// "solo-webseed" otherwise): launchers with different peer ids fetch the release from
// the webseed in different orders, while both workers of one launcher share one order.
// Pure function, no I/O; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orv {

// The label used when the sync has no swarm.
inline constexpr std::string_view kSoloWebseedLabel = "solo-webseed";

// The chunk indices 0 .. n-1 sorted, stably, by the key of each index: the first 8
// bytes, big-endian, of SHA-256("{label}:{i}"). Never fails.
[[nodiscard]] std::vector<std::size_t> chunk_fetch_order(std::string_view label, std::size_t n);

}  // namespace orv
