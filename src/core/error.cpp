/*
 * Renders an error with its chain of causes, walked through cause() from the outermost inwards:
 * chain() joins every message with ": " on one line, and process_report() lays them out as a
 * multi-line report.
 */
#include "core/error.h"

#include <cstdio>

namespace orv {

std::vector<std::string> Error::cause_messages() const {
  std::vector<std::string> out;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->message();
  }
  return out;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::process_report() const {
  std::string out = "Error: ";
  // Indent 0: line breaks in the outer message start at the left margin.
  append_indented(out, message_, 0);
  const auto causes = cause_messages();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes[0], 4);
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        char num[32];
        // "%5zu: " takes seven characters, matching the indent of 7, so cause 2 starts "    2: "
        // and its later lines align under its text.
        std::snprintf(num, sizeof num, "\n%5zu: ", i);
        out += num;
        append_indented(out, causes[i], 7);
      }
    }
  }
  out += "\n";
  return out;
}

}  // namespace orv
