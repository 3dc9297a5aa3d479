// Feeds arbitrary bytes to the relay datagram reader as one received datagram and
// checks that a target comes only from a well-formed punch instruction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "p2p_swarm/relay_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const auto header = orv::read_udp_header(datagram);
  if (header && (size < orv::kUdpHeaderSize || data[0] != orv::UDP_MAGIC_FIRST)) std::abort();

  const auto target = orv::read_punch_instruction(datagram);
  if (!target) return 0;
  if (!header || header->type != orv::PUNCH_INSTRUCTION || target->port == 0) std::abort();
  const std::string_view tail(reinterpret_cast<const char*>(data) + orv::kUdpHeaderSize, size - orv::kUdpHeaderSize);
  const auto msg = orv::parse_udp_punch_target_msg(tail);
  if (!msg || msg->port != target->port || orv::parse_ip_address(msg->ip) != target->address) std::abort();

  // What we would send back is always a header and a small tail.
  const auto punch = orv::build_punch_packet(header->sender_short_id, target->port);
  if (orv::read_udp_header(punch) != orv::UdpHeader{orv::PUNCH, header->sender_short_id}) std::abort();
  return 0;
}
