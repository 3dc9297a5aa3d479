/*
 * Tests the pure encoders and decoders used on the peer wire. A frame header is a big-endian
 * 32-bit payload length followed by a type byte, and the MAX_WIRE_PAYLOAD limit is inclusive in
 * both directions. The buffer decoder returns an error, nothing (an incomplete frame), or a
 * message with the byte count it consumed. The HELLO payload is written as compact JSON with
 * sorted keys and read from either an object or a positional array, with fixed error texts.
 * BITFIELD_RESP payloads are read either as a JSON list of digest hashes or, failing that, as raw
 * bits.
 */
#include "p2p_swarm/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"

namespace orv {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// ---------------------------------------------------------------------------------
// Frames

TEST(WireFrameTest, HeaderIsBigEndianLengthThenTypeAndTheLimitIsInclusive) {
  struct Case {
    std::size_t length;
    std::array<std::uint8_t, 5> header;
  };
  // 0x010203 encodes as 0, 1, 2, 3, so the high byte comes first. MAX_WIRE_PAYLOAD encodes as
  // 0x00500000.
  const std::array cases{
      Case{0, {0, 0, 0, 0, kMsgChunkReq}},
      Case{32, {0, 0, 0, 32, kMsgChunkReq}},
      Case{0x010203, {0, 1, 2, 3, kMsgChunkReq}},
      Case{MAX_WIRE_PAYLOAD, {0x00, 0x50, 0x00, 0x00, kMsgChunkReq}},
  };
  for (const auto& c : cases) {
    auto header = encode_wire_header(kMsgChunkReq, c.length);
    ASSERT_TRUE(header) << c.length;
    EXPECT_EQ(*header, c.header) << c.length;
    auto decoded = decode_wire_header(*header);
    ASSERT_TRUE(decoded) << c.length;
    EXPECT_EQ(decoded->length, c.length);
    EXPECT_EQ(decoded->msg_type, kMsgChunkReq);
  }
}

TEST(WireFrameTest, OneByteOverTheLimitIsRefusedByWriterAndReader) {
  // The length check alone refuses the header; no payload is involved.
  auto header = encode_wire_header(kMsgChunkData, MAX_WIRE_PAYLOAD + 1);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "Outbound wire payload 5242881 exceeds 5 MiB limit");

  const Bytes big(MAX_WIRE_PAYLOAD + 1, 0xAB);
  auto frame = encode_wire_frame(kMsgChunkData, big);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "Outbound wire payload 5242881 exceeds 5 MiB limit");

  struct Case {
    std::array<std::uint8_t, 5> header;
    std::string message;
  };
  const std::array cases{
      Case{{0x00, 0x50, 0x00, 0x01, 4}, "Inbound wire payload 5242881 exceeds 5 MiB limit"},
      Case{{0xFF, 0xFF, 0xFF, 0xFF, 4}, "Inbound wire payload 4294967295 exceeds 5 MiB limit"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_wire_header(c.header);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.message);
    // The buffer decoder refuses as soon as the header is there, without the payload.
    auto from_buffer = decode_wire_frame(c.header);
    ASSERT_FALSE(from_buffer);
    EXPECT_EQ(from_buffer.error().message(), c.message);
  }
}

TEST(WireFrameTest, BufferDecoderWaitsForAWholeFrameAndTakesOnlyIt) {
  Bytes stream;
  // Three frames are placed back to back: a 2-byte HELLO, an empty bitfield response, and an
  // arbitrary type 200 with 3 bytes.
  for (const auto& [type, payload] : {std::pair{kMsgHello, bytes_of("{}")}, std::pair{kMsgBitfieldResp, Bytes{}},
                                      std::pair{std::uint8_t{200}, Bytes{1, 2, 3}}}) {
    auto frame = encode_wire_frame(type, payload);
    ASSERT_TRUE(frame);
    stream.insert(stream.end(), frame->begin(), frame->end());
  }
  // The sizes are 5 + 2, 5 + 0 and 5 + 3, giving 20 bytes in all.
  ASSERT_EQ(stream.size(), 5u + 2 + 5 + 5 + 3);

  // Every proper prefix of the first frame is incomplete, not an error.
  for (std::size_t n = 0; n < 7; ++n) {
    auto partial = decode_wire_frame(std::span(stream).first(n));
    ASSERT_TRUE(partial) << n;
    EXPECT_FALSE(partial->has_value()) << n;
  }

  std::vector<WireMessage> got;
  std::span<const std::uint8_t> rest(stream);
  while (!rest.empty()) {
    auto next = decode_wire_frame(rest);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->has_value());
    got.push_back((*next)->message);
    // Advancing by consumed must land exactly on the next frame; after the third frame, rest is
    // empty and the loop ends.
    rest = rest.subspan((*next)->consumed);
  }
  EXPECT_EQ(got, (std::vector<WireMessage>{{kMsgHello, bytes_of("{}")}, {kMsgBitfieldResp, {}}, {200, {1, 2, 3}}}));
}

