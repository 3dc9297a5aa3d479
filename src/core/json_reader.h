// Strict, streaming JSON reading for the launcher's records.
//
// `JsonReader` is a pull parser over one UTF-8 text (RFC 8259): the caller asks for
// the value it expects next, and the reader either returns it or an error naming the
// position ("... at line L column C"). Nothing is built in memory beyond the value
// asked for, so hostile input (enormous arrays, deep nesting, huge numbers) costs at
// most its own size; nesting deeper than kMaxDepth is an error. Strings must be valid
// UTF-8 (escapes included: lone surrogates are rejected).
//
// `read_record` implements the one set of rules every record in the system is read by:
//  - object form: keys matched exactly; unknown keys skipped with their values; a known
//    key twice -> "duplicate field `{key}`"; at '}' the first missing required field in
//    declaration order -> "missing field `{key}`";
//  - array form: values in declaration order, the array may stop early (absent fields
//    keep their defaults) but a required field without a value ->
//    "invalid length {position}, expected {long name}"; surplus values are an error;
//  - any other value -> "invalid type: {what}, expected {short name}".
//
// Not thread-safe; one reader per text. The text must outlive the reader.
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

class JsonReader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit JsonReader(std::string_view text);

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

  // Objects: begin_object(), then next_key() until it returns none (it consumes the
  // separators and the closing brace); after each key read or skip the value.
  [[nodiscard]] Status begin_object();
  [[nodiscard]] Result<std::optional<std::string>> next_key();
  // Arrays: begin_array(), then has_next() before each element; false consumes ']'.
  [[nodiscard]] Status begin_array();
  [[nodiscard]] Result<bool> has_next();

  // Skips one value of any kind (validating it).
  [[nodiscard]] Status skip_value();
  // Only white space may remain ("trailing characters" otherwise).
  [[nodiscard]] Status finish();

  // `message` with the current position appended.
  [[nodiscard]] Error error_here(std::string_view message) const;
  // "invalid type: {description of the next value}, expected {expected}" with position.
  [[nodiscard]] Error invalid_type(std::string_view expected);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Whether the container on top needs a ',' before its next member.
  std::vector<bool> need_comma_;
  // (private helpers are the implementation's business)
  friend struct JsonReaderAccess;
};

// One field of a record, in declaration order.
struct JsonField {
  std::string_view key;  // JSON key (camelCase)
  bool required;
  std::function<Status(JsonReader&)> read;  // reads the value into the record
};

// Reads one record in object or array form (rules above). Fields not met keep
// whatever the caller initialised them to (the record's defaults).
[[nodiscard]] Status read_record(JsonReader& reader, std::string_view short_name,
                                 std::string_view long_name, std::span<const JsonField> fields);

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
