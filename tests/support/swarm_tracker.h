// The tracker of the test distribution server: an in-memory list of the peers that
// announced, per release version.
//
// An announce (the launcher's compact JSON: peerId, peerShortId, version, tcpPort,
// udpPort, lanAddrs, haveChunks, totalChunks, isSeed, uploadCapKbps) records or
// refreshes its peer under its version, with the address the request came from as the
// peer's `ip`. The reply lists every other live peer of the same version:
//   {"peers":[{"peerId","peerShortId","ip","tcpPort","udpPort","lanAddrs","sameLan",
//              "haveChunks","totalChunks","isSeed"}, ...],
//    "seeders":N, "leechers":N, "observedIp":"<the announcer's address>"}
// `sameLan` is true when the listed peer announced from the announcer's address;
// `seeders` and `leechers` count the version's live peers, the announcer included, by
// their `isSeed`. A peer not heard from for kPeerTtl is dropped.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orv::test {

class SwarmTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeerTtl{120};

  // Records the announce `body` sent from `remote_ip` at `now` and returns the reply
  // text. Errors: the body is not a JSON object with a non-empty string "peerId" and a
  // string "version", or a known key has the wrong type (nothing is recorded).
  [[nodiscard]] Result<std::string> announce(std::string_view body, const std::string& remote_ip,
                                             Clock::time_point now = Clock::now());
  // Forgets every peer.
  void clear();
  // {"<version>": ["<peerId>", ...]} of the peers recorded (expired ones included until
  // the version's next announce drops them).
  [[nodiscard]] nlohmann::json to_json() const;

 private:
  struct Entry {
    nlohmann::ordered_json announce;  // the fields as announced (validated)
    std::string ip;
    Clock::time_point seen;
  };
  using Swarm = std::map<std::string, Entry>;  // by peer id

  mutable std::mutex mu_;
  std::map<std::string, Swarm> swarms_;  // by release version
};

}  // namespace orv::test