TEST(WireFrameTest, PayloadOfExactlyTheLimitRoundTrips) {
  Bytes payload(MAX_WIRE_PAYLOAD);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto frame = encode_wire_frame(kMsgChunkData, payload);
  ASSERT_TRUE(frame);
  // The encoded frame is the payload plus the 5-byte header.
  ASSERT_EQ(frame->size(), MAX_WIRE_PAYLOAD + 5);
  auto decoded = decode_wire_frame(*frame);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->has_value());
  EXPECT_EQ((*decoded)->consumed, frame->size());
  EXPECT_EQ((*decoded)->message.payload, payload);
}

TEST(WireFrameTest, ChunkDataCarriesAtMostTheLimitMinusTheDigest) {
  // The digest and the stored frame travel together, so a stored frame may be at most
  // MAX_WIRE_PAYLOAD - 32 bytes long.
  EXPECT_TRUE(encode_wire_header(kMsgChunkData, kDigestSize + (MAX_WIRE_PAYLOAD - kDigestSize)));
  EXPECT_FALSE(encode_wire_header(kMsgChunkData, kDigestSize + (MAX_WIRE_PAYLOAD - kDigestSize) + 1));
}

// ---------------------------------------------------------------------------------
// HELLO

TEST(HelloPayloadTest, WritesSortedCompactKeys) {
  // HelloPayload is built as {version, peerId, tcpPort}. The output orders keys alphabetically,
  // with no spaces.
  EXPECT_EQ(write_hello_payload({"1.4.0", "hv-peer-0001a2b3-40000", 40000}),
            R"({"peerId":"hv-peer-0001a2b3-40000","tcpPort":40000,"version":"1.4.0"})");
  EXPECT_EQ(write_hello_payload({}), R"({"peerId":"","tcpPort":0,"version":""})");
  // The quote and newline in the version must come out escaped as \" and \n.
  EXPECT_EQ(write_hello_payload({"v\"1\n", "p", 65535}), R"({"peerId":"p","tcpPort":65535,"version":"v\"1\n"})");
}

TEST(HelloPayloadTest, ReadsEveryAcceptedFormAlike) {
  const HelloPayload full{"1.4.0", "peer-a", 40000};
  struct Case {
    std::string_view text;
    HelloPayload expected;
  };
  // The reader ignores key order, surrounding whitespace and unknown fields of any shape. The
  // array form is positional as [version, peerId, tcpPort], and missing fields or elements fall
  // back to empty strings and 0.
  const std::array cases{
      Case{R"({"peerId":"peer-a","tcpPort":40000,"version":"1.4.0"})", full},
      Case{R"( {"version":"1.4.0","tcpPort":40000,"peerId":"peer-a"} )", full},
      Case{R"({"x":[1,{"y":null}],"peerId":"peer-a","version":"1.4.0","tcpPort":40000,"z":"w"})", full},
      Case{R"(["1.4.0","peer-a",40000])", full},
      Case{"\n[\"1.4.0\", \"peer-a\", 40000]\t", full},
      Case{R"(["1.4.0"])", {"1.4.0", "", 0}},
      Case{R"([])", {}},
      Case{R"({})", {}},
      Case{R"({"tcpPort":0,"peerId":""})", {}},
      Case{R"({"tcpPort":65535})", {"", "", 65535}},
  };
  for (const auto& c : cases) {
    auto hello = parse_hello_payload(c.text);
    ASSERT_TRUE(hello) << c.text << ": " << hello.error().chain();
    EXPECT_EQ(*hello, c.expected) << c.text;
  }
}

