// A SHA-256 digest as a release record carries it.
//
// Records name half a million digests for the largest releases, so a digest is held as
// its 32 bytes and whether its text was written in lower or upper case; only text that
// is not simply one of those two forms (mixed case, surrounding white space, or text
// that is no digest at all) is kept as written, so that checks and messages still see
// exactly what was published. Hex text is made only at the edges: JSON, file names,
// logs and messages.
//
// A plain value; safe to share read-only between threads.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orv {

using Digest32 = std::array<std::uint8_t, 32>;

struct Digest32Hash {
  std::size_t operator()(const Digest32& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // already uniformly distributed
    return h;
  }
};

class DigestText {
 public:
  DigestText() = default;  // the empty text
  // Any text: it reads back exactly as given.
  DigestText(std::string_view text);  // NOLINT(google-explicit-constructor): records are written as text
  DigestText(const std::string& text) : DigestText(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  DigestText(const char* text) : DigestText(std::string_view(text)) {}         // NOLINT(google-explicit-constructor)
  // The digest written as 64 lowercase hex digits.
  explicit DigestText(const Digest32& digest) : bytes_(digest), form_(Form::Lower) {}

  DigestText(const DigestText& other);
  DigestText(DigestText&&) noexcept = default;
  DigestText& operator=(const DigestText& other);
  DigestText& operator=(DigestText&&) noexcept = default;
  ~DigestText() = default;

  // The text exactly as given.
  [[nodiscard]] std::string text() const;
  // The digest the text names, with parse_hex_digest32's errors for text that names none.
  [[nodiscard]] Result<Digest32> digest() const;
  // Whether the text names `digest` (in either case).
  [[nodiscard]] bool names(const Digest32& digest) const;

  // Equal texts (so "AB..." and "ab..." differ, as the records they come from do).
  friend bool operator==(const DigestText& a, const DigestText& b);

 private:
  enum class Form : std::uint8_t { Lower, Upper, Written };
  Digest32 bytes_{};         // Lower and Upper: the digest
  Form form_ = Form::Written;
  std::unique_ptr<std::string> written_;  // Written: the text (none: empty)
};

std::ostream& operator<<(std::ostream& out, const DigestText& digest);

}  // namespace orv
