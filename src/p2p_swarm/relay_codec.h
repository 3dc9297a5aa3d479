// The datagrams of the UDP relay: registration, introductions and hole punching.
//
// Every datagram is an 8-byte header, optionally followed by a compact JSON tail:
//   offset 0  magic 0xB5, 0x50 (0x50B5 read as little-endian 16 bits)
//   offset 2  type (UDP_REGISTER, UDP_KEEPALIVE, RELAY_PUNCH_REQUEST, PUNCH_INSTRUCTION,
//             PUNCH)
//   offset 3  reserved: 0 when sent, not inspected when received
//   offset 4  the sender's short id, unsigned 32-bit big-endian
//   offset 8  JSON tail (types 10, 11 and 12 only)
// The launcher sends types 1 and 9 (registration), 10 (introduction request) to the
// relay and type 12 towards an introduced peer; the only type it reads is 11, whose
// tail is a `UdpPunchTargetMsg`.
//
// Everything here is pure (no sockets, no clock) and safe from any thread; the readers
// accept any bytes and never read outside the given span.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json_reader.h"

namespace orv {

inline constexpr std::uint8_t UDP_MAGIC_FIRST = 0xB5;
inline constexpr std::uint8_t UDP_MAGIC_SECOND = 0x50;
inline constexpr std::size_t kUdpHeaderSize = 8;
// Room reserved in a built packet, enough for the header and any of our tails.
inline constexpr std::size_t kUdpPacketCapacity = 64;

inline constexpr std::uint8_t UDP_REGISTER = 1;          // launcher -> relay, every 15 s
inline constexpr std::uint8_t UDP_KEEPALIVE = 9;         // launcher -> relay, after each UDP_REGISTER
inline constexpr std::uint8_t RELAY_PUNCH_REQUEST = 10;  // launcher -> relay, {"targetPeerShortId":N}
inline constexpr std::uint8_t PUNCH_INSTRUCTION = 11;    // relay -> launcher, a UdpPunchTargetMsg
inline constexpr std::uint8_t PUNCH = 12;                // launcher -> introduced peer, {"tcpPort":N}

using UdpPacket = std::vector<std::uint8_t>;

// The tail of a PUNCH_INSTRUCTION; every field optional (defaults below), read from an
// object (unknown keys ignored, a repeated key is an error) or an array of the three
// values in this order.
struct UdpPunchTargetMsg {
  std::uint32_t peer_short_id = 0;  // "peerShortId": read, not used
  std::string ip;                   // "ip": IPv4 dotted quad or IPv6 text
  std::uint16_t port = 0;           // "port": UDP port to punch towards
  bool operator==(const UdpPunchTargetMsg&) const = default;
};

// One `UdpPunchTargetMsg` at the reader's position. Errors: the JSON reader's, with
// "struct UdpPunchTargetMsg" naming the record.
[[nodiscard]] Result<UdpPunchTargetMsg> read_udp_punch_target_msg(JsonReader& reader);
// The whole `text` as one `UdpPunchTargetMsg`; white space may surround it.
[[nodiscard]] Result<UdpPunchTargetMsg> parse_udp_punch_target_msg(std::string_view text);

// The 8-byte header of `type` from `sender_short_id`, in a buffer with room for
// kUdpPacketCapacity bytes; the caller appends the JSON tail.
[[nodiscard]] UdpPacket build_udp_control_packet(std::uint8_t type, std::uint32_t sender_short_id);
// The registration pair, in sending order: UDP_REGISTER, then UDP_KEEPALIVE (8 bytes each).
[[nodiscard]] std::array<UdpPacket, 2> build_registration_packets(std::uint32_t sender_short_id);
// RELAY_PUNCH_REQUEST with the tail {"targetPeerShortId":N}.
[[nodiscard]] UdpPacket build_relay_punch_request(std::uint32_t sender_short_id, std::uint32_t target_short_id);
// PUNCH with the tail {"tcpPort":N}, N = the sender's TCP listening port.
[[nodiscard]] UdpPacket build_punch_packet(std::uint32_t sender_short_id, std::uint16_t tcp_port);

// A received header: present when the datagram has at least 8 bytes and the magic.
struct UdpHeader {
  std::uint8_t type = 0;
  std::uint32_t sender_short_id = 0;
  bool operator==(const UdpHeader&) const = default;
};
[[nodiscard]] std::optional<UdpHeader> read_udp_header(std::span<const std::uint8_t> datagram);

// An IP address in network byte order: 4 bytes (IPv4) or 16 bytes (IPv6).
using IpAddressBytes = std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>>;
// `text` as an IPv4 dotted quad or an IPv6 address in text form (no brackets, no port,
// no zone, no name lookup); none when it is neither.
[[nodiscard]] std::optional<IpAddressBytes> parse_ip_address(std::string_view text);

// Where an introduction tells us to punch.
struct PunchTarget {
  IpAddressBytes address;
  std::uint16_t port = 0;
  bool operator==(const PunchTarget&) const = default;
};

// The target of a PUNCH_INSTRUCTION datagram, or none when the datagram is to be
// dropped: shorter than 8 bytes, foreign magic, any type but PUNCH_INSTRUCTION, a tail
// that is not one `UdpPunchTargetMsg` (leading white space allowed), an `ip` that is not
// an IP address, or port 0. The source address and sender id are not looked at.
[[nodiscard]] std::optional<PunchTarget> read_punch_instruction(std::span<const std::uint8_t> datagram);

}  // namespace orv
