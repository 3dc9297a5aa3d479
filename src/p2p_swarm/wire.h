// The peer protocol's frames and payloads, as plain byte and text transformations.
//
// Every message between two launchers is one frame: a 4-byte big-endian payload length,
// a 1-byte message type and the payload. Payloads are limited to MAX_WIRE_PAYLOAD bytes
// (the 5 header bytes not counted); a frame of length 0 is the header alone. This file
// encodes and decodes frames in memory, reads and writes the two JSON payloads
// (`HelloPayload`, `JsonBitfieldPayload`) and turns a BITFIELD_RESP payload into one
// byte per chunk. The socket side is wire_io.h. Nothing here does I/O, so hostile
// input can be fed straight in (fuzz/wire_fuzz.cpp).
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "manifest/release_index.h"

namespace orv {

// Largest payload of one frame: 5 MiB. Exactly this many bytes may travel; one more
// is refused by writer and reader alike.
inline constexpr std::size_t MAX_WIRE_PAYLOAD = std::size_t{5} * 1024 * 1024;
inline constexpr std::size_t kWireHeaderSize = 5;
inline constexpr std::size_t kDigestSize = 32;

// Message types. Any other value is legal on the wire and ignored by a server.
inline constexpr std::uint8_t kMsgHello = 1;         // client: JSON HelloPayload
inline constexpr std::uint8_t kMsgBitfieldResp = 2;  // server: the chunk bitfield
inline constexpr std::uint8_t kMsgChunkReq = 3;      // client: 32-byte digest
inline constexpr std::uint8_t kMsgChunkData = 4;     // server: digest + stored zstd frame
inline constexpr std::uint8_t kMsgChunkMissing = 5;  // server: digest of the request

// One received frame.
struct WireMessage {
  std::uint8_t msg_type = 0;
  std::vector<std::uint8_t> payload;  // possibly empty
  bool operator==(const WireMessage&) const = default;
};

// The decoded 5 header bytes.
struct WireHeader {
  std::uint32_t length = 0;  // at most MAX_WIRE_PAYLOAD
  std::uint8_t msg_type = 0;
};

// "Outbound wire payload {length} exceeds 5 MiB limit".
[[nodiscard]] Error outbound_payload_too_large_error(std::size_t length);
// "Inbound wire payload {length} exceeds 5 MiB limit".
[[nodiscard]] Error inbound_payload_too_large_error(std::uint32_t length);

// The header of a frame carrying `payload_length` bytes. Fails with
// outbound_payload_too_large_error above MAX_WIRE_PAYLOAD.
[[nodiscard]] Result<std::array<std::uint8_t, kWireHeaderSize>> encode_wire_header(std::uint8_t msg_type,
                                                                                   std::size_t payload_length);

// The whole frame (header and payload) in one buffer; same error as above.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_wire_frame(std::uint8_t msg_type,
                                                                  std::span<const std::uint8_t> payload);

// Decodes 5 header bytes. Fails with inbound_payload_too_large_error when the announced
// length exceeds MAX_WIRE_PAYLOAD (the payload must then not be read).
[[nodiscard]] Result<WireHeader> decode_wire_header(std::span<const std::uint8_t, kWireHeaderSize> bytes);

// A frame taken from the front of a byte buffer and the bytes it used.
struct DecodedFrame {
  WireMessage message;
  std::size_t consumed = 0;  // header + payload
};

// The first frame of `buffer`; none while the buffer holds less than a whole frame.
// Fails as decode_wire_header as soon as the 5 header bytes are there.
[[nodiscard]] Result<std::optional<DecodedFrame>> decode_wire_frame(std::span<const std::uint8_t> buffer);

// ---------------------------------------------------------------------------------
// HELLO

// What a client says about itself. Every field defaults when absent.
struct HelloPayload {
  std::string version;         // "version": release version of the sender's swarm
  std::string peer_id;         // "peerId": the sender's peer id
  std::uint16_t tcp_port = 0;  // "tcpPort": where the sender listens for peers
  bool operator==(const HelloPayload&) const = default;
};

// Compact JSON with the keys in byte order: {"peerId":..,"tcpPort":..,"version":..}.
[[nodiscard]] std::string write_hello_payload(const HelloPayload& hello);

// Reads one JSON value (surrounding white space allowed, nothing after it): an object
// with the keys in any order (unknown keys skipped, a key twice is an error), or an
// array [version, peerId, tcpPort] that may stop early. Errors: the JSON reader's
// ("duplicate field `peerId`", "invalid type: ..., expected struct HelloPayload",
// a `tcpPort` outside 0..65535, trailing characters, surplus array elements).
[[nodiscard]] Result<HelloPayload> parse_hello_payload(std::string_view text);

// ---------------------------------------------------------------------------------
// BITFIELD_RESP

// The JSON form of a bitfield that a receiver accepts besides the raw bits.
struct JsonBitfieldPayload {
  std::vector<std::string> hashes;  // "hashes": hex digests of the present chunks
};

// Reading rules as parse_hello_payload; the array form is [hashes]; any other value is
// "invalid type: ..., expected struct JsonBitfieldPayload".
[[nodiscard]] Result<JsonBitfieldPayload> parse_json_bitfield_payload(std::string_view text);

// A server with no free session for a caller says so before it closes the connection:
// it answers the first HELLO with a BITFIELD_RESP of exactly kNoSessionBitfield, the
// JSON form of an empty bitfield with one key more (readers skip keys they do not
// know), and a CHUNK_REQ with a CHUNK_MISSING without payload. A peer that does not
// know this reads a bitfield without chunks or a missing chunk, neither of them a fault
// of the server.
inline constexpr std::string_view kNoSessionBitfield = R"({"hashes":[],"noFreeSession":true})";

// Whether a BITFIELD_RESP payload is that refusal.
[[nodiscard]] inline bool is_no_session_bitfield(std::span<const std::uint8_t> payload) {
  return std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()) == kNoSessionBitfield;
}

// Length of the raw bitfield of `chunk_count` chunks: ceil(chunk_count / 8) bytes.
[[nodiscard]] constexpr std::size_t bitfield_length(std::uint64_t chunk_count) {
  return static_cast<std::size_t>((chunk_count + 7) / 8);
}

// One byte per chunk of `index` (1 = the sender offers it) from a BITFIELD_RESP
// payload. A payload framed by '{' and '}' that reads as a JsonBitfieldPayload marks
// the chunks whose digests it lists (entries that are no digest of this release are
// skipped); every other payload, that JSON-looking one included when it does not
// read, is raw bits: chunk k is bit (k & 7), least significant first, of byte k >> 3,
// chunks beyond the payload unmarked and spare bytes ignored. Never fails.
[[nodiscard]] std::vector<std::uint8_t> read_bitfield_payload(std::span<const std::uint8_t> payload,
                                                              const ReleaseIndex& index);

}  // namespace orv