TEST(HelloPayloadTest, WrittenPayloadReadsBack) {
  const HelloPayload hello{"2.0.1-beta", "hv-peer-b5500001-1", 1};
  auto back = parse_hello_payload(write_hello_payload(hello));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, hello);
}

TEST(HelloPayloadTest, RejectsMalformedPayloads) {
  struct Case {
    std::string_view text;
    std::string_view message;  // the whole message, or its start when it names a position
  };
  // The rejected inputs are duplicate keys, a scalar or null instead of a struct, more than 3
  // array elements, a tcpPort outside u16 or given as a string, a null peerId, trailing text,
  // truncated JSON, and empty input. An empty expected message matches any error.
  const std::array cases{
      Case{R"({"peerId":"a","peerId":"b"})", "duplicate field `peerId`"},
      Case{R"({"version":"1","tcpPort":1,"version":"1"})", "duplicate field `version`"},
      Case{R"("peer-a")", "invalid type: string \"peer-a\", expected struct HelloPayload"},
      Case{"42", "invalid type: integer `42`, expected struct HelloPayload"},
      Case{"null", "invalid type: null, expected struct HelloPayload"},
      Case{R"(["1","p",1,"surplus"])", "trailing values in array, expected struct HelloPayload with 3 elements"},
      Case{R"({"tcpPort":65536})", ""},
      Case{R"({"tcpPort":-1})", ""},
      Case{R"({"tcpPort":"40000"})", "invalid type: string \"40000\", expected u16"},
      Case{R"({"peerId":null})", "invalid type: null, expected a string"},
      Case{R"({"peerId":"a"} x)", "trailing characters"},
      Case{R"({"peerId":"a")", ""},
      Case{"", ""},
  };
  for (const auto& c : cases) {
    auto hello = parse_hello_payload(c.text);
    ASSERT_FALSE(hello) << c.text;
    EXPECT_THAT(hello.error().message(), ::testing::StartsWith(std::string(c.message))) << c.text;
  }
}

// ---------------------------------------------------------------------------------
// BITFIELD_RESP

