// A JSON report (a launcher's report line or file) as a test reads it.
//
// A key the report lacks (a misspelt name, a field the program stopped writing) fails
// the test with the key's name and reads as null. The JSON library's own lookup on a
// constant object asserts instead, which aborts the whole test program in the middle of
// a test. Header-only; for GoogleTest test bodies.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::test {

template <typename Json>
class BasicReport {
 public:
  BasicReport() = default;
  // Implicit, so that a parsed report (or null when it did not parse) converts.
  BasicReport(Json json) : json_(std::move(json)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Json& operator[](std::string_view key) const {
    static const Json kNull;
    if (!json_.is_object()) {
      ADD_FAILURE() << "the report is not a JSON object, so it has no \"" << key << "\": " << json_.dump();
      return kNull;
    }
    const auto it = json_.find(std::string(key));
    if (it == json_.end()) {
      ADD_FAILURE() << "the report has no key \"" << key << "\": " << json_.dump();
      return kNull;
    }
    return *it;
  }
  // The value of `key`, or `fallback` when the report lacks it (no failure).
  template <typename T>
  [[nodiscard]] T value(const std::string& key, T fallback) const {
    return json_.is_object() ? json_.value(key, fallback) : fallback;
  }
  [[nodiscard]] std::string value(const std::string& key, const char* fallback) const {
    return value(key, std::string(fallback));
  }
  [[nodiscard]] bool is_object() const { return json_.is_object(); }
  [[nodiscard]] auto items() const { return json_.items(); }
  [[nodiscard]] const Json& json() const { return json_; }

  friend bool operator==(const BasicReport& a, const Json& b) { return a.json_ == b; }
  friend bool operator==(const Json& a, const BasicReport& b) { return a == b.json_; }
  friend void PrintTo(const BasicReport& r, std::ostream* os) { *os << r.json_.dump(); }

 private:
  Json json_;
};

using Report = BasicReport<nlohmann::json>;
using OrderedReport = BasicReport<nlohmann::ordered_json>;

}  // namespace orv::test
