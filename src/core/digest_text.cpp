/*
 * Keeps a published digest's text compactly: text of exactly 64 hex digits all in one case becomes
 * its 32 bytes plus that case, and any other non-empty text is kept verbatim on the heap. text()
 * rebuilds hex only when asked, while digest(), names() and equality use the bytes directly and
 * parse kept text only then, through parse_hex_digest32.
 */
#include "core/digest_text.h"

#include <optional>
#include <ostream>

#include "core/encoding.h"

namespace orv {

namespace {

// The value of a hex digit of the one case `upper` asks for (digits belong to both), or -1.
int digit_of_case(char c, bool upper) {
  if (c >= '0' && c <= '9') return c - '0';
  const char a = upper ? 'A' : 'a';
  if (c >= a && c <= a + 5) return c - a + 10;
  return -1;
}

// `text` as 64 hex digits all of the one case, or none.
std::optional<Digest32> parse_one_case(std::string_view text, bool upper) {
  if (text.size() != 64) return std::nullopt;
  Digest32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit_of_case(text[2 * i], upper);
    const int low = digit_of_case(text[2 * i + 1], upper);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

}  // namespace

DigestText::DigestText(std::string_view text) {
  // Lower case is tried first, so 64 decimal digits, valid in both cases, become Lower; to_hex
  // gives the same digits back.
  if (auto lower = parse_one_case(text, false)) {
    bytes_ = *lower;
    form_ = Form::Lower;
  } else if (auto upper = parse_one_case(text, true)) {
    bytes_ = *upper;
    form_ = Form::Upper;
  } else if (!text.empty()) {
    // Empty text keeps form_ Written with no string: text() reads it back as empty and digest()
    // fails with length 0.
    written_ = std::make_unique<std::string>(text);
  }
}

DigestText::DigestText(const DigestText& other) : bytes_(other.bytes_), form_(other.form_) {
  if (other.written_) written_ = std::make_unique<std::string>(*other.written_);
}

DigestText& DigestText::operator=(const DigestText& other) {
  if (this != &other) *this = DigestText(other);
  return *this;
}

std::string DigestText::text() const {
  switch (form_) {
    case Form::Lower: return to_hex(bytes_);
    case Form::Upper: {
      std::string text = to_hex(bytes_);
      for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
      return text;
    }
    case Form::Written: break;
  }
  return written_ ? *written_ : std::string();
}

Result<Digest32> DigestText::digest() const {
  if (form_ != Form::Written) return bytes_;
  // parse_hex_digest32 trims white space and accepts mixed case, so kept text such as 64
  // mixed-case digits still names a digest.
  return parse_hex_digest32(written_ ? std::string_view(*written_) : std::string_view());
}

bool DigestText::names(const Digest32& digest) const {
  if (form_ != Form::Written) return bytes_ == digest;
  const auto mine = this->digest();
  return mine && *mine == digest;
}

bool operator==(const DigestText& a, const DigestText& b) {
  // Same bytes in different forms differ: a Lower and an Upper of one digest are unequal.
  if (a.form_ != b.form_) return false;
  if (a.form_ != DigestText::Form::Written) return a.bytes_ == b.bytes_;
  return a.text() == b.text();
}

std::ostream& operator<<(std::ostream& out, const DigestText& digest) {
  return out << digest.text();
}

}  // namespace orv
