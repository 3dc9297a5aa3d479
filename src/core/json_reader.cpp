/*
 * Reads JSON as a pull parser, over either one whole text or pieces handed out by a JsonSource.
 * The caller steers: peek() names the next value's kind from its first byte, the read_ methods
 * consume one scalar, begin_object or begin_array opens a container that next_key_view or has_next
 * then walks until they return none or false, and finish() checks that nothing follows. frames_
 * holds, per open container, whether it is an object and whether a comma is due. Positions are
 * absolute offsets into the input, text_ holding the bytes from base_ on, and fill() trims and
 * extends that window.
 */
#include "core/json_reader.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/encoding.h"

namespace orv {

namespace {

// Echoed input (numbers, strings) in messages is cut to this many bytes, so a hostile
// megabyte-long token does not become a megabyte-long message.
constexpr std::size_t kMaxEchoBytes = 48;

// Only JSON's four white-space bytes; any other space between tokens makes peek() fail with
// "expected value".
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Cuts `text` at a character boundary no later than kMaxEchoBytes.
std::string echo(std::string_view text) {
  // The byte at cut is the first one dropped; stepping back over continuation bytes also drops
  // their lead, so no character is split. With 50 bytes where bytes 47 and 48 form one character,
  // cut goes from 48 to 47 and 47 bytes plus "..." remain.
  if (text.size() <= kMaxEchoBytes) return std::string(text);
  std::size_t cut = kMaxEchoBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

void append_utf8(std::string& out, char32_t cp) {
  // U+00E9 gives 0xC3 (0xC0 | 0xE9 >> 6) and 0xA9 (0x80 | 0x29).
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Whether any of the eight bytes of `word` is one the plain run of a string stops at:
// '"', '\\', a control character or a byte of a multi-byte sequence. Exact as to whether
// there is one (false hits occur only above a true one); which one is left to the
// byte loop.
bool ends_plain_run(std::uint64_t word) {
  // XOR with the repeated quote or backslash turns matching bytes to zero, and (x - ones) & ~x
  // sets the high bit of a zero byte, a borrow spreading only upwards. Subtracting 0x20 flags
  // bytes below 0x20 whose high bit is clear, and word itself carries the high bit of every byte
  // of 0x80 and above.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
  return ((zero_quote | zero_backslash | below_space | word) & kHigh) != 0;
}

// Length of the UTF-8 sequence a lead byte announces, 0 for a byte that cannot lead.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// Magnitude class of a number token that did not fit a double: true when it is too
// large, false when it is too small (and so rounds to zero).
bool overflows(std::string_view token) {
  // Estimates the decimal exponent of the first significant digit: "123e400" gives 2 + 400 = 402,
  // too large, and "0.000123e-400" gives -4 - 400 = -404, too small. It is only called when
  // from_chars found the value outside a double's range, which lies far on either side of 10^0, so
  // the sign decides.
  std::size_t i = token[0] == '-' ? 1 : 0;
  long long magnitude = 0;  // decimal exponent of the first significant digit, roughly
  bool seen_significant = false;
  long long int_digits = 0;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0' || seen_significant) {
      seen_significant = true;
      ++int_digits;
    }
  }
  if (seen_significant) {
    magnitude = int_digits - 1;
  } else if (i < token.size() && token[i] == '.') {
    long long zeros = 0;
    for (++i; i < token.size() && token[i] == '0'; ++i) ++zeros;
    magnitude = -zeros - 1;
  }
  std::size_t e = token.find_first_of("eE");
  if (e != std::string_view::npos) {
    // scan_number requires digits after the exponent letter, so e + 1 is inside the token; the
    // sign is then passed over below as a non-digit.
    bool neg = token[e + 1] == '-';
    long long exp = 0;
    for (std::size_t k = e + 1; k < token.size(); ++k) {
      // Growth stops near a billion, so an exponent of thousands of digits cannot overflow.
      if (is_digit(token[k]) && exp < 1'000'000'000) exp = exp * 10 + (token[k] - '0');
    }
    magnitude += neg ? -exp : exp;
  }
  return magnitude > 0;
}

}  // namespace

JsonReader::JsonReader(std::string_view text) : text_(text) {}

// max_held_bytes limits how far pos_ may run past hold_ before fill() stops asking for pieces, so
// one token cannot grow the window without bound.
JsonReader::JsonReader(JsonSource& source, std::size_t max_held_bytes)
    : source_(&source), max_held_(max_held_bytes) {}

namespace {

// Moves `line` and `column` over `bytes` (columns count characters).
void advance_location(std::string_view bytes, std::size_t& line, std::size_t& column) {
  // Continuation bytes do not move the column, so a two-byte character moves it by one, and a line
  // feed starts the next line at column 1.
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xc0) != 0x80) {
      ++column;
    }
  }
}

}  // namespace

