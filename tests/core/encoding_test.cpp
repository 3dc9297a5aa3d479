#include "core/encoding.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(Encoding, TrimUnicode) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\n", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},   // ideographic space, no-break space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"\xff x \xff", "\xff x \xff"},     // invalid bytes stop the trim
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode(in), out);
}

TEST(Encoding, Utf8Lossy) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");  // truncated sequence: one replacement
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));            // encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));                // overlong
}

TEST(Encoding, Base64urlRoundTrip) {
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + n);
    const auto text = encode_base64url_nopad(data);
    if (n == 0) continue;
    auto back = decode_base64url_nopad(text);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, data);
  }
}

}  // namespace
}  // namespace orv
