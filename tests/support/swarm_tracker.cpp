/*
 * Keeps, per release version, an in-memory map of the peers that announced, and answers each
 * announce with the other live peers of that version. read_announce parses and validates the body
 * into an ordered_json holding only the kept fields. unsigned_value bounds-checks their numbers,
 * and descriptor turns a stored entry into one element of the reply's peer list.
 * SwarmTracker::announce, clear and to_json all take the mutex mu_ before they touch swarms_,
 * which they share.
 */
#include "support/swarm_tracker.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orv::test {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An optional unsigned number no larger than `max` (0 when absent).
std::uint64_t unsigned_value(const json& in, const char* key, std::uint64_t max) {
  const auto it = in.find(key);
  if (it == in.end()) return 0;
  // nlohmann stores negative integers and floats as other number types, so -1 or 1.5 are rejected
  // here. Example: "tcpPort": 70000 is above 65535 and throws, and read_announce turns that into
  // an "Invalid announce" error.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
    throw std::out_of_range(std::string("\"") + key + "\" must be an unsigned number up to " + std::to_string(max));
  }
  return it->get<std::uint64_t>();
}

// The announced fields the tracker keeps, with their defaults when absent.
Result<ordered_json> read_announce(std::string_view body) {
  json in;
  try {
    in = json::parse(body);
  } catch (const json::exception& e) {
    return fail(std::string("Invalid announce JSON: ") + e.what());
  }
  if (!in.is_object()) return fail("An announce must be a JSON object");
  try {
    ordered_json out;
    // at() throws when "peerId" or "version" is missing, and get<std::string>() throws when the
    // value is not a string; both are caught below. Only the keys listed here are kept, so any
    // other announced key is dropped.
    out["peerId"] = in.at("peerId").get<std::string>();
    out["peerShortId"] = unsigned_value(in, "peerShortId", UINT32_MAX);
    out["version"] = in.at("version").get<std::string>();
    out["tcpPort"] = unsigned_value(in, "tcpPort", UINT16_MAX);
    out["udpPort"] = unsigned_value(in, "udpPort", UINT16_MAX);
    out["lanAddrs"] = in.value("lanAddrs", std::vector<std::string>{});
    out["haveChunks"] = unsigned_value(in, "haveChunks", UINT64_MAX);
    out["totalChunks"] = unsigned_value(in, "totalChunks", UINT64_MAX);
    out["isSeed"] = in.value("isSeed", false);
    // This check runs after the other fields, so a body that fails both checks reports the type
    // error first.
    if (out["peerId"].get_ref<const std::string&>().empty()) return fail("An announce needs a non-empty \"peerId\"");
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("Invalid announce: ") + e.what());
  }
}

// Every key read here was set by read_announce, so each lookup finds its field.
ordered_json descriptor(const ordered_json& a, const std::string& ip, bool same_lan) {
  return ordered_json{{"peerId", a["peerId"]},   {"peerShortId", a["peerShortId"]}, {"ip", ip},
                      {"tcpPort", a["tcpPort"]}, {"udpPort", a["udpPort"]},         {"lanAddrs", a["lanAddrs"]},
                      {"sameLan", same_lan},     {"haveChunks", a["haveChunks"]},   {"totalChunks", a["totalChunks"]},
                      {"isSeed", a["isSeed"]}};
}

}  // namespace

Result<std::string> SwarmTracker::announce(std::string_view body, const std::string& remote_ip, Clock::time_point now) {
  ordered_json fields = ORV_TRY(read_announce(body));
  // The id is copied out because `fields` is moved into the swarm entry below.
  const std::string peer_id = fields["peerId"];
  std::lock_guard lock(mu_);
  // operator[] creates an empty swarm the first time a version is announced.
  Swarm& swarm = swarms_[fields["version"].get<std::string>()];
  // Expiry only runs on the announced version's swarm. The comparison is strict, so with kPeerTtl
  // of 120 s a peer seen 120 s ago stays and one seen 121 s ago is dropped.
  std::erase_if(swarm, [&](const auto& item) { return now - item.second.seen > kPeerTtl; });
  swarm[peer_id] = Entry{std::move(fields), remote_ip, now};

  ordered_json peers = ordered_json::array();
  std::uint32_t seeders = 0;
  std::uint32_t leechers = 0;
  // The map iterates in peer-id order, so the reply lists peers sorted by id. The counts include
  // the announcer itself.
  for (const auto& [id, entry] : swarm) {
    (entry.announce["isSeed"].get<bool>() ? seeders : leechers) += 1;
    if (id != peer_id) peers.push_back(descriptor(entry.announce, entry.ip, entry.ip == remote_ip));
  }
  const ordered_json reply{
      {"peers", std::move(peers)}, {"seeders", seeders}, {"leechers", leechers}, {"observedIp", remote_ip}};
  return reply.dump();
}

void SwarmTracker::clear() {
  std::lock_guard lock(mu_);
  swarms_.clear();
}

json SwarmTracker::to_json() const {
  std::lock_guard lock(mu_);
  json out = json::object();
  for (const auto& [version, swarm] : swarms_) {
    auto& ids = out[version] = json::array();
    for (const auto& [id, entry] : swarm) ids.push_back(id);
  }
  return out;
}

}  // namespace orv::test
