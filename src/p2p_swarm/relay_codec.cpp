/*
 * Builds and reads the UDP relay datagrams. Every builder starts from the 8-byte header of
 * build_udp_control_packet and may append a JSON tail as raw text. The reading side runs in this
 * order: read_udp_header, then the tail through the UdpPunchTargetMsg reader, then
 * parse_ip_address. No state is kept between calls.
 */
#include "p2p_swarm/relay_codec.h"

#include "platform/platform.h"

namespace orv {

namespace {

// The text's bytes go in with no terminator or length prefix, so the tail simply runs to the end
// of the datagram.
void append_text(UdpPacket& packet, std::string_view text) {
  packet.insert(packet.end(), text.begin(), text.end());
}

}  // namespace

Result<UdpPunchTargetMsg> read_udp_punch_target_msg(JsonReader& reader) {
  UdpPunchTargetMsg msg;
  // This order of fields is the order an array-form tail is matched against.
  const std::array fields{
      json_field("peerShortId", false, msg.peer_short_id),
      json_field("ip", false, msg.ip),
      json_field("port", false, msg.port),
  };
  // On failure the partly filled msg is dropped and only the error is passed on.
  if (auto s = read_record(reader, "struct UdpPunchTargetMsg", "struct UdpPunchTargetMsg with 3 elements", fields);
      !s) {
    return fail(s.error());
  }
  return msg;
}

Result<UdpPunchTargetMsg> parse_udp_punch_target_msg(std::string_view text) {
  return read_json_text<UdpPunchTargetMsg>(text, read_udp_punch_target_msg);
}

UdpPacket build_udp_control_packet(std::uint8_t type, std::uint32_t sender_short_id) {
  UdpPacket packet;
  packet.reserve(kUdpPacketCapacity);
  // Each shift keeps one byte of the id, most significant first. For example, type 12 from sender
  // 0x01020304 gives B5 50 0C 00 01 02 03 04.
  packet.insert(packet.end(),
                {UDP_MAGIC_FIRST, UDP_MAGIC_SECOND, type, 0, static_cast<std::uint8_t>(sender_short_id >> 24),
                 static_cast<std::uint8_t>(sender_short_id >> 16), static_cast<std::uint8_t>(sender_short_id >> 8),
                 static_cast<std::uint8_t>(sender_short_id)});
  return packet;
}

std::array<UdpPacket, 2> build_registration_packets(std::uint32_t sender_short_id) {
  return {build_udp_control_packet(UDP_REGISTER, sender_short_id),
          build_udp_control_packet(UDP_KEEPALIVE, sender_short_id)};
}

UdpPacket build_relay_punch_request(std::uint32_t sender_short_id, std::uint32_t target_short_id) {
  UdpPacket packet = build_udp_control_packet(RELAY_PUNCH_REQUEST, sender_short_id);
  // The id is written as plain decimal. Target 42 gives a 24-byte tail, and the largest id (10
  // digits) gives 32 bytes, so 40 in all with the header.
  append_text(packet, "{\"targetPeerShortId\":" + std::to_string(target_short_id) + "}");
  return packet;
}

UdpPacket build_punch_packet(std::uint32_t sender_short_id, std::uint16_t tcp_port) {
  UdpPacket packet = build_udp_control_packet(PUNCH, sender_short_id);
  // A port has at most 5 digits, which makes a tail of at most 17 bytes.
  append_text(packet, "{\"tcpPort\":" + std::to_string(tcp_port) + "}");
  return packet;
}

std::optional<UdpHeader> read_udp_header(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kUdpHeaderSize) return std::nullopt;
  if (datagram[0] != UDP_MAGIC_FIRST || datagram[1] != UDP_MAGIC_SECOND) return std::nullopt;
  // Byte 3 is skipped, and bytes 4 to 7 are put back together big-endian, the inverse of the
  // builder.
  const std::uint32_t sender = (std::uint32_t{datagram[4]} << 24) | (std::uint32_t{datagram[5]} << 16) |
                               (std::uint32_t{datagram[6]} << 8) | std::uint32_t{datagram[7]};
  return UdpHeader{datagram[2], sender};
}

std::optional<IpAddressBytes> parse_ip_address(std::string_view text) {
  // The parsers need a terminated string; an embedded NUL must not cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Copying into a std::string gives the platform parsers a NUL-terminated buffer.
  const std::string owned(text);
  // IPv4 is tried first, so a dotted quad yields the 4-byte alternative and IPv6 is tried only
  // when it fails.
  if (std::array<std::uint8_t, 4> v4{}; platform::parse_ipv4(owned, v4)) return IpAddressBytes{v4};
  if (std::array<std::uint8_t, 16> v6{}; platform::parse_ipv6(owned, v6)) return IpAddressBytes{v6};
  return std::nullopt;
}

std::optional<PunchTarget> read_punch_instruction(std::span<const std::uint8_t> datagram) {
  const std::optional<UdpHeader> header = read_udp_header(datagram);
  if (!header || header->type != PUNCH_INSTRUCTION) return std::nullopt;
  const auto tail = datagram.subspan(kUdpHeaderSize);
  // A datagram of exactly 8 bytes gives an empty view here.
  const std::string_view text(reinterpret_cast<const char*>(tail.data()), tail.size());
  const Result<UdpPunchTargetMsg> msg = parse_udp_punch_target_msg(text);
  // The port defaults to 0 when absent, so a tail without "port" is dropped as well.
  if (!msg || msg->port == 0) return std::nullopt;
  const std::optional<IpAddressBytes> address = parse_ip_address(msg->ip);
  if (!address) return std::nullopt;
  return PunchTarget{*address, msg->port};
}

}  // namespace orv
