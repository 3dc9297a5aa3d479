/*
 * Converts frames and payloads between bytes and values. Headers are a big-endian 32-bit length
 * plus a type byte, checked against MAX_WIRE_PAYLOAD in both directions. `decode_wire_frame`
 * yields none for an incomplete buffer, so a caller can append bytes and retry. The JSON payloads
 * are read through `read_record` with per-field bindings. `read_bitfield_payload` tries the JSON
 * form first and otherwise reads raw bits.
 */
#include "p2p_swarm/wire.h"

#include <array>

#include "core/bytes_append.h"
#include "core/encoding.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace orv {

Error outbound_payload_too_large_error(std::size_t length) {
  return Error("Outbound wire payload " + std::to_string(length) + " exceeds 5 MiB limit");
}

Error inbound_payload_too_large_error(std::uint32_t length) {
  return Error("Inbound wire payload " + std::to_string(length) + " exceeds 5 MiB limit");
}

Result<std::array<std::uint8_t, kWireHeaderSize>> encode_wire_header(std::uint8_t msg_type,
                                                                     std::size_t payload_length) {
  // The check precedes the narrowing cast, so no length above the limit can be silently truncated
  // to 32 bits.
  if (payload_length > MAX_WIRE_PAYLOAD) return fail(outbound_payload_too_large_error(payload_length));
  const auto n = static_cast<std::uint32_t>(payload_length);
  // Example: a 300-byte payload (0x12C) gives 00 00 01 2C followed by the type byte.
  return std::array<std::uint8_t, kWireHeaderSize>{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
      static_cast<std::uint8_t>(n), msg_type};
}

Result<std::vector<std::uint8_t>> encode_wire_frame(std::uint8_t msg_type, std::span<const std::uint8_t> payload) {
  auto header = encode_wire_header(msg_type, payload.size());
  if (!header) return fail(header.error());
  std::vector<std::uint8_t> frame;
  frame.reserve(kWireHeaderSize + payload.size());
  append_bytes(frame, *header);
  append_bytes(frame, payload);
  return frame;
}

Result<WireHeader> decode_wire_header(std::span<const std::uint8_t, kWireHeaderSize> bytes) {
  const std::uint32_t length = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                               (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  // Checked as soon as five bytes exist, so a hostile length fails even while the rest of the
  // buffer is still short.
  if (length > MAX_WIRE_PAYLOAD) return fail(inbound_payload_too_large_error(length));
  return WireHeader{length, bytes[4]};
}

Result<std::optional<DecodedFrame>> decode_wire_frame(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < kWireHeaderSize) return std::optional<DecodedFrame>();
  auto header = decode_wire_header(buffer.first<kWireHeaderSize>());
  if (!header) return fail(header.error());
  // Cannot overflow: the length is at most 5 MiB here.
  const std::size_t total = kWireHeaderSize + header->length;
  if (buffer.size() < total) return std::optional<DecodedFrame>();
  auto payload = buffer.subspan(kWireHeaderSize, header->length);
  // The payload is copied, so the message outlives `buffer`.
  return DecodedFrame{WireMessage{header->msg_type, {payload.begin(), payload.end()}}, total};
}

// ---------------------------------------------------------------------------------
// HELLO

std::string write_hello_payload(const HelloPayload& hello) {
  // Keys in byte order, as a key-sorting writer would put them.
  OrderedJson json = OrderedJson::object();
  json["peerId"] = hello.peer_id;
  json["tcpPort"] = hello.tcp_port;
  json["version"] = hello.version;
  return json_compact(json);
}

namespace {

Result<HelloPayload> read_hello_payload(JsonReader& reader) {
  HelloPayload hello;
  // The field order here is also the positional order of the array form.
  const std::array fields{
      json_field("version", false, hello.version),
      json_field("peerId", false, hello.peer_id),
      json_field("tcpPort", false, hello.tcp_port),
  };
  if (auto s = read_record(reader, "struct HelloPayload", "struct HelloPayload with 3 elements", fields); !s)
    return fail(s.error());
  return hello;
}

Result<JsonBitfieldPayload> read_json_bitfield(JsonReader& reader) {
  JsonBitfieldPayload bitfield;
  const std::array fields{json_field("hashes", false, bitfield.hashes)};
  if (auto s = read_record(reader, "struct JsonBitfieldPayload", "struct JsonBitfieldPayload with 1 element", fields);
      !s)
    return fail(s.error());
  return bitfield;
}

// A view over the same bytes, valid only while `bytes` is.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Marks the listed digests that belong to the release; false when the payload is not
// a JsonBitfieldPayload (the caller then reads it as raw bits).
bool mark_json_bitfield(std::span<const std::uint8_t> payload, const ReleaseIndex& index,
                        std::vector<std::uint8_t>& have) {
  auto parsed = parse_json_bitfield_payload(as_text(payload));
  if (!parsed) return false;
  for (const std::string& hex : parsed->hashes) {
    auto digest = parse_hex_digest32(hex);
    // A malformed hex entry is dropped; the payload still counts as JSON.
    if (!digest) continue;
    // Digests not in this release are ignored, and a repeated digest just sets the same byte
    // again.
    if (auto k = index.index_of(*digest)) have[*k] = 1;
  }
  return true;
}

}  // namespace

Result<HelloPayload> parse_hello_payload(std::string_view text) {
  return read_json_text<HelloPayload>(text, read_hello_payload);
}

// ---------------------------------------------------------------------------------
// BITFIELD_RESP

Result<JsonBitfieldPayload> parse_json_bitfield_payload(std::string_view text) {
  return read_json_text<JsonBitfieldPayload>(text, read_json_bitfield);
}

std::vector<std::uint8_t> read_bitfield_payload(std::span<const std::uint8_t> payload, const ReleaseIndex& index) {
  const std::size_t n = index.chunk_count();
  std::vector<std::uint8_t> have(n, 0);
  // An empty payload leaves every chunk unmarked; a release without chunks yields an empty vector.
  if (payload.empty() || n == 0) return have;
  // The brace test is a cheap filter before parsing; raw bits that happen to start with 0x7B and
  // end with 0x7D but do not parse still fall through to the loop.
  if (payload.front() == '{' && payload.back() == '}' && mark_json_bitfield(payload, index, have)) return have;
  // Example: chunk 10 is bit 2 of byte 1, so a byte 1 of 0x04 marks it. The loop stops at the last
  // chunk or the last payload byte, whichever comes first.
  for (std::size_t k = 0; k < n && (k >> 3) < payload.size(); ++k) {
    have[k] = (payload[k >> 3] >> (k & 7)) & 1u;
  }
  return have;
}

}  // namespace orv