// Returns whether n bytes are available at pos_. Bytes before hold_ are given up first, after
// base_line_ and base_column_ have been moved over them, so messages still count from the start of
// the input.
bool JsonReader::fill(std::size_t n) {
  if (source_ == nullptr) return false;
  // The bytes before the earliest one still needed go; the rest are kept in the window
  // (usually none: most pieces are read where the source holds them, without a copy).
  const std::size_t drop = hold_ - base_;
  advance_location(text_.substr(0, drop), base_line_, base_column_);
  // When text_ still views window_, the kept bytes are already there and are trimmed in place;
  // otherwise text_ views a source piece that the next request may replace, so its kept bytes are
  // copied out first.
  if (!window_.empty() && text_.data() == window_.data()) {
    window_.erase(0, drop);
  } else {
    window_.assign(text_.substr(drop));
  }
  base_ = hold_;
  text_ = window_;
  // Stops on an empty piece, which ends the input, or once pos_ is more than max_held_ bytes past
  // hold_; the caller then sees false.
  while (pos_ + n > end()) {
    if (pos_ - hold_ > max_held_) break;
    const std::string_view piece = source_->next_piece();
    if (piece.empty()) break;
    // Only when nothing is held and the whole request falls inside the new piece is the piece read
    // in place.
    if (window_.empty() && pos_ + n <= base_ + piece.size()) {
      text_ = piece;  // valid until the next piece is asked for, which is only here
      return true;
    }
    window_.append(piece);
    text_ = window_;
  }
  return pos_ + n <= end();
}

// White space may run across pieces, so skipping repeats after each fill, and release_to lets fill
// drop what was skipped. Returns at the first other byte or at the end of input.
void JsonReader::skip_ws() {
  for (;;) {
    while (pos_ < end() && is_ws(at(pos_))) ++pos_;
    release_to(pos_);
    if (pos_ < end() || !fill(1)) return;
  }
}

