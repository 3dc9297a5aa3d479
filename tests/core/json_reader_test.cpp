/*
 * Tests a pull-style JSON reader: checking whole texts with positioned error messages, decoding
 * strings (also as views that avoid copies), range-checked typed number reads, stepping through
 * objects and arrays, and read_record, which fills a record from object or array form. Most
 * failures are compared by exact message text, usually ending in "at line L column C". The second
 * namespace feeds the same texts to a reader through a JsonSource in small pieces. It requires the
 * same values and errors as the whole-text reader at every piece size, and checks that the
 * streamed reader's buffer stays bounded.
 */
#include "core/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Validates `text` as one whole JSON text.
Status validate(std::string_view text) {
  JsonReader r(text);
  // skip_value consumes one complete value of any kind; its error is returned unchanged, so finish
  // only runs after a good value.
  if (auto s = r.skip_value(); !s) return s;
  // finish is what refuses "{} {}" and "1 x" as trailing characters; without it validate would
  // accept any text that starts with a valid value.
  return r.finish();
}

// One row of the syntax table; the name becomes the gtest parameter name, so it may hold only
// letters, digits and underscores.
struct SyntaxCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: valid
};

// Builds depth open brackets followed by as many closing ones, e.g. nested(2) is "[[]]", so
// nested(kMaxDepth) sits exactly at the limit and one more is past it.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Shared by the parameterised test below and by the streamed test, which replays every text here
// in pieces; error strings are prefixes and leave out the position suffix.
const std::array kSyntaxCases{
    SyntaxCase{"scalars_and_containers",
               " [1, -0, 0.5, 1.5e3, 2E-2, \"a\", true, false, null, {\"a\": [{}], \"b\": {}}] \r\n\t", nullptr},
    SyntaxCase{"max_depth", nested(JsonReader::kMaxDepth), nullptr},
    SyntaxCase{"too_deep", nested(JsonReader::kMaxDepth + 1), "recursion limit exceeded"},
    SyntaxCase{"empty", "", "EOF while parsing a value"},
    SyntaxCase{"only_space", "  \n", "EOF while parsing a value"},
    SyntaxCase{"trailing_value", "{} {}", "trailing characters"},
    SyntaxCase{"trailing_garbage", "1 x", "trailing characters"},
    SyntaxCase{"unclosed_array", "[1, 2", "EOF while parsing a list"},
    SyntaxCase{"unclosed_object", "{\"a\": 1", "EOF while parsing an object"},
    SyntaxCase{"array_trailing_comma", "[1,]", "trailing comma"},
    SyntaxCase{"object_trailing_comma", "{\"a\":1,}", "trailing comma"},
    SyntaxCase{"missing_comma", "[1 2]", "expected `,` or `]`"},
    SyntaxCase{"missing_colon", "{\"a\" 1}", "expected `:`"},
    SyntaxCase{"number_key", "{1: 2}", "key must be a string"},
    SyntaxCase{"leading_zero", "01", "invalid number"},
    SyntaxCase{"bare_minus", "-", "invalid number"},
    SyntaxCase{"empty_fraction", "1.", "invalid number"},
    SyntaxCase{"empty_exponent", "1e+", "invalid number"},
    SyntaxCase{"leading_dot", ".5", "expected value"},
    SyntaxCase{"leading_plus", "+1", "expected value"},
    SyntaxCase{"bad_literal", "nul", "expected value"},
    SyntaxCase{"byte_order_mark", "\xEF\xBB\xBF{}", "expected value"},
    SyntaxCase{"form_feed_is_not_space", "\f1", "expected value"},
    SyntaxCase{"unterminated_string", "\"abc", "EOF while parsing a string"},
    SyntaxCase{"raw_control_char", "\"a\x01\"", "control character"},
    SyntaxCase{"bad_escape", "\"\\q\"", "invalid escape"},
    SyntaxCase{"short_unicode_escape", "\"\\u12g4\"", "invalid escape"},
    SyntaxCase{"lone_high_surrogate", "\"\\ud800\"", "lone leading surrogate"},
    SyntaxCase{"high_then_letter", "\"\\ud800\\u0041\"", "lone leading surrogate"},
    SyntaxCase{"lone_low_surrogate", "\"\\udc00\"", "lone trailing surrogate"},
    SyntaxCase{"invalid_utf8", "\"\xC3\x28\"", "invalid UTF-8"},
    SyntaxCase{"overlong_utf8", "\"\xC0\x80\"", "invalid UTF-8"},
    SyntaxCase{"utf8_surrogate", "\"\xED\xA0\x80\"", "invalid UTF-8"},
    SyntaxCase{"truncated_utf8", "\"\xE2\x82", "invalid UTF-8"},
    SyntaxCase{"above_unicode", "\"\xF4\x90\x80\x80\"", "invalid UTF-8"},
};

class JsonSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntaxTest, AcceptsOrRejectsWithPosition) {
  const auto& c = GetParam();
  Status s = validate(c.text);
  if (c.error == nullptr) {
    EXPECT_TRUE(s) << s.error().message();
    return;
  }
  // ASSERT rather than EXPECT, so error() is never read from a successful Status.
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith(c.error));
  // Every rejection, whatever its kind, must carry a position.
  EXPECT_THAT(s.error().message(), HasSubstr(" at line "));
}

// Names each instance after SyntaxCase::name, so a failure shows as e.g.
// Texts/JsonSyntaxTest.AcceptsOrRejectsWithPosition/too_deep.
INSTANTIATE_TEST_SUITE_P(Texts, JsonSyntaxTest, ::testing::ValuesIn(kSyntaxCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonReaderTest, PositionCountsLinesAndCharacters) {
  EXPECT_EQ(validate("[1,\n  x]").error().message(), "expected value at line 2 column 3");
  // "é" is two bytes but one column.
  EXPECT_EQ(validate("[\"\xC3\xA9\", x]").error().message(), "expected value at line 1 column 7");
}

TEST(JsonReaderTest, DecodesStrings) {
  struct Case {
    std::string json;
    std::string value;
  };
  const std::array cases{
      Case{R"("plain")", "plain"},
      Case{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      Case{R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      Case{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      Case{"\"\xF0\x9F\x98\x80 raw\"", "\xF0\x9F\x98\x80 raw"},
      Case{R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    auto v = r.read_string();
    ASSERT_TRUE(v) << c.json << ": " << v.error().message();
    EXPECT_EQ(*v, c.value) << c.json;
    // Checks that read_string consumed the closing quote and nothing is left.
    EXPECT_TRUE(r.finish());
  }
}

// Plain runs are scanned several bytes at a time: every byte that ends one must be
// found wherever it falls in the string.
TEST(JsonReaderTest, StringsStopAtEveryByteThatEndsARun) {
  struct Stopper {
    std::string raw;
    std::string decoded;  // empty: an error
    const char* error;
  };
  // Each stopper is a byte or escape that must end the fast scan; decoded is unused for the error
  // rows.
  const std::array stoppers{
      Stopper{R"(\n)", "\n", nullptr},
      Stopper{R"(\")", "\"", nullptr},
      Stopper{"\xC3\xA9", "\xC3\xA9", nullptr},
      Stopper{"\x7f\x20~", "\x7f\x20~", nullptr},  // plain bytes next to the stoppers' ranges
      Stopper{"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      Stopper{"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      Stopper{"\xff", "", "invalid UTF-8 in string"},
  };
  // Plain bytes after the stopper, so a scan that misses the stopper would produce a wrong value
  // rather than pass by luck.
  const std::string tail = "bcdefghijklmnopq";
  for (const auto& stopper : stoppers) {
    // With k from 0 to 17 the stopper moves through 18 offsets in the string, landing at every
    // position within a multi-byte block.
    for (std::size_t k = 0; k < 18; ++k) {
      std::string json = "\"";
      json.append(k, 'a').append(stopper.raw).append(tail).push_back('"');
      JsonReader r(json);
      auto v = r.read_string();
      if (stopper.error == nullptr) {
        ASSERT_TRUE(v) << json << ": " << v.error().message();
        EXPECT_EQ(*v, std::string(k, 'a') + stopper.decoded + tail) << json;
        EXPECT_TRUE(r.finish()) << json;
      } else {
        ASSERT_FALSE(v) << json;
        // The quote is column 1 and the k letters fill columns 2 to k+1, so the bad byte is at
        // column k+2 (k=0 gives column 2): the error points at the byte itself, not at the
        // string's start.
        EXPECT_EQ(v.error().message(), std::string(stopper.error) + " at line 1 column " + std::to_string(k + 2));
      }
    }
  }
  // An unterminated string runs to the end of the input, however long.
  EXPECT_THAT(validate("\"aaaaaaaaaaaaaaaaaaaaa").error().message(), StartsWith("EOF while parsing a string"));
}

// The view is of the input itself unless the string has escapes; values and errors are
// read_string's.
TEST(JsonReaderTest, StringViewsAvoidCopies) {
  // Plain, empty, escaped, a raw control character (an error) and a non-string "7", so both
  // successful values and both kinds of error are compared.
  const std::string texts[] = {R"("plain text")", R"("")", R"("esc\u00e9aped")", R"("a\tb")", "\"a\x01\"", "7"};
  for (const std::string& json : texts) {
    JsonReader by_value(json);
    JsonReader by_view(json);
    // Receives the decoded text when escapes force a copy; it must outlive the returned view.
    std::string storage;
    auto value = by_value.read_string();
    auto view = by_view.read_string_view(storage);
    ASSERT_EQ(value.has_value(), view.has_value()) << json;
    if (!value) {
      EXPECT_EQ(view.error().message(), value.error().message());
      continue;
    }
    EXPECT_EQ(*view, *value) << json;
    // The <= admits an empty view that points just past the last byte of the input.
    const bool in_input = view->data() >= json.data() && view->data() <= json.data() + json.size();
    // Copied exactly when the text holds a backslash, i.e. has an escape.
    EXPECT_EQ(in_input, json.find('\\') == std::string::npos) << json;
    EXPECT_TRUE(by_view.finish());
  }
}

// Each case starts the text, so every error is at column 1 and the message echoes the literal that
// was met.
TEST(JsonReaderTest, IntegersAreRangeChecked) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads as `value`
    std::uint64_t value;
  };
  const std::array cases{
      Case{"0", nullptr, 0},
      Case{"-0", "invalid value: integer `-0`, expected u64", 0},
      Case{"18446744073709551615", nullptr, std::numeric_limits<std::uint64_t>::max()},
      Case{"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64", 0},
      Case{"-1", "invalid value: integer `-1`, expected u64", 0},
      Case{"1.5", "invalid type: floating point `1.5`, expected u64", 0},
      Case{"1e3", "invalid type: floating point `1e3`, expected u64", 0},
      Case{"\"7\"", "invalid type: string \"7\", expected u64", 0},
      Case{"null", "invalid type: null, expected u64", 0},
      Case{"[]", "invalid type: sequence, expected u64", 0},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    auto v = r.read_u64();
    if (c.error == nullptr) {
      ASSERT_TRUE(v) << c.json << ": " << v.error().message();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v) << c.json;
      EXPECT_EQ(v.error().message(), std::string(c.error) + " at line 1 column 1");
    }
  }
}

// Each width checks its own bounds; the signed minimums are accepted although their magnitude is
// one more than the maximum, which is refused.
TEST(JsonReaderTest, NarrowIntegersAndSignedBounds) {
  EXPECT_EQ(*JsonReader("255").read_u8(), 255);
  EXPECT_THAT(JsonReader("256").read_u8().error().message(), StartsWith("invalid value: integer `256`, expected u8"));
  EXPECT_EQ(*JsonReader("65535").read_u16(), 65535);
  EXPECT_FALSE(JsonReader("4294967296").read_u32());
  EXPECT_EQ(*JsonReader("-9223372036854775808").read_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(JsonReader("9223372036854775808").read_i64());
  EXPECT_EQ(*JsonReader("-2147483648").read_i32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_FALSE(JsonReader("-2147483649").read_i32());
}

// read_f64 takes integers too; values too small to represent become 0.0, values too large are
// refused.
TEST(JsonReaderTest, FloatsAcceptAnyNumber) {
  EXPECT_DOUBLE_EQ(*JsonReader("50").read_f64(), 50.0);
  EXPECT_DOUBLE_EQ(*JsonReader("-12.5e-1").read_f64(), -1.25);
  EXPECT_EQ(*JsonReader("1e-400").read_f64(), 0.0);
  EXPECT_THAT(JsonReader("1e400").read_f64().error().message(), StartsWith("number out of range"));
  // An exponent too large for any integer type is still reported as out of range, not as another
  // error.
  EXPECT_THAT(JsonReader("-1.5e99999999999999999999").read_f64().error().message(), StartsWith("number out of range"));
  EXPECT_THAT(JsonReader("true").read_f64().error().message(),
              StartsWith("invalid type: boolean `true`, expected f64"));
}

// 100000 nines overflow u64 and the message echoes the token, but shortened, so it stays under 200
// characters.
TEST(JsonReaderTest, LongTokensAreCutInMessages) {
  const std::string digits(100000, '9');
  auto v = JsonReader(digits).read_u64();
  ASSERT_FALSE(v);
  EXPECT_LT(v.error().message().size(), 200u);
}

// A million open brackets must stop at the depth limit with an error rather than exhaust the
// stack.
TEST(JsonReaderTest, HostileNestingFailsWithoutRecursion) {
  const std::string deep(1'000'000, '[');
  Status s = validate(deep);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("recursion limit exceeded"));
  // 100000 nested "{"a":" prefixes, so depth also builds up through object values.
  const std::string objects = [] {
    std::string t;
    for (int i = 0; i < 100000; ++i) t += "{\"a\":";
    return t;
  }();
  EXPECT_FALSE(validate(objects));
}

TEST(JsonReaderTest, PullsObjectsAndArrays) {
  JsonReader r(R"({"a": [1, 2], "b": {"c": null}})");
  ASSERT_TRUE(r.begin_object());
  // next_key returns a Result holding an optional key, hence the double dereference.
  EXPECT_EQ(**r.next_key(), "a");
  // read_json_array calls the lambda once per element and leaves the reader after the closing
  // bracket, ready for the next key.
  auto numbers = read_json_array<std::uint64_t>(r, [](JsonReader& x) { return x.read_u64(); });
  ASSERT_TRUE(numbers);
  EXPECT_EQ(*numbers, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(**r.next_key(), "b");
  // Skips the nested object whole, including its null.
  ASSERT_TRUE(r.skip_value());
  // No key means the object has closed; finish then finds only the end of input.
  EXPECT_EQ(*r.next_key(), std::nullopt);
  EXPECT_TRUE(r.finish());
}

TEST(JsonReaderTest, FinishRejectsOpenContainers) {
  JsonReader r("[");
  ASSERT_TRUE(r.begin_array());
  // An open array fails finish even though the input is used up.
  EXPECT_FALSE(r.finish());
}

// A record with the shapes that matter: required, optional with a default, nested list.
struct Sample {
  std::string name;
  // Kept when the field is absent; the tests expect 7 in that case.
  std::uint64_t count = 7;
  std::vector<std::string> tags;
};

// read_json_text runs the lambda on the whole text and, as the trailing x case below shows,
// refuses anything after the record.
Result<Sample> read_sample(std::string_view text) {
  return read_json_text<Sample>(text, [](JsonReader& r) -> Result<Sample> {
    Sample s;
    // The second json_field argument marks a field as required: name and tags are reported
    // missing, count keeps its default.
    const std::array fields{json_field("name", true, s.name), json_field("count", false, s.count),
                            json_field("tags", true, s.tags)};
    // The first description names the type in type errors, the second appears in length errors for
    // the array form.
    if (auto st = read_record(r, "struct Sample", "struct Sample with 3 elements", fields); !st)
      return tl::unexpected(st.error());
    return s;
  });
}

TEST(ReadRecordTest, ReadsBothForms) {
  struct Case {
    const char* json;
    std::string name;
    std::uint64_t count;
    std::vector<std::string> tags;
  };
  // Field order is free; unknown keys are skipped with any nested content, and a repeated unknown
  // key is not a duplicate; "Name" differs in case and is ignored; the array form is positional;
  // escaped keys match after decoding.
  const std::array cases{
      Case{R"({"name":"x","tags":["a"]})", "x", 7, {"a"}},
      Case{R"({"tags":[],"count":3,"name":"y"})", "y", 3, {}},
      Case{R"({"zz":{"q":[1,{"r":null}]},"name":"x","zz":5,"Name":1,"tags":[]})", "x", 7, {}},
      Case{R"(["x", 1, ["p", "q"]])", "x", 1, {"p", "q"}},
      Case{R"(  [ "x" , 2 , [ ] ]  )", "x", 2, {}},
      Case{R"({"na\u006de":"e","t\u0061gs":["\u0061"]})", "e", 7, {"a"}},  // keys are matched by value
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.json);
    ASSERT_TRUE(s) << c.json << ": " << s.error().message();
    EXPECT_EQ(s->name, c.name);
    EXPECT_EQ(s->count, c.count);
    EXPECT_EQ(s->tags, c.tags);
  }
}

TEST(ReadRecordTest, RecordLevelErrorsHaveExactTexts) {
  struct Case {
    const char* json;
    const char* message;
  };
  // These record-level errors carry no position. A duplicate is reported as soon as its key is
  // read, even when the value and the rest of the text are missing; missing fields are checked
  // only once the record has been read.
  const std::array cases{
      Case{R"({"name":"a","name":"b","tags":[]})", "duplicate field `name`"},
      Case{R"({"tags":[],"tags":)", "duplicate field `tags`"},
      Case{R"({"name":"a","n\u0061me":"b","tags":[]})", "duplicate field `name`"},
      Case{R"({})", "missing field `name`"},
      Case{R"({"tags":[]})", "missing field `name`"},
      Case{R"({"name":"a"})", "missing field `tags`"},
      Case{R"([])", "invalid length 0, expected struct Sample with 3 elements"},
      Case{R"(["a"])", "invalid length 2, expected struct Sample with 3 elements"},
      Case{R"(["a", 1])", "invalid length 2, expected struct Sample with 3 elements"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().message(), c.message) << c.json;
  }
}

// Records of many fields keep track of the fields met as records of few do.
TEST(ReadRecordTest, ManyFieldsAreTrackedAlike) {
  std::array<std::uint64_t, 20> values{};
  std::vector<JsonField> fields;
  const std::string names[] = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9",
                               "f10", "f11", "f12", "f13", "f14", "f15", "f16", "f17", "f18", "f19"};
  // Only i == 19 is required.
  for (std::size_t i = 0; i < values.size(); ++i) fields.push_back(json_field(names[i], i == 19, values[i]));
  struct Case {
    const char* json;
    const char* message;  // none: accepted
  };
  const std::array cases{
      Case{R"({"f19":1,"f18":2,"f0":3})", nullptr},
      Case{R"({"f18":1,"f19":1,"f18":2})", "duplicate field `f18`"},
      Case{R"({"f17":1,"f18":1})", "missing field `f19`"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    auto s = read_record(r, "struct Wide", "struct Wide with 20 elements", fields);
    if (c.message == nullptr) {
      EXPECT_TRUE(s) << c.json;
      // f18 received 2 from the accepted case, whose keys come in an order other than the declared
      // one.
      EXPECT_EQ(values[18], 2u);
    } else {
      ASSERT_FALSE(s) << c.json;
      EXPECT_EQ(s.error().message(), c.message) << c.json;
    }
  }
}

TEST(ReadRecordTest, OtherFailuresNameThePosition) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Column 14 is the fourth element of the array form; column 9 is the null value after "name":;
  // column 31 is the minus sign of -3; column 24 is the x after the closing brace and a space.
  const std::array cases{
      Case{R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 1"},
      Case{R"(null)", "invalid type: null, expected struct Sample at line 1 column 1"},
      Case{R"(12)", "invalid type: integer `12`, expected struct Sample at line 1 column 1"},
      Case{R"(["a", 1, [], 5])",
           "trailing values in array, expected struct Sample with 3 elements at line 1 column 14"},
      Case{R"({"name":null,"tags":[]})", "invalid type: null, expected a string at line 1 column 9"},
      Case{R"({"name":"a","tags":[],"count":-3})", "invalid value: integer `-3`, expected u64 at line 1 column 31"},
      Case{R"({"name":"a","tags":[]} x)", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().message(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// A text handed to a reader in pieces of `piece` bytes, noting the most the reader held
// whenever it asked for more.
class PieceSource final : public JsonSource {
 public:
  PieceSource(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
  // Records how much the reader held each time it needed more input, before handing out the next
  // piece; once the text is used up it returns empty views.
  std::string_view next_piece() override {
    if (reader != nullptr) most_held = std::max(most_held, reader->held_bytes());
    // substr clamps to what remains, so the last piece may be shorter than piece_.
    const std::string_view out = text_.substr(0, piece_);
    text_.remove_prefix(out.size());
    return out;
  }
  // Set after the reader is built, since the reader is constructed from this source; left null,
  // nothing is recorded.
  const JsonReader* reader = nullptr;
  std::size_t most_held = 0;

 private:
  std::string_view text_;
  std::size_t piece_;
};

// Reads every value with the typed readers (strings as views, numbers as u64 where
// they are integers), so that type errors describe what they met; the values or the
// first error, as one text.
std::string walk(JsonReader& r) {
  std::string out;
  std::string storage;
  // A stack of open containers: true for an object, false for an array.
  std::vector<bool> in_object;
  auto fail_text = [](const Error& e) { return "error: " + e.message(); };
  for (;;) {
    if (!in_object.empty()) {
      if (in_object.back()) {
        // A missing key means the object has closed.
        auto key = r.next_key_view(storage);
        if (!key) return fail_text(key.error());
        if (!*key) {
          in_object.pop_back();
          out += '}';
          // When the outermost container closes the walk ends and finish checks what follows.
          if (in_object.empty()) break;
          continue;
        }
        out += std::string(**key) + ':';
      } else {
        // False means the array has closed.
        auto more = r.has_next();
        if (!more) return fail_text(more.error());
        if (!*more) {
          in_object.pop_back();
          out += ']';
          if (in_object.empty()) break;
          continue;
        }
      }
    }
    auto kind = r.peek();
    if (!kind) return fail_text(kind.error());
    switch (*kind) {
      case JsonKind::Object:
        if (auto s = r.begin_object(); !s) return fail_text(s.error());
        in_object.push_back(true);
        out += '{';
        // Skips the end check below, since a container was just opened.
        continue;
      case JsonKind::Array:
        if (auto s = r.begin_array(); !s) return fail_text(s.error());
        in_object.push_back(false);
        out += '[';
        continue;
      case JsonKind::String: {
        auto v = r.read_string_view(storage);
        if (!v) return fail_text(v.error());
        out += '"' + std::string(*v) + "\",";
        break;
      }
      case JsonKind::Number: {
        // Read as u64, so fractions, negatives and overflow give type or value errors that must
        // match between readers.
        auto v = r.read_u64();
        if (!v) return fail_text(v.error());
        out += std::to_string(*v) + ',';
        break;
      }
      // true, false and null are skipped and written as "lit".
      default:
        if (auto s = r.skip_value(); !s) return fail_text(s.error());
        out += "lit,";
    }
    // A top-level scalar ends the walk at once.
    if (in_object.empty()) break;
  }
  if (auto s = r.finish(); !s) return fail_text(s.error());
  return out;
}

// The Sample record at the reader, then the end: its fields, or the first error.
std::string sample_text(JsonReader& r) {
  Sample s;
  const std::array fields{json_field("name", true, s.name), json_field("count", false, s.count),
                          json_field("tags", true, s.tags)};
  Status read = read_record(r, "struct Sample", "struct Sample with 3 elements", fields);
  if (read) read = r.finish();
  if (!read) return "error: " + read.error().message();
  std::string out = s.name + "," + std::to_string(s.count);
  for (const std::string& tag : s.tags) out += "," + tag;
  return out;
}

// A reader fed piece by piece accepts, refuses and places its errors exactly as the
// reader of the whole text, wherever the pieces are cut.
TEST(StreamedJsonReaderTest, AgreesWithTheWholeTextReader) {
  std::vector<std::string> texts;
  for (const SyntaxCase& c : kSyntaxCases) texts.push_back(c.text);
  // 200 bytes, longer than the largest piece, so strings cross piece boundaries.
  const std::string long_text(200, 'x');
  texts.insert(texts.end(), {
      "{\"a\": [1, 2, {\"b\": \"c\\u00e9\\ud83d\\ude00\"}], \"k\\\"ey\": null}",
      "[\"" + long_text + "\", 5]",
      "{\"n\": \"" + long_text + "\"}",                 // fine for walk: a string
      "[1.5]",                                         // not an integer
      "[\"x\", -3]",                                   // no minus for u64
      "{\"a\":\n  \"\xC3\xA9\xC3\xA9\" ,\n \"b\": 18446744073709551616}",
      "[true, false, null] x",
      "[\"" + long_text + "\\q\"]",
  });
  const std::vector<std::string> records{
      R"({"name": "n", "count": 3, "tags": ["a", "b"]})",
      R"(["n", 4, ["c"]])",
      "{\"name\": \"n\", \"count\": \"" + long_text + "\", \"tags\": []}",
      "{\"name\": \"n\",\n \"tags\": [\"t\", 1]}",
      R"({"name": "n", "name": "m", "tags": []})",
      R"({"tags": []})",
      R"(["n", 4])",
      R"({"name": "n", "tags": []} [])",
  };
  for (const std::string& text : records) {
    JsonReader whole(text);
    const std::string expected = sample_text(whole);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
      PieceSource source(text, piece);
      // The second argument bounds the length of a number or literal, as the test below shows;
      // 1024 is far above any token here.
      JsonReader streamed(source, 1 << 10);
      EXPECT_EQ(sample_text(streamed), expected) << "pieces of " << piece << ": " << text;
    }
  }
  for (const std::string& text : texts) {
    JsonReader whole(text);
    const std::string expected = walk(whole);
    JsonReader whole_again(text);
    // and_then runs finish only when skip_value succeeded.
    const Status expected_skip = whole_again.skip_value().and_then([&] { return whole_again.finish(); });
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}}) {
      PieceSource source(text, piece);
      JsonReader streamed(source, 1 << 10);
      EXPECT_EQ(walk(streamed), expected) << "pieces of " << piece << ": " << text;
      PieceSource again(text, piece);
      JsonReader skipper(again, 1 << 10);
      const Status skipped = skipper.skip_value().and_then([&] { return skipper.finish(); });
      // ASSERT so that error() is only read from failed statuses of both readers.
      ASSERT_EQ(skipped.has_value(), expected_skip.has_value()) << text;
      if (!skipped) {
        EXPECT_EQ(skipped.error().message(), expected_skip.error().message()) << "pieces of " << piece << ": " << text;
      }
    }
  }
}

// Long strings, long runs of white space and values skipped whole cost the streamed
// reader no memory in proportion; a number or literal past its bound is refused.
TEST(StreamedJsonReaderTest, HoldsOnlyWhatItStillNeeds) {
  // 8 << 20 = 8388608 bytes for each long run.
  const std::size_t kLong = std::size_t{8} << 20;
  // Two long strings to skip, one long string to keep, then a long run of trailing spaces that
  // finish must consume.
  const std::string text = "{\"skip\": [\"" + std::string(kLong, 'a') + "\", {\"x\": \"" + std::string(kLong, 'b') +
                           "\"}], \"keep\": \"" + std::string(kLong, 'c') + "\"}" + std::string(kLong, ' ');
  PieceSource source(text, 4096);
  JsonReader r(source, 1 << 10);
  source.reader = &r;
  std::string kept;
  const Status read = [&]() -> Status {
    if (auto s = r.begin_object(); !s) return s;
    for (;;) {
      std::string key_storage;
      auto key = r.next_key_view(key_storage);
      if (!key) return fail(key.error());
      // The object has closed; finish reads the 8 MiB of spaces.
      if (!*key) return r.finish();
      if (**key == "skip") {
        if (auto s = r.skip_value(); !s) return s;
      } else {
        // kept receives the value, which is checked in full below.
        auto v = r.read_string_view(kept);
        if (!v) return fail(v.error());
      }
    }
  }();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(kept, std::string(kLong, 'c'));
  // 64 << 10 = 65536 bytes, under 1% of any single 8 MiB run, so nothing long was buffered whole.
  EXPECT_LT(source.most_held, std::size_t{64} << 10);

  // 2 << 20 digits, twice the 1 << 20 bound given to this reader.
  const std::string number = "[" + std::string(std::size_t{2} << 20, '1') + "]";
  PieceSource digits(number, 4096);
  JsonReader n(digits, 1 << 20);
  ASSERT_TRUE(n.begin_array());
  ASSERT_TRUE(n.has_next());
  auto value = n.read_f64();
  ASSERT_FALSE(value);
  // Column 2 is where the number starts, just after the bracket.
  EXPECT_EQ(value.error().message(), "value too long at line 1 column 2");
}

}  // namespace
}  // namespace orv
