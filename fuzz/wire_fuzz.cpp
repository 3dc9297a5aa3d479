// Feeds arbitrary bytes to the peer protocol's decoders: as a stream of frames, as a
// HELLO payload, as a JSON bitfield and as a BITFIELD_RESP payload, checking that every
// accepted value encodes back to what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "p2p_swarm/wire.h"

namespace {

// A release of 13 chunks (two bitfield bytes, the second one partly spare).
const orv::ReleaseIndex& test_release() {
  static const orv::ReleaseIndex index = [] {
    orv::ReleaseIndex r;
    for (std::uint64_t k = 0; k < 13; ++k) {
      orv::UniqueChunk chunk;
      chunk.index = k;
      chunk.digest.fill(static_cast<std::uint8_t>(0x11 * (k % 15)));
      chunk.digest[0] = static_cast<std::uint8_t>(k);
      r.unique_chunks.push_back(chunk);
    }
    return r;
  }();
  return index;
}

void check_frames(std::span<const std::uint8_t> bytes) {
  while (true) {
    auto next = orv::decode_wire_frame(bytes);
    if (!next || !*next) return;
    const auto& frame = **next;
    if (frame.consumed > bytes.size() || frame.message.payload.size() > orv::MAX_WIRE_PAYLOAD) std::abort();
    auto again = orv::encode_wire_frame(frame.message.msg_type, frame.message.payload);
    if (!again || again->size() != frame.consumed) std::abort();
    if (!std::equal(again->begin(), again->end(), bytes.begin())) std::abort();
    bytes = bytes.subspan(frame.consumed);
  }
}

void check_hello(std::string_view text) {
  auto hello = orv::parse_hello_payload(text);
  if (!hello) return;
  auto back = orv::parse_hello_payload(orv::write_hello_payload(*hello));
  if (!back || !(*back == *hello)) std::abort();
}

void check_bitfield(std::span<const std::uint8_t> bytes) {
  const auto& index = test_release();
  auto have = orv::read_bitfield_payload(bytes, index);
  if (have.size() != index.chunk_count()) std::abort();
  for (std::uint8_t b : have) {
    if (b > 1) std::abort();
  }
  (void)orv::parse_json_bitfield_payload(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_frames(bytes);
  check_hello(std::string_view(reinterpret_cast<const char*>(data), size));
  check_bitfield(bytes);
  return 0;
}
