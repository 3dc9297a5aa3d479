/*
 * Checks how relay control packets are built and read. An 8-byte header holds the two magic bytes
 * 0xB5 0x50, a type byte, a byte the reader ignores, and a 4-byte id written high byte first;
 * builders append a JSON tail. read_punch_instruction gives a target only for a punch instruction
 * with the right magic, a full header, and a strict JSON object or array naming a literal IP
 * address and a port from 1 to 65535. The record parser's errors and the literal-only IP parser
 * are checked on their own.
 */
#include "p2p_swarm/relay_codec.h"

#include <array>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orv {
namespace {

using ::testing::HasSubstr;

// The id is fixed because the reader's result never depends on it; `magic_first` lets a case spoil
// the magic, and the tail is appended raw so malformed JSON reaches the reader unchanged.
UdpPacket datagram(std::uint8_t type, std::string_view tail, std::uint8_t magic_first = UDP_MAGIC_FIRST) {
  UdpPacket d = build_udp_control_packet(type, 0x01020304);
  d[0] = magic_first;
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}

// Bytes after the header, as text.
std::string tail_of(const UdpPacket& p) {
  return std::string(p.begin() + kUdpHeaderSize, p.end());
}

TEST(RelayCodecTest, BuiltPacketsCarryHeaderAndTail) {
  const UdpPacket header = build_udp_control_packet(RELAY_PUNCH_REQUEST, 0xB5500001);
  // Id 0xB5500001 is written high byte first, after the magic, type 10 and a zero byte.
  EXPECT_EQ(header, (UdpPacket{0xB5, 0x50, 10, 0, 0xB5, 0x50, 0x00, 0x01}));
  EXPECT_GE(header.capacity(), kUdpPacketCapacity);
  // Read as little-endian the magic is 0x50B5.
  EXPECT_EQ(header[0] | (header[1] << 8), 0x50B5);

  // Both packets carry the same id; only the type byte differs.
  const auto registration = build_registration_packets(0xDEADBEEF);
  EXPECT_EQ(registration[0], (UdpPacket{0xB5, 0x50, UDP_REGISTER, 0, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(registration[1], (UdpPacket{0xB5, 0x50, UDP_KEEPALIVE, 0, 0xDE, 0xAD, 0xBE, 0xEF}));

  // The largest 32-bit id is written in full decimal in the tail.
  const UdpPacket request = build_relay_punch_request(7, 4294967295u);
  EXPECT_EQ(read_udp_header(request), (UdpHeader{RELAY_PUNCH_REQUEST, 7}));
  EXPECT_EQ(tail_of(request), R"({"targetPeerShortId":4294967295})");

  const UdpPacket punch = build_punch_packet(9, 40000);
  EXPECT_EQ(read_udp_header(punch), (UdpHeader{PUNCH, 9}));
  EXPECT_EQ(tail_of(punch), R"({"tcpPort":40000})");
}

TEST(RelayCodecTest, OnlyUsablePunchInstructionsGiveATarget) {
  const IpAddressBytes v4_10_0_0_7{std::array<std::uint8_t, 4>{10, 0, 0, 7}};
  const IpAddressBytes v4_192_0_2_1{std::array<std::uint8_t, 4>{192, 0, 2, 1}};
  // IPv6 loopback ::1 as 16 bytes: all zero but the last.
  std::array<std::uint8_t, 16> loop6{};
  loop6[15] = 1;
  struct Case {
    const char* name;
    UdpPacket bytes;
    std::optional<PunchTarget> expected;
  };
  UdpPacket reserved_set = datagram(PUNCH_INSTRUCTION, R"({"ip":"10.0.0.7","port":40000})");
  // Setting the fourth header byte must not change the result.
  reserved_set[3] = 0xFF;
  const std::array cases = {
      Case{"object", datagram(PUNCH_INSTRUCTION, R"({"peerShortId":3,"ip":"10.0.0.7","port":40000})"),
           PunchTarget{v4_10_0_0_7, 40000}},
      Case{"array", datagram(PUNCH_INSTRUCTION, R"([7,"192.0.2.1",5000])"), PunchTarget{v4_192_0_2_1, 5000}},
      Case{"leading_space_unknown_key", datagram(PUNCH_INSTRUCTION, " \n{\"x\":[1],\"ip\":\"::1\",\"port\":1}"),
           PunchTarget{IpAddressBytes{loop6}, 1}},
      Case{"reserved_byte_ignored", reserved_set, PunchTarget{v4_10_0_0_7, 40000}},
      Case{"empty_tail", datagram(PUNCH_INSTRUCTION, ""), std::nullopt},
      Case{"port_zero", datagram(PUNCH_INSTRUCTION, R"({"ip":"10.0.0.7","port":0})"), std::nullopt},
      Case{"port_missing", datagram(PUNCH_INSTRUCTION, R"({"ip":"10.0.0.7"})"), std::nullopt},
      Case{"port_too_big", datagram(PUNCH_INSTRUCTION, R"({"ip":"10.0.0.7","port":65536})"), std::nullopt},
      Case{"host_name", datagram(PUNCH_INSTRUCTION, R"({"ip":"relay.example","port":5})"), std::nullopt},
      Case{"ip_with_port", datagram(PUNCH_INSTRUCTION, R"({"ip":"10.0.0.7:5","port":5})"), std::nullopt},
      Case{"leading_zero_octet", datagram(PUNCH_INSTRUCTION, R"({"ip":"010.0.0.7","port":5})"), std::nullopt},
      Case{"embedded_nul", datagram(PUNCH_INSTRUCTION, R"({"ip":"10.0.0.7\u0000x","port":5})"), std::nullopt},
      Case{"duplicate_key", datagram(PUNCH_INSTRUCTION, R"({"port":5,"port":6,"ip":"10.0.0.7"})"), std::nullopt},
      Case{"trailing_text", datagram(PUNCH_INSTRUCTION, R"({"ip":"10.0.0.7","port":5}x)"), std::nullopt},
      Case{"not_utf8", datagram(PUNCH_INSTRUCTION, "{\"ip\":\"\xff\",\"port\":5}"), std::nullopt},
      Case{"string_tail", datagram(PUNCH_INSTRUCTION, R"("10.0.0.7")"), std::nullopt},
      Case{"type_punch", datagram(PUNCH, R"({"ip":"10.0.0.7","port":40000})"), std::nullopt},
      Case{"type_register", datagram(UDP_REGISTER, R"({"ip":"10.0.0.7","port":40000})"), std::nullopt},
      Case{"type_keepalive", datagram(UDP_KEEPALIVE, R"({"ip":"10.0.0.7","port":40000})"), std::nullopt},
      Case{"foreign_magic", datagram(PUNCH_INSTRUCTION, R"({"ip":"10.0.0.7","port":40000})", 0xB6), std::nullopt},
      Case{"seven_bytes", UdpPacket{0xB5, 0x50, 11, 0, 0, 0, 0}, std::nullopt},
  };
  // Rejected inputs give no target rather than an error.
  for (const auto& c : cases) {
    EXPECT_EQ(read_punch_instruction(c.bytes), c.expected) << c.name;
  }
}

TEST(RelayCodecTest, PunchTargetRecordErrorsNameTheRecord) {
  struct Case {
    const char* json;
    const char* message_part;
  };
  const std::array cases = {
      Case{R"({"ip":"a","ip":"b"})", "duplicate field `ip`"},
      Case{"5", "expected struct UdpPunchTargetMsg"},
      Case{R"({"ip":null})", "invalid type"},
      Case{R"([1,"a",2,3])", ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_udp_punch_target_msg(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message_part)) << c.json;
  }
  // An empty array is accepted and yields a default record.
  EXPECT_EQ(parse_udp_punch_target_msg("[]"), UdpPunchTargetMsg{});
}

TEST(RelayCodecTest, IpAddressesAreParsedWithoutLookup) {
  EXPECT_EQ(parse_ip_address("127.0.0.1"), (IpAddressBytes{std::array<std::uint8_t, 4>{127, 0, 0, 1}}));
  const auto v6 = parse_ip_address("2001:db8::7");
  ASSERT_TRUE(v6);
  // The result holds either a 4-byte or a 16-byte array; IPv6 text gives the 16-byte one.
  const auto& bytes = std::get<std::array<std::uint8_t, 16>>(*v6);
  EXPECT_EQ(bytes[0], 0x20);
  EXPECT_EQ(bytes[15], 7);
  // Host names, brackets, zone suffixes, leading spaces, short or long dotted forms and octets
  // above 255 are all refused.
  for (const char* bad : {"", "localhost", "[::1]", "1.2.3", "1.2.3.4.5", "256.0.0.1", " 1.2.3.4", "fe80::1%lo"}) {
    EXPECT_EQ(parse_ip_address(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace orv