// pos must not be before base_, whose earlier bytes fill() has dropped; the count runs from
// base_line_ and base_column_ over the held bytes up to pos.
std::string JsonReader::location(std::size_t pos) const {
  std::size_t line = base_line_;
  std::size_t column = base_column_;
  advance_location(text_.substr(0, pos - base_), line, column);
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error JsonReader::error_at(std::size_t pos, std::string_view message) const {
  return Error(std::string(message) + location(pos));
}

Error JsonReader::error_here(std::string_view message) const {
  return error_at(pos_, message);
}

// Classifies by the first byte only and consumes nothing: "nul" is still Null here and fails later
// in scan_literal.
Result<JsonKind> JsonReader::peek() {
  skip_ws();
  if (!more(1)) return fail(error_here("EOF while parsing a value"));
  switch (at(pos_)) {
    case 'n':
      return JsonKind::Null;
    case 't':
    case 'f':
      return JsonKind::Bool;
    case '"':
      return JsonKind::String;
    case '[':
      return JsonKind::Array;
    case '{':
      return JsonKind::Object;
    default:
      if (at(pos_) == '-' || is_digit(at(pos_))) return JsonKind::Number;
      return fail(error_here("expected value"));
  }
}

// Reads the next value only far enough to describe it, as integer 12, floating point 1.5 or a
// string with its echoed text, then moves pos_ back to the value's start.
std::string JsonReader::describe_next() {
  auto kind = peek();
  if (!kind) return "invalid input";
  const std::size_t start = pos_;
  std::string what;
  switch (*kind) {
    case JsonKind::Null:
      what = "null";
      break;
    case JsonKind::Bool:
      what = at(pos_) == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case JsonKind::Array:
      what = "sequence";
      break;
    case JsonKind::Object:
      what = "map";
      break;
    case JsonKind::Number: {
      auto token = scan_number();
      if (!token)
        what = "number";
      else
        what = std::string(token->integral ? "integer `" : "floating point `") + echo(token->text) + "`";
      break;
    }
    case JsonKind::String: {
      // Enough of the value for its echo: a long string is not held for a message.
      std::string value;
      // At most 56 bytes are copied: echo() cuts at 48, so a longer string still gets its "..."
      // without being held whole. The limit is lifted right after, so every other scan copies
      // without limit.
      out_limit_ = kMaxEchoBytes + 8;
      const bool scanned = static_cast<bool>(scan_string(&value));
      out_limit_ = std::string::npos;
      if (scanned)
        what = "string \"" + echo(value) + "\"";
      else
        what = "string";
      break;
    }
  }
  pos_ = start;
  return what;
}

Error JsonReader::invalid_type_at(std::size_t pos, std::string_view expected) {
  // The position first: describing the value reads on, and a source's reader may then
  // have dropped the bytes before it.
  const std::string where = location(pos);
  // pos_ is saved and restored, so building the message leaves the caller's reading position
  // unchanged.
  const std::size_t saved = pos_;
  pos_ = pos;
  std::string what = describe_next();
  pos_ = saved;
  return Error("invalid type: " + what + ", expected " + std::string(expected) + where);
}

Error JsonReader::invalid_type(std::string_view expected) {
  skip_ws();
  return invalid_type_at(pos_, expected);
}

Result<JsonKind> JsonReader::expect_kind(JsonKind kind, std::string_view expected) {
  auto next = peek();
  if (!next) return next;
  if (*next != kind) return fail(invalid_type(expected));
  return next;
}

// Whether enough bytes arrived is not checked here; the comparison with the literal decides, and a
// short or different text reports "expected value".
Status JsonReader::scan_literal(std::string_view literal) {
  (void)more(literal.size());
  if (slice(pos_, literal.size()) != literal) return fail(error_here("expected value"));
  pos_ += literal.size();
  return {};
}

Status JsonReader::read_null() {
  if (auto k = expect_kind(JsonKind::Null, "null"); !k) return fail(k.error());
  return scan_literal("null");
}

Result<bool> JsonReader::read_bool() {
  if (auto k = expect_kind(JsonKind::Bool, "a boolean"); !k) return fail(k.error());
  // peek() only saw 't' or 'f'; the literal check then rejects text such as "tru".
  const bool value = at(pos_) == 't';
  if (auto s = scan_literal(value ? "true" : "false"); !s) return fail(s.error());
  return value;
}

// number = [ minus ] int [ frac ] [ exp ]; int = zero / ( digit1-9 *DIGIT )
Result<JsonReader::NumberToken> JsonReader::scan_number() {
  const std::size_t start = pos_;
  NumberToken token{{}, false, true};
  auto digits = [&] {
    const std::size_t from = pos_;
    while (more(1) && is_digit(at(pos_))) ++pos_;
    return pos_ - from;
  };
  if (more(1) && at(pos_) == '-') {
    token.negative = true;
    ++pos_;
  }
  const std::size_t int_start = pos_;
  const std::size_t int_digits = digits();
  if (held_too_long()) return fail(error_at(start, "value too long"));
  // A leading zero may only stand alone: "0", "-0" and "0.5" pass, while "01" and a lone "-" fail
  // as an invalid number.
  if (int_digits == 0 || (int_digits > 1 && at(int_start) == '0')) return fail(error_at(start, "invalid number"));
  if (more(1) && at(pos_) == '.') {
    token.integral = false;
    ++pos_;
    // A fraction or exponent needs at least one digit, so "1.", "1e" and "1e+" fail.
    if (digits() == 0) return fail(error_at(start, held_too_long() ? "value too long" : "invalid number"));
  }
  if (more(1) && (at(pos_) == 'e' || at(pos_) == 'E')) {
    token.integral = false;
    ++pos_;
    if (more(1) && (at(pos_) == '+' || at(pos_) == '-')) ++pos_;
    if (digits() == 0) return fail(error_at(start, held_too_long() ? "value too long" : "invalid number"));
  }
  if (held_too_long()) return fail(error_at(start, "value too long"));
  token.text = slice(start, pos_ - start);
  return token;
}

Result<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view name) {
  if (auto k = expect_kind(JsonKind::Number, name); !k) return fail(k.error());
  const std::size_t start = pos_;
  auto token = scan_number();
  if (!token) return fail(token.error());
  // A number with a fraction or exponent is a type error: "1.0" for a u32 gives invalid type:
  // floating point 1.0, expected u32.
  if (!token->integral) return fail(invalid_type_at(start, name));
  // The sign is stripped for from_chars, which takes no minus for unsigned types; the minus is
  // refused below so that the message echoes the whole token, as integer -5.
  const std::string_view digits = token->text.substr(token->negative ? 1 : 0);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  (void)end;
  // Any minus sign is refused, "-0" included: an unsigned field holds no signed text.
  if (ec != std::errc() || value > max || token->negative) {
    // Digits beyond u64 make from_chars report out of range and end here like value > max: "300"
    // for a u8 gives invalid value: integer 300, expected u8.
    return fail(error_at(start, "invalid value: integer `" + echo(token->text) + "`, expected " + std::string(name)));
  }
  return value;
}

