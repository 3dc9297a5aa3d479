// Strict, streaming JSON reading for the launcher's records.
//
// `JsonReader` is a pull parser over one UTF-8 text (RFC 8259): the caller asks for
// the value it expects next, and the reader either returns it or an error naming the
// position ("... at line L column C", columns counted in characters from 1). Nothing
// is built in memory beyond the value asked for, so hostile input (enormous arrays,
// deep nesting, huge numbers) costs at most its own size; nesting deeper than
// kMaxDepth containers is an error, and no operation recurses on the input's nesting.
// Strings must be valid UTF-8 (escapes included: lone surrogates are rejected); raw
// control characters inside strings are rejected. White space is space, tab, line
// feed and carriage return only.
//
// `read_record` implements the one set of rules every record in the system is read by:
//  - object form: keys matched exactly; unknown keys skipped with their values; a known
//    key twice -> "duplicate field `{key}`"; at '}' the first missing required field in
//    declaration order -> "missing field `{key}`";
//  - array form: values in declaration order, the array may stop early (absent fields
//    keep their defaults) but a required field without a value ->
//    "invalid length {position}, expected {long name}"; surplus values are an error;
//  - any other value -> "invalid type: {what}, expected {short name}".
// The three record-level messages (duplicate, missing, invalid length) are exactly the
// texts above, without a position; every other error names the position.
//
// After an error the reader's state is unspecified: stop reading and report it.
// Not thread-safe, but a copy of a reader reads on independently of the original, and
// several readers may read one text at once. The text must outlive the reader.
//
// A reader may also read a text as it arrives, piece by piece from a `JsonSource`, so
// that a large reply is read without being held: it accepts and refuses exactly as the
// reader of the whole text does (positions included), but keeps only the bytes it may
// still need, and so decodes every string and key into the caller's storage (a
// `read_string_view` is never a view of the input). A number or literal may not run
// longer than its `max_held_bytes`: past that the reader stops with "value too long".
// Such a reader owns its window of the text; copying it is not supported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orv {

enum class JsonKind { Null, Bool, Number, String, Array, Object };

// The pieces of a text read as it arrives. Used from the reader's thread only.
class JsonSource {
 public:
  virtual ~JsonSource() = default;
  // The next piece (never empty), or an empty view at the end of the text. May block
  // until a piece is there. The piece must stay valid until the next call.
  virtual std::string_view next_piece() = 0;
};

class JsonReader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit JsonReader(std::string_view text);
  // Reads the text `source` hands over (which must outlive the reader).
  JsonReader(JsonSource& source, std::size_t max_held_bytes);

  // Kind of the next value (white space skipped). Error at the end of input or on a
  // byte that cannot start a value.
  [[nodiscard]] Result<JsonKind> peek();

  [[nodiscard]] Status read_null();
  [[nodiscard]] Result<bool> read_bool();
  // Non-negative integers without fraction or exponent, within the type's range.
  [[nodiscard]] Result<std::uint64_t> read_u64();
  [[nodiscard]] Result<std::uint32_t> read_u32();
  [[nodiscard]] Result<std::uint16_t> read_u16();
  [[nodiscard]] Result<std::uint8_t> read_u8();
  // Any integer without fraction or exponent in range.
  [[nodiscard]] Result<std::int64_t> read_i64();
  [[nodiscard]] Result<std::int32_t> read_i32();
  // Any JSON number.
  [[nodiscard]] Result<double> read_f64();
  [[nodiscard]] Result<std::string> read_string();
  // The same string without a copy where possible: a view of the input when the string
  // holds no escape (its bytes are then its value), else its value decoded into
  // `storage`. Accepts and refuses exactly as read_string does.
  [[nodiscard]] Result<std::string_view> read_string_view(std::string& storage);

  // Objects: begin_object(), then next_key() until it returns none (it consumes the
  // separators and the closing brace); after each key read or skip the value.
  [[nodiscard]] Status begin_object();
  [[nodiscard]] Result<std::optional<std::string>> next_key();
  // The same without a copy where possible, as read_string_view: the key is a view of
  // the input, or of `storage` when it holds escapes.
  [[nodiscard]] Result<std::optional<std::string_view>> next_key_view(std::string& storage);
  // Arrays: begin_array(), then has_next() before each element; false consumes ']'.
  [[nodiscard]] Status begin_array();
  [[nodiscard]] Result<bool> has_next();

  // Skips one value of any kind (validating it).
  [[nodiscard]] Status skip_value();
  // Only white space may remain ("trailing characters" otherwise).
  [[nodiscard]] Status finish();

  // The bytes of the text the reader holds now: the whole text, or a source's reader's
  // window of it.
  [[nodiscard]] std::size_t held_bytes() const { return text_.size(); }

  // `message` with the current position appended.
  [[nodiscard]] Error error_here(std::string_view message) const;
  // "invalid type: {description of the next value}, expected {expected}" with position.
  [[nodiscard]] Error invalid_type(std::string_view expected);

 private:
  // One open container.
  struct Frame {
    bool is_object;
    bool need_comma;  // a member was read: the next one needs a ',' first
  };
  struct NumberToken {
    std::string_view text;
    bool negative;
    bool integral;  // no fraction, no exponent
  };

  // The byte at absolute position `i` (within the window).
  [[nodiscard]] char at(std::size_t i) const { return text_[i - base_]; }
  // Absolute position just past the bytes at hand.
  [[nodiscard]] std::size_t end() const { return base_ + text_.size(); }
  // Up to `n` bytes from absolute position `from`, as many as are at hand.
  [[nodiscard]] std::string_view slice(std::size_t from, std::size_t n) const { return text_.substr(from - base_, n); }
  // Whether `n` bytes from the current position are at hand, fetching pieces from the
  // source when there is one. Views of earlier bytes are invalid after a fetch.
  [[nodiscard]] bool more(std::size_t n) { return pos_ + n <= end() || fill(n); }
  [[nodiscard]] bool fill(std::size_t n);
  // Whether a number or literal ran past max_held_ (reading from a source).
  [[nodiscard]] bool held_too_long() const { return source_ != nullptr && pos_ - hold_ > max_held_; }
  // The bytes before `hold_` are needed no more (a source's reader drops them).
  void release_to(std::size_t pos) {
    if (source_ != nullptr) hold_ = pos;
  }
  void skip_ws();
  [[nodiscard]] std::string location(std::size_t pos) const;
  [[nodiscard]] Error error_at(std::size_t pos, std::string_view message) const;
  [[nodiscard]] Error invalid_type_at(std::size_t pos, std::string_view expected);
  [[nodiscard]] Result<JsonKind> expect_kind(JsonKind kind, std::string_view expected);
  [[nodiscard]] Status scan_literal(std::string_view literal);
  [[nodiscard]] Result<NumberToken> scan_number();
  // At '"': consumes the string, appending its decoded bytes to `out` when not null.
  [[nodiscard]] Status scan_string(std::string* out);
  // Appends decoded string bytes to `out` (when not null), up to out_limit_ in all.
  void emit(std::string* out, std::string_view bytes) const;
  // At '"': the string as read_string_view gives it.
  [[nodiscard]] Result<std::string_view> scan_string_view(std::string& storage);
  [[nodiscard]] Status scan_escape(std::string* out);
  [[nodiscard]] Status scan_utf8(std::string* out);
  [[nodiscard]] Result<std::uint16_t> scan_hex4();
  [[nodiscard]] Status enter(bool is_object);
  [[nodiscard]] Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view name);
  [[nodiscard]] Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view name);
  [[nodiscard]] std::string describe_next();

  std::string_view text_;  // the bytes at hand, from absolute position base_
  std::size_t pos_ = 0;    // absolute
  std::vector<Frame> frames_;  // at most kMaxDepth entries
  // Reading from a source: the window of the text kept, the earliest byte still
  // needed, and the line and column of the window's first byte.
  JsonSource* source_ = nullptr;
  std::string window_;
  std::size_t base_ = 0;
  std::size_t hold_ = 0;
  std::size_t max_held_ = 0;
  std::size_t base_line_ = 1;
  std::size_t base_column_ = 1;
  std::size_t out_limit_ = std::string::npos;
};

