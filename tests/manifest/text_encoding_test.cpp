// The two decoders the signed envelope and every digest in a manifest rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/encoding.h"

namespace orv {
namespace {

using ::testing::StartsWith;

TEST(ParseHexDigest32Test, AcceptsEitherCaseAndTrims) {
  const std::string lower = "00ff10a0b1c2d3e4f5968778695a4b3c2d1e0f00112233445566778899aabbcc";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Trimming covers ASCII whitespace and a multi-byte blank, and the digest always prints back in
  // lower case.
  for (const std::string& text : {lower, upper, " \t" + lower + "\n", "\xE3\x80\x80" + upper}) {
    auto d = parse_hex_digest32(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(to_hex(*d), lower);
  }
}

TEST(ParseHexDigest32Test, Errors) {
  const std::string digits(64, 'a');
  struct Case {
    std::string text;
    std::string chain;
  };
  // Trimming happens before the length check, so a trailing space leaves 63 characters and fails
  // on length. An inner space stays and fails as a character. A byte that is not printable is
  // shown in hex rather than as a character.
  const std::array cases{
      Case{"", "Expected 64-char hex digest, got length 0"},
      Case{digits.substr(1), "Expected 64-char hex digest, got length 63"},
      Case{digits + "0", "Expected 64-char hex digest, got length 65"},
      // Length counts bytes: 63 digits and a two-byte character.
      Case{digits.substr(1) + "\xC3\xA9", "Expected 64-char hex digest, got length 65"},
      Case{digits.substr(0, 10) + "x" + digits.substr(11),
           "Invalid hex characters in 32-byte digest: Invalid character 'x' at position 10"},
      Case{digits.substr(0, 63) + " ", "Expected 64-char hex digest, got length 63"},
      Case{digits.substr(0, 31) + " " + digits.substr(32),
           "Invalid hex characters in 32-byte digest: Invalid character ' ' at position 31"},
      Case{digits.substr(0, 62) + "-1",
           "Invalid hex characters in 32-byte digest: Invalid character '-' at position 62"},
      // The first offending character is named, wherever the others are.
      Case{digits.substr(0, 5) + "g" + digits.substr(6, 34) + "z" + digits.substr(41),
           "Invalid hex characters in 32-byte digest: Invalid character 'g' at position 5"},
      Case{digits.substr(0, 13) + "\xff" + digits.substr(14),
           "Invalid hex characters in 32-byte digest: Invalid character byte 0xff at position 13"},
  };
  for (const auto& c : cases) {
    auto d = parse_hex_digest32(c.text);
    ASSERT_FALSE(d) << c.text;
    // The whole chain is compared, so the wording of both levels is fixed.
    EXPECT_EQ(d.error().chain(), c.chain);
  }
}

TEST(DecodeBase64urlNopadTest, DecodesStrictly) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  // Lengths 2, 3 and 4 decode to 1, 2 and 3 bytes. For "-_8", '-' is 62, '_' is 63 and '8' is 60,
  // giving bits 111110 111111 111100: the first 16 are 0xfb 0xff and the 2 left over are zero.
  const std::array cases{
      Case{"YQ", {'a'}},
      Case{"YWI", {'a', 'b'}},
      Case{"YWJj", {'a', 'b', 'c'}},
      Case{" YWJjZA\r\n", {'a', 'b', 'c', 'd'}},
      Case{"-_8", {0xfb, 0xff}},
      Case{"AAAA", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto b = decode_base64url_nopad(c.text);
    ASSERT_TRUE(b) << c.text << ": " << b.error().chain();
    EXPECT_EQ(*b, c.bytes) << c.text;
  }
}

TEST(DecodeBase64urlNopadTest, ErrorsInOrder) {
  struct Case {
    std::string text;
    std::string chain;  // prefix
  };
  // Checks run in order: empty after trimming, then forbidden characters (inner whitespace, '=',
  // '+', '/'), then a length of 1 mod 4, then symbols outside the alphabet with their byte offset
  // from the start, then a last symbol with leftover bits set.
  const std::array cases{
      Case{"", "Empty base64url segment"},
      Case{" \t\xE2\x80\xA8", "Empty base64url segment"},
      Case{"YW Jj", "Invalid characters in base64url_nopad segment"},
      Case{"YW\tJj", "Invalid characters in base64url_nopad segment"},
      Case{"YQ==", "Invalid characters in base64url_nopad segment"},
      Case{"a+b", "Invalid characters in base64url_nopad segment"},
      Case{"a/b", "Invalid characters in base64url_nopad segment"},
      // Forbidden characters are reported before a bad length.
      Case{"YWJjZ=", "Invalid characters in base64url_nopad segment"},
      Case{"YWJjZ", "Invalid base64url_nopad length 5"},
      Case{"Y", "Invalid base64url_nopad length 1"},
      // A bad length is reported before a symbol outside the alphabet.
      Case{"*", "Invalid base64url_nopad length 1"},
      Case{"YW*j", "Base64url decode failed: Invalid symbol '*', offset 2."},
      // Past whole valid groups the offset still counts from the start.
      Case{"YWJjZGVm*WJj", "Base64url decode failed: Invalid symbol '*', offset 8."},
      // Refused characters and lengths are found past whole valid groups as well.
      Case{"YWJjZGVm+WJj", "Invalid characters in base64url_nopad segment"},
      Case{"YWJjZGVmY=", "Invalid characters in base64url_nopad segment"},
      Case{"YWJjZGVmYWJjZ", "Invalid base64url_nopad length 13"},
      Case{"YWJjZGVmY*", "Base64url decode failed: Invalid symbol '*', offset 9."},
      Case{"YWJjZGVmYWJ\x80", "Base64url decode failed: Invalid symbol byte 0x80, offset 11."},
      Case{"YW\xC3\xA9", "Base64url decode failed: Invalid symbol byte 0xc3, offset 2."},
      Case{"YR", "Base64url decode failed: Invalid last symbol 'R', offset 1."},
      Case{"YWJ", "Base64url decode failed: Invalid last symbol 'J', offset 2."},
  };
  for (const auto& c : cases) {
    auto b = decode_base64url_nopad(c.text);
    ASSERT_FALSE(b) << c.text;
    // Only prefixes are fixed here, so detail after them may vary. In "YR", Y is 24 and R is 17,
    // giving the bits 011000 010001: the byte is 'a', but the four leftover bits are 0001 rather
    // than zero, so 'R' is refused.
    EXPECT_THAT(b.error().chain(), StartsWith(c.chain)) << c.text;
  }
}

}  // namespace
}  // namespace orv
