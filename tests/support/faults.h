// Fault injection for the test distribution server: what a fault can do to one reply,
// how faults are given in JSON, and the per-endpoint table the server consults.
//
// A fault applies to the replies of one endpoint (optionally of one chunk). The steps
// of a faulted reply, in order: wait `delayMs`; if `silent`, send nothing for `holdMs`;
// if `status` is set, reply with that status and `body` (default: an HTML error page)
// instead of the normal reply; otherwise build the normal reply, changing its signed
// envelope as `envelope` says; then change the body bytes (`corrupt`, `extraBytes`,
// `padTo`); then send it as `delivery` says, declaring `contentLength` when given.
//
// JSON form of a fault (every key optional; unknown keys are an error):
//   times        replies this fault affects before it is used up (0 or absent: all)
//   skip         matching requests answered normally before the fault starts
//   hash         chunks only: affect only this chunk (64 hex digits)
//   delayMs      wait before replying
//   silent       true: accept the request and send nothing for holdMs (then a 504)
//   holdMs       how long `silent` and the "stall" delivery hold (default 60000);
//                ended early when the server stops
//   status       reply with this status code and `body`/`contentType`
//   body         text of a status reply (default: an HTML page naming the status)
//   contentType  of a status reply (default "text/html; charset=utf-8")
//   envelope     manifest and launcher metadata only: "badSignature" (one signature
//                bit flipped), "diverge" (unsigned copy differs: manifest version with
//                "-unsigned" appended, launcher metadata size + 1), "omitCopy" (no
//                unsigned copy), "signSegment" (signed over the payload's base64url text)
//   corrupt      flip this many bytes, spread evenly through the body
//   extraBytes   > 0: append that many zero bytes; < 0: drop that many from the end
//   padTo        append zero bytes until the body has this length (oversized bodies)
//   delivery     "normal", "chunked" (no Content-Length), "truncate" (full
//                Content-Length, half the body, then the connection closes), "stall"
//                (full Content-Length, half the body, nothing for holdMs, then close),
//                "endless" (no Content-Length: the body, then filler bytes without end
//                until the client goes, the server stops or holdMs passes)
//   contentLength declare this Content-Length whatever the body; when the body is
//                shorter, the connection closes after it
//
// Fault and the helpers are plain values and pure functions. FaultTable is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orv::test {

// The endpoints the server counts and can fault. "other" is every unknown GET.
enum class Endpoint { Health, Manifest, Chunks, LauncherMeta, Download, Announce, Other };
inline constexpr Endpoint kAllEndpoints[] = {Endpoint::Health,       Endpoint::Manifest, Endpoint::Chunks,
                                             Endpoint::LauncherMeta, Endpoint::Download, Endpoint::Announce,
                                             Endpoint::Other};

// "health", "manifest", "chunks", "launcherMeta", "download", "announce", "other".
[[nodiscard]] std::string_view endpoint_name(Endpoint e);
[[nodiscard]] std::optional<Endpoint> endpoint_from_name(std::string_view name);

enum class Delivery { Normal, Chunked, Truncate, Stall, Endless };
enum class EnvelopeFault { None, BadSignature, Diverge, OmitCopy, SignSegment };

struct Fault {
  std::uint64_t times = 0;
  std::uint64_t skip = 0;
  std::string hash{};
  std::uint32_t delay_ms = 0;
  bool silent = false;
  std::uint32_t hold_ms = 60000;
  int status = 0;
  std::optional<std::string> body{};
  std::string content_type{};
  EnvelopeFault envelope = EnvelopeFault::None;
  std::uint32_t corrupt = 0;
  std::int64_t extra_bytes = 0;
  std::uint64_t pad_to = 0;
  Delivery delivery = Delivery::Normal;
  std::optional<std::uint64_t> content_length{};
};

// Reads the JSON form above. Errors name the offending key.
[[nodiscard]] Result<Fault> fault_from_json(const nlohmann::json& j);
// The JSON form (only keys that differ from the defaults).
[[nodiscard]] nlohmann::json fault_to_json(const Fault& f);
// A fault, or an array of faults, as given for one endpoint.
[[nodiscard]] Result<std::vector<Fault>> faults_from_json(const nlohmann::json& j);

// The body after `corrupt`, `extraBytes` and `padTo`.
[[nodiscard]] std::string apply_body_faults(const Fault& f, std::string body);

// A small HTML page naming the status, e.g. "<h1>503 Service Unavailable</h1>".
[[nodiscard]] std::string error_page(int status);
// The standard reason phrase of common statuses ("Service Unavailable"), else "Error".
[[nodiscard]] std::string_view reason_phrase(int status);

// The faults in force, per endpoint; the first one that matches a request applies.
class FaultTable {
 public:
  // Replaces the faults of one endpoint (an empty list clears it).
  void set(Endpoint e, std::vector<Fault> faults);
  void clear();
  // The fault that applies to this request, if any, counting it against `skip` and
  // `times` (a used-up fault is removed).
  [[nodiscard]] std::optional<Fault> take(Endpoint e, std::string_view hash);
  // {"<endpoint>": [faults still in force]} for endpoints that have any.
  [[nodiscard]] nlohmann::json to_json() const;

 private:
  mutable std::mutex mu_;
  std::map<Endpoint, std::vector<Fault>> faults_;
};

}  // namespace orv::test