Result<std::int64_t> JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view name) {
  if (auto k = expect_kind(JsonKind::Number, name); !k) return fail(k.error());
  const std::size_t start = pos_;
  auto token = scan_number();
  if (!token) return fail(token.error());
  if (!token->integral) return fail(invalid_type_at(start, name));
  std::int64_t value = 0;
  // The whole token, minus included, goes to from_chars, so the i64 minimum -9223372036854775808
  // is read exactly.
  auto [end, ec] = std::from_chars(token->text.data(), token->text.data() + token->text.size(), value);
  (void)end;
  if (ec != std::errc() || value < min || value > max) {
    return fail(error_at(start, "invalid value: integer `" + echo(token->text) + "`, expected " + std::string(name)));
  }
  return value;
}

Result<std::uint64_t> JsonReader::read_u64() {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}
Result<std::uint32_t> JsonReader::read_u32() {
  return read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32").map([](std::uint64_t v) {
    return static_cast<std::uint32_t>(v);
  });
}
Result<std::uint16_t> JsonReader::read_u16() {
  return read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16").map([](std::uint64_t v) {
    return static_cast<std::uint16_t>(v);
  });
}
Result<std::uint8_t> JsonReader::read_u8() {
  return read_unsigned(std::numeric_limits<std::uint8_t>::max(), "u8").map([](std::uint64_t v) {
    return static_cast<std::uint8_t>(v);
  });
}
Result<std::int64_t> JsonReader::read_i64() {
  return read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}
