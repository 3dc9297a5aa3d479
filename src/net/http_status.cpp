/*
 * Maps HTTP status codes to reason phrases by binary search in a constant table sorted by code,
 * and that order is checked at compile time. status_text builds on reason_phrase, so both agree on
 * which codes are known.
 */
#include "net/http_status.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orv::net {

namespace {

// One table entry; `text` views a string literal, so the views reason_phrase hands out stay valid
// for the whole run of the program.
struct Phrase {
  std::uint16_t code;
  std::string_view text;
};

// Sorted by code.
constexpr std::array kPhrases = {
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{103, "Early Hints"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non-Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Content Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Content"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{425, "Too Early"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};

// lower_bound in reason_phrase needs the table in ascending code order; an entry added out of
// order fails the build here instead of silently making lookups miss.
static_assert(std::is_sorted(kPhrases.begin(), kPhrases.end(),
                             [](const Phrase& a, const Phrase& b) { return a.code < b.code; }));

}  // namespace

std::optional<std::string_view> reason_phrase(std::uint16_t code) {
  // Finds the first entry whose code is not below `code`: for 404 that is the 404 entry itself,
  // for 418 it is the 421 entry, and for 600 it is the end of the table.
  auto it = std::lower_bound(kPhrases.begin(), kPhrases.end(), code,
                             [](const Phrase& p, std::uint16_t c) { return p.code < c; });
  // Both misses come out as none: past the end (any code above 511), or landing on a larger code
  // (418 lands on 421).
  if (it == kPhrases.end() || it->code != code) return std::nullopt;
  return it->text;
}

std::string status_text(std::uint16_t code) {
  std::string out = std::to_string(code);
  out += ' ';
  // A code without an entry keeps its number and gets the placeholder, so 418 becomes "418
  // <unknown status code>" rather than being dropped.
  out += reason_phrase(code).value_or("<unknown status code>");
  return out;
}

}  // namespace orv::net
