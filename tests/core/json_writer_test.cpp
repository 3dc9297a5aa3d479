/*
 * Checks OrderedJson output: doubles as the shortest text that reads back to the same value,
 * always with a fraction, NaN and infinity as null; keys in insertion order in compact and
 * two-space pretty form; escaped quotes and newlines; an invalid byte replaced.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orv {
namespace {

TEST(JsonWriter, DoublesAreShortestRoundTripWithFraction) {
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"}, {28.57, "28.57"}, {0.1, "0.1"}, {0.0, "0.0"}, {12.5, "12.5"}, {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  // 1.0/3.0 needs 16 digits to read back exactly.
  for (auto [value, text] : cases) EXPECT_EQ(json_compact(OrderedJson(value)), text) << value;
}

TEST(JsonWriter, KeysKeepTheirOrderCompactAndPretty) {
  OrderedJson j;
  j["status"] = "PASS";
  j["a\"b"] = "line\nbreak \xC3\xA9";
  j["n"] = 7u;
  EXPECT_EQ(json_compact(j), "{\"status\":\"PASS\",\"a\\\"b\":\"line\\nbreak \xC3\xA9\",\"n\":7}");
  EXPECT_EQ(json_pretty(j), "{\n  \"status\": \"PASS\",\n  \"a\\\"b\": \"line\\nbreak \xC3\xA9\",\n  \"n\": 7\n}");
  EXPECT_EQ(json_compact(OrderedJson("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace orv
