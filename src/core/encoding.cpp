#include "core/encoding.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace orv {

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Decodes one UTF-8 sequence at `s[i]`; returns the code point and its length, or none.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) { len = 2; cp = b0 & 0x1f; min = 0x80; }
  else if ((b0 & 0xf0) == 0xe0) { len = 3; cp = b0 & 0x0f; min = 0x800; }
  else if ((b0 & 0xf8) == 0xf0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{cp, len};
}

// Start of the UTF-8 sequence that ends just before `end`, if it is valid.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto b = static_cast<unsigned char>(s[end - len]);
    if ((b & 0xc0) == 0x80) continue;
    auto d = decode_utf8_at(s, end - len);
    if (d && d->second == len) return d;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    auto d = decode_utf8_at(text, begin);
    if (!d || !is_unicode_space(d->first)) break;
    begin += d->second;
  }
  while (end > begin) {
    auto d = decode_utf8_before(text, end);
    if (!d || !is_unicode_space(d->first)) break;
    end -= d->second;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names a byte for error messages: printable ASCII as itself, anything else in hex.
std::string describe_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  char buf[16];
  if (u >= 0x20 && u < 0x7f) std::snprintf(buf, sizeof buf, "'%c'", c);
  else std::snprintf(buf, sizeof buf, "byte 0x%02x", u);
  return buf;
}

}  // namespace

Error hex_digest_chars_error(Error cause) {
  return Error("Invalid hex characters in 32-byte digest", std::move(cause));
}

Error base64url_decode_error(Error cause) { return Error("Base64url decode failed", std::move(cause)); }

namespace {

// `value` of every byte, for looking symbols up instead of testing them.
template <int (*value)(char)>
constexpr std::array<std::int8_t, 256> value_table() {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(value(static_cast<char>(c)));
  }
  return values;
}

// The digits of a digest are random, so the tests' branches mispredicted often over a
// manifest's thousands of digests.
constexpr std::array<std::int8_t, 256> kHexValues = value_table<hex_value>();

}  // namespace

Result<std::array<std::uint8_t, 32>> parse_hex_digest32(std::string_view text) {
  const auto t = trim_unicode(text);
  if (t.size() != 64) return fail("Expected 64-char hex digest, got length " + std::to_string(t.size()));
  std::array<std::uint8_t, 32> out{};
  int invalid = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = kHexValues[static_cast<std::uint8_t>(t[2 * i])];
    const int low = kHexValues[static_cast<std::uint8_t>(t[2 * i + 1])];
    invalid |= high | low;
    out[i] = static_cast<std::uint8_t>(((high & 0x0f) << 4) | (low & 0x0f));
  }
  if (invalid < 0) {
    for (std::size_t i = 0; i < 64; ++i) {
      if (hex_value(t[i]) < 0) {
        return fail(hex_digest_chars_error(
            Error("Invalid character " + describe_char(t[i]) + " at position " + std::to_string(i))));
      }
    }
  }
  return out;
}

namespace {

constexpr int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A signed manifest's token is hundreds of kilobytes.
constexpr std::array<std::int8_t, 256> kB64urlValues = value_table<b64url_value>();

}  // namespace

Result<Bytes> decode_base64url_nopad(std::string_view text) {
  const auto t = trim_unicode(text);
  if (t.empty()) return fail("Empty base64url segment");
  // The symbols outside the alphabet are all refused by the decoding below, so text
  // that decodes in whole groups of four to its last group holds none of the characters
  // refused by name; otherwise the checks run in their order of precedence first.
  // (A search for the refused set per character cost milliseconds on a signed
  // manifest's token of hundreds of kilobytes.)
  Bytes out(t.size() / 4 * 3 + 2);
  std::size_t i = 0;
  std::size_t n = 0;
  if (t.size() % 4 != 1) {
    for (; i + 4 <= t.size(); i += 4, n += 3) {
      const auto value = [&](std::size_t at) { return kB64urlValues[static_cast<std::uint8_t>(t[at])]; };
      const int a = value(i);
      const int b = value(i + 1);
      const int c = value(i + 2);
      const int d = value(i + 3);
      if ((a | b | c | d) < 0) break;
      const auto group = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                         (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
      out[n] = static_cast<std::uint8_t>(group >> 16);
      out[n + 1] = static_cast<std::uint8_t>(group >> 8);
      out[n + 2] = static_cast<std::uint8_t>(group);
    }
  }
  const bool clean = t.size() % 4 != 1 && i + 4 > t.size() &&
                     std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(), [](char c) {
                       return kB64urlValues[static_cast<std::uint8_t>(c)] >= 0;
                     });
  if (!clean) {
    if (t.find_first_of("\t\n\r +/=") != std::string_view::npos)
      return fail("Invalid characters in base64url_nopad segment");
    if (t.size() % 4 == 1) return fail("Invalid base64url_nopad length " + std::to_string(t.size()));
  }
  out.resize(n);
  // The last partial group (and a group holding an invalid symbol, which this loop
  // reports) one symbol at a time.
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < t.size(); ++i) {
    const int v = b64url_value(t[i]);
    if (v < 0) {
      return fail(base64url_decode_error(
          Error("Invalid symbol " + describe_char(t[i]) + ", offset " + std::to_string(i) + ".")));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) {
    return fail(base64url_decode_error(Error("Invalid last symbol " + describe_char(t.back()) + ", offset " +
                                             std::to_string(t.size() - 1) + ".")));
  }
  return out;
}

std::string encode_base64url_nopad(std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto d = decode_utf8_at(bytes, i);
    if (!d) return false;
    i += d->second;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto d = decode_utf8_at(bytes, i);
    if (d) {
      out.append(bytes.substr(i, d->second));
      i += d->second;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // One replacement per maximal invalid subpart: a lead byte plus the continuation
    // bytes that could still have completed it.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t want = lead >= 0xf0 && lead <= 0xf4 ? 3 : lead >= 0xe0 && lead <= 0xef ? 2
                     : lead >= 0xc2 && lead <= 0xdf ? 1 : 0;
    ++i;
    while (want > 0 && i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xc0) == 0x80) {
      ++i;
      --want;
    }
  }
  return out;
}

}  // namespace orv