// One field of a record, in declaration order.
struct JsonField {
  std::string_view key;  // JSON key (camelCase)
  bool required;
  std::function<Status(JsonReader&)> read;  // reads the value into the record
};

// Reads one record in object or array form (rules above). Fields not met keep
// whatever the caller initialised them to (the record's defaults).
[[nodiscard]] Status read_record(JsonReader& reader, std::string_view short_name, std::string_view long_name,
                                 std::span<const JsonField> fields);

// Runs `read` (JsonReader& -> Result<T>) and moves its value into `out`; the shape of
// every field reader. `out` is left unchanged on error.
template <typename T, typename F>
[[nodiscard]] Status read_json_into(JsonReader& reader, T& out, F&& read) {
  auto value = read(reader);
  if (!value) return tl::unexpected(value.error());
  out = std::move(*value);
  return {};
}

// Value readers for the common field types, each reading one value into `out`
// (`out` is left unchanged on error). Null is an error for all of them.
[[nodiscard]] Status read_json_value(JsonReader& reader, std::string& out);
[[nodiscard]] Status read_json_value(JsonReader& reader, std::uint64_t& out);
[[nodiscard]] Status read_json_value(JsonReader& reader, std::uint32_t& out);
[[nodiscard]] Status read_json_value(JsonReader& reader, std::uint16_t& out);
[[nodiscard]] Status read_json_value(JsonReader& reader, double& out);
[[nodiscard]] Status read_json_value(JsonReader& reader, bool& out);
[[nodiscard]] Status read_json_value(JsonReader& reader, std::vector<std::string>& out);

// A field that reads its value into `out` with `read_json_value`. `out` must outlive
// the read.
template <typename T>
[[nodiscard]] JsonField json_field(std::string_view key, bool required, T& out) {
  return JsonField{key, required, [&out](JsonReader& r) { return read_json_value(r, out); }};
}

// Reads a JSON array whose elements are each read by `element`.
template <typename T, typename F>
[[nodiscard]] Result<std::vector<T>> read_json_array(JsonReader& reader, F&& element) {
  if (auto s = reader.begin_array(); !s) return tl::unexpected(s.error());
  std::vector<T> out;
  for (;;) {
    auto more = reader.has_next();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    Result<T> item = element(reader);
    if (!item) return tl::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads `text` as exactly one JSON value with `read` and checks nothing else follows.
template <typename T, typename F>
[[nodiscard]] Result<T> read_json_text(std::string_view text, F&& read) {
  JsonReader reader(text);
  Result<T> value = read(reader);
  if (!value) return value;
  if (auto s = reader.finish(); !s) return tl::unexpected(s.error());
  return value;
}

}  // namespace orv
