// The swarm's UDP relay task: registration with the relay and obeying its introductions.
//
// `udp_punch_loop` keeps the local peer registered with the UDP relay (UDP_REGISTER then
// UDP_KEEPALIVE every 15 s) and, when the relay sends a PUNCH_INSTRUCTION naming a peer's
// address, sends three PUNCH datagrams there so that our NAT lets that peer's next TCP
// attempt through. Only instructions whose source is the relay address this task
// resolved for its latest registration are obeyed: a datagram from anyone else must not
// make us send to an address of its choosing.
//
// `resolve_peer_addr` is the one "host:port" to address function of the relay task and
// of the outbound connections' introduction requests.
//
// Both are coroutines for the Runtime; nothing here reports an error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

namespace orv {

class Swarm;

// Time between two registrations with the relay.
inline constexpr std::chrono::seconds kRelayRegisterInterval{15};
// Longest wait for one datagram before the loop looks at its flags again.
inline constexpr std::chrono::seconds kRelayReceiveWait{2};
// Time limit of a name lookup of the relay or a peer.
inline constexpr std::chrono::milliseconds kPeerResolveLimit{800};
// Receive buffer of the relay task.
inline constexpr std::size_t kRelayDatagramBuffer = 1500;
// PUNCH datagrams sent per instruction, back to back.
inline constexpr int kPunchRepeat = 3;

// `text` trimmed, as a socket address: an "a.b.c.d:port" or "[v6]:port" literal without
// any lookup, else the first IPv4 (or failing that, the first) address of a name lookup
// limited to kPeerResolveLimit. None for an empty text, a lookup error, no result or the
// time limit.
[[nodiscard]] asio::awaitable<std::optional<asio::ip::udp::endpoint>> resolve_peer_addr(std::string_view text);

// Registers with `swarm->relay_addr` at once and every kRelayRegisterInterval, and obeys
// the relay's punch instructions, until the swarm's `stop` is seen (within about
// kRelayReceiveWait). Never fails.
[[nodiscard]] asio::awaitable<void> udp_punch_loop(std::shared_ptr<Swarm> swarm);

}  // namespace orv