Result<std::int32_t> JsonReader::read_i32() {
  return read_signed(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32")
      .map([](std::int64_t v) { return static_cast<std::int32_t>(v); });
}

Result<double> JsonReader::read_f64() {
  if (auto k = expect_kind(JsonKind::Number, "f64"); !k) return fail(k.error());
  const std::size_t start = pos_;
  auto token = scan_number();
  if (!token) return fail(token.error());
  double value = 0.0;
  // from_chars leaves value untouched when out of range, so the result then comes from the token:
  // "1e-400" yields 0.0, "-1e-400" yields -0.0 and "1e400" fails.
  auto [end, ec] = std::from_chars(token->text.data(), token->text.data() + token->text.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double rounds to zero, as the value is then indistinguishable
    // from it; too large has no faithful value at all.
    if (overflows(token->text)) return fail(error_at(start, "number out of range"));
    return token->negative ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return fail(error_at(start, "invalid number"));
  return value;
}

Result<std::string> JsonReader::read_string() {
  if (auto k = expect_kind(JsonKind::String, "a string"); !k) return fail(k.error());
  std::string out;
  if (auto s = scan_string(&out); !s) return fail(s.error());
  return out;
}

Result<std::string_view> JsonReader::read_string_view(std::string& storage) {
  if (auto k = expect_kind(JsonKind::String, "a string"); !k) return fail(k.error());
  return scan_string_view(storage);
}

Result<std::string_view> JsonReader::scan_string_view(std::string& storage) {
  // A source's pieces are replaced as reading goes on, so its strings always land in storage.
  if (source_ != nullptr) {
    // The input is not kept: the value goes to the caller's storage.
    storage.clear();
    if (auto s = scan_string(&storage); !s) return fail(s.error());
    return std::string_view(storage);
  }
  // Over one whole text, a string without escapes is returned as a view into it with no copy: for
  // "ab" starting at 0, pos_ ends at 4 and the view is slice(1, 2). A backslash anywhere sends the
  // scan back to the opening quote to decode into storage.
  const std::size_t start = pos_;
  if (auto s = scan_string(nullptr); !s) return fail(s.error());
  const std::string_view raw = slice(start + 1, pos_ - start - 2);
  if (raw.find('\\') == std::string_view::npos) return raw;
  pos_ = start;
  storage.clear();
  if (auto s = scan_string(&storage); !s) return fail(s.error());
  return std::string_view(storage);
}

// A null out only validates. Otherwise the text is cut at out_limit_: with a limit of 56 and 50
// bytes already in out, at most 6 more are added.
void JsonReader::emit(std::string* out, std::string_view bytes) const {
  if (out == nullptr || out->size() >= out_limit_) return;
  out->append(bytes.substr(0, out_limit_ - out->size()));
}

// Expects pos_ on the opening quote and leaves it after the closing one. Each turn emits one plain
// run, then handles the byte that ended it: end of held input, quote, escape, control character or
// the lead of a multi-byte sequence.
Status JsonReader::scan_string(std::string* out) {
  ++pos_;  // opening quote
  for (;;) {
    const std::size_t run = pos_;
    // What was read of the string is in `out` or needed no more.
    release_to(run);
    // Eight bytes at a time while none of them ends the plain run (a signed token is
    // hundreds of kilobytes of one string), then byte by byte up to the one that does.
    std::uint64_t word = 0;
    while (pos_ + sizeof word <= end()) {
      std::memcpy(&word, text_.data() + (pos_ - base_), sizeof word);
      if (ends_plain_run(word)) break;
      pos_ += sizeof word;
    }
    while (pos_ < end()) {
      const auto c = static_cast<unsigned char>(at(pos_));
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    emit(out, slice(run, pos_ - run));
    if (pos_ >= end()) {
      // The run is already emitted, so fill() may drop it before fetching more, and a long string
      // does not pile up in the window.
      release_to(pos_);
      if (fill(1)) continue;
      return fail(error_here("EOF while parsing a string"));
    }
    const auto c = static_cast<unsigned char>(at(pos_));
    if (c == '"') {
      ++pos_;
      return {};
    }
    Status step = c == '\\'  ? scan_escape(out)
                  : c < 0x20 ? fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"))
                             : scan_utf8(out);
    if (!step) return step;
  }
}

// utf8_length refuses 0x80 to 0xC1 and 0xF5 upwards as leads; is_valid_utf8 then catches bad
// continuation bytes, overlong forms, surrogates and code points above U+10FFFF.
Status JsonReader::scan_utf8(std::string* out) {
  const std::size_t len = utf8_length(static_cast<unsigned char>(at(pos_)));
  if (len == 0 || !more(len) || !is_valid_utf8(slice(pos_, len))) return fail(error_here("invalid UTF-8 in string"));
  emit(out, slice(pos_, len));
  pos_ += len;
  return {};
}

Result<std::uint16_t> JsonReader::scan_hex4() {
  // On short input pos_ moves to the end, so the error names where the input stopped.
  if (!more(4)) {
    pos_ = end();
    return fail(error_here("EOF while parsing a string"));
  }
  std::uint16_t value = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    const char c = at(pos_);
    int v = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) return fail(error_here("invalid escape"));
    value = static_cast<std::uint16_t>((value << 4) | v);
  }
  return value;
}

Status JsonReader::scan_escape(std::string* out) {
  ++pos_;  // backslash
  if (!more(1)) return fail(error_here("EOF while parsing a string"));
  const char c = at(pos_++);
  char simple = 0;
  switch (c) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      // Steps back so the error points at the character after the backslash, as the x of \x.
      --pos_;
      return fail(error_here("invalid escape"));
  }
  if (c != 'u') {
    emit(out, std::string_view(&simple, 1));
    return {};
  }
  // The backslash's position: pos_ has passed both it and the 'u'.
  const std::size_t escape_start = pos_ - 2;
  auto unit = scan_hex4();
  if (!unit) return fail(unit.error());
  char32_t cp = *unit;
  if (cp >= 0xdc00 && cp <= 0xdfff) return fail(error_at(escape_start, "lone trailing surrogate in hex escape"));
  if (cp >= 0xd800 && cp <= 0xdbff) {
    (void)more(2);
    if (slice(pos_, 2) != "\\u") return fail(error_at(escape_start, "lone leading surrogate in hex escape"));
    pos_ += 2;
    auto low = scan_hex4();
    if (!low) return fail(low.error());
    if (*low < 0xdc00 || *low > 0xdfff) return fail(error_at(escape_start, "lone leading surrogate in hex escape"));
    cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
  }
  // When only validating, no bytes are built for the code point.
  if (out != nullptr) {
    std::string bytes;
    append_utf8(bytes, cp);
    emit(out, bytes);
  }
  return {};
}