TEST(JsonBitfieldPayloadTest, ReadsObjectAndArrayFormsAndRejectsOthers) {
  // The nested "other" object is skipped even though it holds its own "hashes" key. The array form
  // has exactly one element, the list of hashes.
  auto object = parse_json_bitfield_payload(R"({"other":{"hashes":1},"hashes":["a","b"]})");
  ASSERT_TRUE(object) << object.error().chain();
  EXPECT_EQ(object->hashes, (std::vector<std::string>{"a", "b"}));
  auto array = parse_json_bitfield_payload(R"([["c"]])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->hashes, (std::vector<std::string>{"c"}));
  auto empty = parse_json_bitfield_payload("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->hashes.empty());

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const std::array cases{
      Case{R"({"hashes":[],"hashes":[]})", "duplicate field `hashes`"},
      Case{R"("x")", "invalid type: string \"x\", expected struct JsonBitfieldPayload"},
      Case{R"([[],[]])", "trailing values in array, expected struct JsonBitfieldPayload with 1 element"},
      Case{R"({"hashes":[1]})", "invalid type: integer `1`, expected a string"},
      Case{R"({"hashes":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_bitfield_payload(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_THAT(parsed.error().message(), ::testing::StartsWith(std::string(c.message))) << c.text;
  }
}

// A release of `n` chunks whose digests are 0x00.., 0x01.., ... (ascending, as numbered).
ReleaseIndex release_of(std::size_t n) {
  // Every digest is 0x5A except byte 0, which is set to k, so the digests sort in the same order
  // as the chunk indices.
  ReleaseIndex index;
  for (std::size_t k = 0; k < n; ++k) {
    UniqueChunk chunk;
    chunk.index = k;
    chunk.digest.fill(0x5A);
    chunk.digest[0] = static_cast<std::uint8_t>(k);
    index.unique_chunks.push_back(std::move(chunk));
  }
  return index;
}

TEST(BitfieldPayloadTest, RawBitsAreLeastSignificantFirst) {
  struct Case {
    std::string_view name;
    std::size_t chunks;
    Bytes payload;
    Bytes have;
  };
  // Bits are read least significant first: 0xFA is 11111010, so chunks 0, 1 and 2 take bits 0, 1
  // and 0. Missing bytes mark nothing, and surplus bytes or bits are ignored.
  const std::array cases{
      Case{"empty payload", 9, {}, Bytes(9, 0)},
      Case{"no chunks", 0, {0xFF}, {}},
      Case{"bit 0 of byte 0", 9, {0x01, 0x00}, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      Case{"chunk 8 is bit 0 of byte 1", 9, {0x00, 0x01}, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
      Case{"bit 7 is chunk 7", 9, {0x80, 0x00}, {0, 0, 0, 0, 0, 0, 0, 1, 0}},
      Case{"bits beyond the chunks ignored", 3, {0xFA}, {0, 1, 0}},
      Case{"one byte 0x01 for 3 chunks", 3, {0x01}, {1, 0, 0}},
      Case{"short payload leaves the rest unmarked", 10, {0xFF}, {1, 1, 1, 1, 1, 1, 1, 1, 0, 0}},
      Case{"extra bytes ignored", 2, {0x03, 0xFF, 0xFF}, {1, 1}},
      Case{"all-zero bitfield of a server that does not serve", 9, Bytes(bitfield_length(9), 0), Bytes(9, 0)},
  };
  for (const auto& c : cases) {
    const ReleaseIndex index = release_of(c.chunks);
    EXPECT_EQ(read_bitfield_payload(c.payload, index), c.have) << c.name;
  }
  // bitfield_length is n/8 rounded up, so 9 chunks need 2 bytes.
  EXPECT_EQ(bitfield_length(0), 0u);
  EXPECT_EQ(bitfield_length(8), 1u);
  EXPECT_EQ(bitfield_length(9), 2u);
}

TEST(BitfieldPayloadTest, JsonFormMarksOnlyKnownDigestsAndFallsBackToRawBits) {
  const ReleaseIndex index = release_of(10);
  // hash_hex of chunk 1 gives a valid 64-digit hash of a known chunk.
  const std::string c1 = index.unique_chunks[1].hash_hex();
  std::string c9_upper = index.unique_chunks[9].hash_hex();
  for (char& ch : c9_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string foreign = c1;
  foreign[2] = 'b';  // 0x01 0x5A.. becomes 0x01 0xBA..: no chunk of this release
  // The list holds, in order: 63 digits, a non-hex variant, a foreign digest, the valid c1, chunk
  // 9 in upper case, and c1 padded with spaces. Only chunks 1 and 9 end up marked, so upper-case
  // hex is accepted.
  const std::string text = R"({"hashes":[")" + c1.substr(1) + R"(","zz)" + c1.substr(2) + R"(",")" + foreign +
                           R"(",")" + c1 + R"(",")" + c9_upper + R"("," )" + c1 + R"( "]})";

  struct Case {
    std::string_view name;
    std::string payload;
    Bytes have;
  };
  // In the raw fallback, '{' is 0x7B, which gives chunks 0 to 7 as 1,1,0,1,1,1,1,0. Then '"' is
  // 0x22, whose bits 0 and 1 give chunks 8 and 9 as 0 and 1. In "{ ", the space 0x20 leaves chunks
  // 8 and 9 unmarked.
  const std::array cases{
      Case{"valid, known digests only (63 digits, non-hex, foreign skipped)", text, {0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
      // "{}" is a bitfield without hashes, not the bits of '{' and '}'.
      Case{"empty object", "{}", Bytes(10, 0)},
      // Not a JsonBitfieldPayload: '{' = 0x7B and '"' = 0x22 read as bits.
      Case{"number in hashes", R"({"hashes":[1]})", {1, 1, 0, 1, 1, 1, 1, 0, 0, 1}},
      Case{"duplicate key", R"({"hashes":[],"hashes":[]})", {1, 1, 0, 1, 1, 1, 1, 0, 0, 1}},
      Case{"'{' without '}'", "{ ", {1, 1, 0, 1, 1, 1, 1, 0, 0, 0}},
      // A refusal for want of a session reads as no chunk to a peer that does not know it.
      Case{"no free session", std::string(kNoSessionBitfield), Bytes(10, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_bitfield_payload(bytes_of(c.payload), index), c.have) << c.name;
  }
}

}  // namespace
}  // namespace orv
