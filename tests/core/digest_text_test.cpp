#include "core/digest_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/encoding.h"

namespace orv {
namespace {

const std::string kLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kUpper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// Every text reads back exactly as written, and names the digest parse_hex_digest32
// reads from it, or fails with its very error.
TEST(DigestText, ReadsBackAsWrittenAndParsesAsTheHexReader) {
  std::string mixed = kLower;
  mixed[20] = 'A';
  const std::vector<std::string> texts{
      kLower,
      kUpper,
      std::string(64, '7'),        // digits only: either case
      mixed,                       // mixed case
      " " + kUpper + "\t",         // surrounding white space
      kLower.substr(1),            // 63 digits
      kLower + "0",                // 65 digits
      "q" + kLower.substr(1),      // not a hex digit
      kLower.substr(0, 63) + "G",  // an upper-case non-digit
      "",
      "zz",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE("'" + text + "'");
    const DigestText digest(text);
    EXPECT_EQ(digest.text(), text);
    EXPECT_EQ(digest, DigestText(digest.text()));
    const auto want = parse_hex_digest32(text);
    const auto got = digest.digest();
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
      EXPECT_TRUE(digest.names(*want));
    } else {
      EXPECT_EQ(got.error().chain(), want.error().chain());
    }
  }
  EXPECT_EQ(DigestText("zz").digest().error().chain(), "Expected 64-char hex digest, got length 2");
  EXPECT_EQ(DigestText().text(), "");
}

// Texts are equal only as texts: the same digest in two cases is two texts, though both
// name it; a copy keeps the text, whatever form it is held in.
TEST(DigestText, EqualityCopiesAndNaming) {
  const Digest32 bytes = *parse_hex_digest32(kLower);
  Digest32 other = bytes;
  other[31] ^= 1;
  const DigestText lower(kLower);
  const DigestText upper(kUpper);
  EXPECT_EQ(DigestText(bytes), lower);
  EXPECT_EQ(DigestText(bytes).text(), kLower);
  EXPECT_NE(lower, upper);
  EXPECT_EQ(upper, kUpper);
  EXPECT_TRUE(lower.names(bytes));
  EXPECT_TRUE(upper.names(bytes));
  EXPECT_FALSE(lower.names(other));
  EXPECT_FALSE(DigestText("zz").names(bytes));

  for (const std::string& text : {kUpper, " " + kLower, std::string("junk")}) {
    SCOPED_TRACE(text);
    const DigestText original(text);
    DigestText copy(original);
    EXPECT_EQ(copy.text(), text);
    DigestText assigned(kLower);
    assigned = original;
    EXPECT_EQ(assigned.text(), text);
    assigned = assigned;  // NOLINT: self-assignment keeps the text
    EXPECT_EQ(assigned.text(), text);
    DigestText moved(std::move(copy));
    EXPECT_EQ(moved.text(), text);
  }
  std::ostringstream printed;
  printed << upper;
  EXPECT_EQ(printed.str(), kUpper);
}

// Digests as keys: ordered by their bytes, and hashed from them.
TEST(DigestText, DigestsOrderAndHashByTheirBytes) {
  const std::vector<std::string> ascending{std::string(64, '0'), "7f" + std::string(62, 'f'),
                                           "80" + std::string(62, '0'), std::string(64, 'F')};
  std::unordered_set<Digest32, Digest32Hash> seen;
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    const Digest32 d = *DigestText(ascending[i]).digest();
    if (i > 0) {
      EXPECT_LT(*DigestText(ascending[i - 1]).digest(), d);
    }
    EXPECT_TRUE(seen.insert(d).second);
    EXPECT_FALSE(seen.insert(*DigestText(ascii_lower(ascending[i])).digest()).second);
  }
}

}  // namespace
}  // namespace orv