Status JsonReader::enter(bool is_object) {
  // frames_ is bounded by kMaxDepth, so deeply nested input fails instead of growing it without
  // limit.
  if (frames_.size() >= static_cast<std::size_t>(kMaxDepth)) return fail(error_here("recursion limit exceeded"));
  frames_.push_back(Frame{is_object, false});
  ++pos_;  // '[' or '{'
  return {};
}

Status JsonReader::begin_object() {
  if (auto k = expect_kind(JsonKind::Object, "a map"); !k) return fail(k.error());
  return enter(true);
}

Status JsonReader::begin_array() {
  if (auto k = expect_kind(JsonKind::Array, "a sequence"); !k) return fail(k.error());
  return enter(false);
}

Result<std::optional<std::string>> JsonReader::next_key() {
  std::string storage;
  auto key = next_key_view(storage);
  if (!key) return fail(key.error());
  if (!*key) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(**key));
}

// Returns none at '}' and pops the frame; otherwise consumes the key and ':' and leaves pos_ on
// the value, which the caller must read or skip before asking again. A comma is required before
// every key but the first.
Result<std::optional<std::string_view>> JsonReader::next_key_view(std::string& storage) {
  if (frames_.empty() || !frames_.back().is_object) return fail(error_here("not inside an object"));
  skip_ws();
  if (!more(1)) return fail(error_here("EOF while parsing an object"));
  if (at(pos_) == '}') {
    ++pos_;
    frames_.pop_back();
    return std::optional<std::string_view>{};
  }
  if (frames_.back().need_comma) {
    if (at(pos_) != ',') return fail(error_here("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (!more(1)) return fail(error_here("EOF while parsing an object"));
  }
  if (at(pos_) != '"') {
    // A '}' can only be met here after a comma, as in {"a":1,}, since one met earlier closes the
    // object above.
    return fail(error_here(at(pos_) == '}' ? "trailing comma" : "key must be a string"));
  }
  auto key = scan_string_view(storage);
  if (!key) return fail(key.error());
  skip_ws();
  if (!more(1)) return fail(error_here("EOF while parsing an object"));
  if (at(pos_) != ':') return fail(error_here("expected `:`"));
  ++pos_;
  frames_.back().need_comma = true;
  return std::optional<std::string_view>(*key);
}

// The same protocol for arrays: false at ']' after popping the frame, true with pos_ on the next
// element, which must be consumed before the next call.
Result<bool> JsonReader::has_next() {
  if (frames_.empty() || frames_.back().is_object) return fail(error_here("not inside an array"));
  skip_ws();
  if (!more(1)) return fail(error_here("EOF while parsing a list"));
  if (at(pos_) == ']') {
    ++pos_;
    frames_.pop_back();
    return false;
  }
  if (frames_.back().need_comma) {
    if (at(pos_) != ',') return fail(error_here("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (!more(1)) return fail(error_here("EOF while parsing a list"));
    if (at(pos_) == ']') return fail(error_here("trailing comma"));
  }
  frames_.back().need_comma = true;
  return true;
}

// Iterative, so that skipping costs no stack however deep the value nests.
Status JsonReader::skip_value() {
  // base is the depth at entry, and the value is skipped once the depth is back to it. Skipping
  // [1,{"a":2}] opens the array, reads 1, opens the object, takes key a and reads 2, then
  // next_key_view and has_next pop both frames and the loop returns.
  const std::size_t base = frames_.size();
  std::string key_storage;
  for (;;) {
    auto kind = peek();
    if (!kind) return fail(kind.error());
    Status step;
    switch (*kind) {
      case JsonKind::Null:
        step = read_null();
        break;
      case JsonKind::Bool:
        step = read_bool().map([](bool) {});
        break;
      case JsonKind::Number:
        step = scan_number().map([](const NumberToken&) {});
        break;
      case JsonKind::String:
        step = scan_string(nullptr);
        break;
      case JsonKind::Array:
        step = begin_array();
        break;
      case JsonKind::Object:
        step = begin_object();
        break;
    }
    if (!step) return step;
    // Close finished containers until another value is due or the skipped one ends.
    for (;;) {
      if (frames_.size() == base) return {};
      bool value_due = false;
      if (frames_.back().is_object) {
        auto key = next_key_view(key_storage);
        if (!key) return fail(key.error());
        value_due = key->has_value();
      } else {
        auto more = has_next();
        if (!more) return fail(more.error());
        value_due = *more;
      }
      if (value_due) break;
    }
  }
}

// Call after the top value: fails if a container is still open or any byte other than white space
// follows, as in "{} x".
Status JsonReader::finish() {
  skip_ws();
  if (!frames_.empty()) return fail(error_here("EOF while parsing a value"));
  if (more(1)) return fail(error_here("trailing characters"));
  return {};
}

// ---------------------------------------------------------------------------
// Records

namespace {

Status read_object_form(JsonReader& reader, std::span<const JsonField> fields) {
  if (auto s = reader.begin_object(); !s) return s;
  // Which fields were met; records have few fields, so most need no allocation for it.
  std::array<char, 16> few{};
  std::vector<char> many(fields.size() > few.size() ? fields.size() : 0);
  char* const seen = many.empty() ? few.data() : many.data();
  std::string key_storage;
  for (;;) {
    auto key = reader.next_key_view(key_storage);
    if (!key) return fail(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != **key) ++i;
    if (i == fields.size()) {
      if (auto s = reader.skip_value(); !s) return s;
      continue;
    }
    // Duplicates are refused only for keys in the table; a repeated unknown key is skipped each
    // time.
    if (seen[i]) return fail("duplicate field `" + std::string(**key) + "`");
    seen[i] = 1;
    if (auto s = fields[i].read(reader); !s) return s;
  }
  // Required fields are checked only after the closing brace, so the first missing one in table
  // order is reported.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail("missing field `" + std::string(fields[i].key) + "`");
  }
  return {};
}

// Element i fills fields[i]. An array may stop early when every field after it is optional: with
// two required fields, [1] fails as invalid length 1.
Status read_array_form(JsonReader& reader, std::string_view long_name, std::span<const JsonField> fields) {
  if (auto s = reader.begin_array(); !s) return s;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = reader.has_next();
    if (!more) return fail(more.error());
    if (!*more) {
      for (std::size_t j = i; j < fields.size(); ++j) {
        if (fields[j].required) {
          return fail("invalid length " + std::to_string(j) + ", expected " + std::string(long_name));
        }
      }
      return {};
    }
    if (auto s = fields[i].read(reader); !s) return s;
  }
  auto more = reader.has_next();
  if (!more) return fail(more.error());
  if (*more) return fail(reader.error_here("trailing values in array, expected " + std::string(long_name)));
  return {};
}

}  // namespace

// Either form is accepted; any other kind fails as invalid type, expected short_name.
Status read_record(JsonReader& reader, std::string_view short_name, std::string_view long_name,
                   std::span<const JsonField> fields) {
  auto kind = reader.peek();
  if (!kind) return fail(kind.error());
  if (*kind == JsonKind::Object) return read_object_form(reader, fields);
  if (*kind == JsonKind::Array) return read_array_form(reader, long_name, fields);
  return fail(reader.invalid_type(short_name));
}

// Each overload hands read_json_into the reader method for its type.
Status read_json_value(JsonReader& reader, std::string& out) {
  return read_json_into(reader, out, [](JsonReader& r) { return r.read_string(); });
}

Status read_json_value(JsonReader& reader, std::uint64_t& out) {
  return read_json_into(reader, out, [](JsonReader& r) { return r.read_u64(); });
}

Status read_json_value(JsonReader& reader, std::uint32_t& out) {
  return read_json_into(reader, out, [](JsonReader& r) { return r.read_u32(); });
}

Status read_json_value(JsonReader& reader, std::uint16_t& out) {
  return read_json_into(reader, out, [](JsonReader& r) { return r.read_u16(); });
}

Status read_json_value(JsonReader& reader, double& out) {
  return read_json_into(reader, out, [](JsonReader& r) { return r.read_f64(); });
}

Status read_json_value(JsonReader& reader, bool& out) {
  return read_json_into(reader, out, [](JsonReader& r) { return r.read_bool(); });
}

Status read_json_value(JsonReader& reader, std::vector<std::string>& out) {
  return read_json_into(reader, out, [](JsonReader& r) {
    return read_json_array<std::string>(r, [](JsonReader& x) { return x.read_string(); });
  });
}

}  // namespace orv
