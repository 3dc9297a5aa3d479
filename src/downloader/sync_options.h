// The settings of one sync, handed by the application to the sync pipeline.
// A plain value; copy it freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orv {

struct SyncOptions {
  std::string server_url;                        // base URL of the distribution server, as configured
  std::string udp_addr;                          // "host:port" of the UDP relay, as configured
  std::filesystem::path install_dir;             // installation directory of the game
  std::optional<std::string> pinned_pubkey_hex;  // pinned Ed25519 public key in hex
  std::uint32_t upload_cap_kbps = 0;             // upload cap handed to the swarm
  std::uint16_t p2p_port = 0;                    // port asked for the swarm's TCP listener and UDP socket
  bool udp_addr_explicit = false;                // udp_addr was given explicitly: the health reply keeps off it
  bool disable_p2p = false;                      // sync without a swarm
};

}  // namespace orv
