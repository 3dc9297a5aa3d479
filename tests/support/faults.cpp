/*
 * Converts faults between their JSON form and Fault values, changes reply bodies as a fault says,
 * builds HTML error pages, and keeps the per-endpoint fault table under a mutex. Parsing runs from
 * faults_from_json through fault_from_json and read_fault_key into the typed readers. The same
 * name tables serve both enum_from when reading and enum_name when writing. FaultTable::take
 * changes the stored faults on each matching request by counting down skip and times. to_json
 * reports whatever is left.
 */
#include "support/faults.h"

#include <algorithm>
#include <limits>

#include "core/encoding.h"

namespace orv::test {

namespace {

using nlohmann::json;

// Each table maps an enum to its JSON name in both directions. A value missing from a table is
// read back as nullopt and written as "?".
constexpr std::pair<Endpoint, std::string_view> kEndpointNames[] = {
    {Endpoint::Health, "health"},     {Endpoint::Manifest, "manifest"},
    {Endpoint::Chunks, "chunks"},     {Endpoint::LauncherMeta, "launcherMeta"},
    {Endpoint::Download, "download"}, {Endpoint::Announce, "announce"},
    {Endpoint::Other, "other"}};

constexpr std::pair<Delivery, std::string_view> kDeliveryNames[] = {{Delivery::Normal, "normal"},
                                                                    {Delivery::Chunked, "chunked"},
                                                                    {Delivery::Truncate, "truncate"},
                                                                    {Delivery::Stall, "stall"},
                                                                    {Delivery::Endless, "endless"}};

constexpr std::pair<EnvelopeFault, std::string_view> kEnvelopeNames[] = {{EnvelopeFault::None, "none"},
                                                                         {EnvelopeFault::BadSignature, "badSignature"},
                                                                         {EnvelopeFault::Diverge, "diverge"},
                                                                         {EnvelopeFault::OmitCopy, "omitCopy"},
                                                                         {EnvelopeFault::SignSegment, "signSegment"}};

// A linear scan where the first entry with exactly this name wins. The comparison is
// case-sensitive, so "Chunked" is not found and gives nullopt.
template <typename E, std::size_t N>
std::optional<E> enum_from(const std::pair<E, std::string_view> (&table)[N], std::string_view name) {
  for (const auto& [e, n] : table)
    if (n == name) return e;
  return std::nullopt;
}

template <typename E, std::size_t N>
std::string_view enum_name(const std::pair<E, std::string_view> (&table)[N], E value) {
  for (const auto& [e, n] : table)
    if (e == value) return n;
  return "?";
}

Error bad_key(std::string_view key, std::string_view want) {
  return Error("Fault key \"" + std::string(key) + "\" must be " + std::string(want));
}

// The JSON kind is checked before the range. Floats such as 1.5 and strings are rejected for every
// T, and unsigned T also rejects negative integers. The value is then narrowed with a bounds
// check: read_int<std::uint32_t> of 5000000000 fails with "must be in range".
template <typename T>
Result<T> read_int(const json& v, std::string_view key) {
  const bool ok = std::is_signed_v<T> ? v.is_number_integer() : v.is_number_unsigned();
  if (!ok) return fail(bad_key(key, std::is_signed_v<T> ? "an integer" : "a non-negative integer"));
  if constexpr (std::is_signed_v<T>) {
    const auto x = v.get<std::int64_t>();
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return fail(bad_key(key, "in range"));
    return static_cast<T>(x);
  } else {
    const auto x = v.get<std::uint64_t>();
    if (x > std::numeric_limits<T>::max()) return fail(bad_key(key, "in range"));
    return static_cast<T>(x);
  }
}

Result<std::string> read_text(const json& v, std::string_view key) {
  if (!v.is_string()) return fail(bad_key(key, "a string"));
  return v.get<std::string>();
}

// The text must equal one of the table's names; the error quotes the rejected text back.
template <typename E, std::size_t N>
Result<E> read_enum(const json& v, std::string_view key, const std::pair<E, std::string_view> (&table)[N]) {
  const auto text = ORV_TRY(read_text(v, key));
  const auto e = enum_from(table, text);
  if (!e) return fail(bad_key(key, "one of the documented names, not \"" + text + "\""));
  return *e;
}

// Applies one key of a fault's JSON form.
Status read_fault_key(Fault& f, const std::string& key, const json& v) {
  // Copies a successful Result into the field, or returns its error and leaves the field
  // unchanged.
  auto set = [](auto& field, auto result) -> Status {
    if (!result) return fail(result.error());
    field = std::move(*result);
    return {};
  };
  if (key == "times") return set(f.times, read_int<std::uint64_t>(v, key));
  if (key == "skip") return set(f.skip, read_int<std::uint64_t>(v, key));
  // The hash is stored after ascii_lower, because take compares it to the request's hash with
  // plain equality.
  if (key == "hash") return set(f.hash, read_text(v, key).map([](std::string s) { return ascii_lower(s); }));
  if (key == "delayMs") return set(f.delay_ms, read_int<std::uint32_t>(v, key));
  if (key == "holdMs") return set(f.hold_ms, read_int<std::uint32_t>(v, key));
  if (key == "status") return set(f.status, read_int<int>(v, key));
  // body and contentLength are wrapped in optional so that an explicit empty body or a length of 0
  // stays distinct from an absent key.
  if (key == "body") return set(f.body, read_text(v, key).map([](std::string s) { return std::optional(s); }));
  if (key == "contentType") return set(f.content_type, read_text(v, key));
  if (key == "envelope") return set(f.envelope, read_enum(v, key, kEnvelopeNames));
  if (key == "corrupt") return set(f.corrupt, read_int<std::uint32_t>(v, key));
  if (key == "extraBytes") return set(f.extra_bytes, read_int<std::int64_t>(v, key));
  if (key == "padTo") return set(f.pad_to, read_int<std::uint64_t>(v, key));
  if (key == "delivery") return set(f.delivery, read_enum(v, key, kDeliveryNames));
  if (key == "contentLength") {
    return set(f.content_length, read_int<std::uint64_t>(v, key).map([](std::uint64_t n) { return std::optional(n); }));
  }
  if (key == "silent") {
    if (!v.is_boolean()) return fail(bad_key(key, "a boolean"));
    f.silent = v.get<bool>();
    return {};
  }
  // Any key not matched above fails the whole fault rather than being ignored.
  return fail("Unknown fault key \"" + key + "\"");
}

}  // namespace

std::string_view endpoint_name(Endpoint e) {
  return enum_name(kEndpointNames, e);
}

std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  return enum_from(kEndpointNames, name);
}

// Keys are applied in the object's iteration order, and the first bad key aborts the parse. status
// 0 means "not set", so only non-zero values are range-checked: 42 and 1000 are rejected, and 503
// is accepted.
Result<Fault> fault_from_json(const json& j) {
  if (!j.is_object()) return fail("A fault must be a JSON object");
  Fault f;
  for (const auto& [key, value] : j.items()) {
    auto st = read_fault_key(f, key, value);
    if (!st) return fail(st.error());
  }
  if (f.status != 0 && (f.status < 100 || f.status > 999)) return fail("Fault status must be 100..999");
  return f;
}

// null gives an empty list, a single object gives a list of one, and an array is read item by
// item. One bad item fails the whole list.
Result<std::vector<Fault>> faults_from_json(const json& j) {
  std::vector<Fault> out;
  if (j.is_null()) return out;
  if (!j.is_array()) {
    out.push_back(ORV_TRY(fault_from_json(j)));
    return out;
  }
  for (const auto& item : j) out.push_back(ORV_TRY(fault_from_json(item)));
  return out;
}

// Each field is compared against a default-constructed Fault. That way hold_ms 60000 and silent
// false are omitted, and reading the result back with fault_from_json gives the same values.
json fault_to_json(const Fault& f) {
  const Fault d;
  json j = json::object();
  if (f.times != d.times) j["times"] = f.times;
  if (f.skip != d.skip) j["skip"] = f.skip;
  if (!f.hash.empty()) j["hash"] = f.hash;
  if (f.delay_ms != d.delay_ms) j["delayMs"] = f.delay_ms;
  if (f.silent) j["silent"] = true;
  if (f.hold_ms != d.hold_ms) j["holdMs"] = f.hold_ms;
  if (f.status != 0) j["status"] = f.status;
  if (f.body) j["body"] = *f.body;
  if (!f.content_type.empty()) j["contentType"] = f.content_type;
  if (f.envelope != d.envelope) j["envelope"] = enum_name(kEnvelopeNames, f.envelope);
  if (f.corrupt != 0) j["corrupt"] = f.corrupt;
  if (f.extra_bytes != 0) j["extraBytes"] = f.extra_bytes;
  if (f.pad_to != 0) j["padTo"] = f.pad_to;
  if (f.delivery != d.delivery) j["delivery"] = enum_name(kDeliveryNames, f.delivery);
  if (f.content_length) j["contentLength"] = *f.content_length;
  return j;
}

// corrupt XORs 0xA5 into bytes at the centres of `corrupt` equal slices. For n=10 and corrupt=2,
// k=0 gives 10*1/4=2 and k=1 gives 10*3/4=7. Corruption runs before the length changes, so
// appended or padded zeros are never flipped. padTo is measured after extraBytes.
std::string apply_body_faults(const Fault& f, std::string body) {
  if (f.corrupt > 0 && !body.empty()) {
    const std::size_t n = body.size();
    for (std::uint64_t k = 0; k < f.corrupt; ++k) {
      const std::size_t pos = static_cast<std::size_t>((n * (2 * k + 1)) / (2 * std::uint64_t{f.corrupt}));
      body[std::min(pos, n - 1)] ^= static_cast<char>(0xA5);
    }
  }
  if (f.extra_bytes > 0) body.append(static_cast<std::size_t>(f.extra_bytes), '\0');
  if (f.extra_bytes < 0) {
    // Dropping is capped at the body size: a 3-byte body with extraBytes -10 becomes empty.
    const auto drop = std::min<std::uint64_t>(body.size(), static_cast<std::uint64_t>(-f.extra_bytes));
    body.resize(body.size() - drop);
  }
  if (f.pad_to > body.size()) body.resize(f.pad_to, '\0');
  return body;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

// The title, such as "503 Service Unavailable", appears in both the title and the h1 element.
std::string error_page(int status) {
  const std::string title = std::to_string(status) + " " + std::string(reason_phrase(status));
  return "<html>\n<head><title>" + title + "</title></head>\n<body>\n<center><h1>" + title +
         "</h1></center>\n<hr><center>dist_test_server</center>\n</body>\n</html>\n";
}

// An empty list erases the entry, which is why to_json lists only endpoints that have faults.
void FaultTable::set(Endpoint e, std::vector<Fault> faults) {
  std::lock_guard lock(mu_);
  if (faults.empty())
    faults_.erase(e);
  else
    faults_[e] = std::move(faults);
}

void FaultTable::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Faults are tried in list order, and one whose hash differs from the request's is passed over.
// The first fault that matches either uses up one skip, which answers this request normally
// without trying later faults, or is returned as a copy. The copy is made before times is counted
// down. times 0 never runs out. With times=2 the second take brings it to 0 and erases it. The
// endpoint's entry is also erased once its list is empty. Returning right after erase keeps the
// invalidated iterators unused.
std::optional<Fault> FaultTable::take(Endpoint e, std::string_view hash) {
  std::lock_guard lock(mu_);
  const auto it = faults_.find(e);
  if (it == faults_.end()) return std::nullopt;
  auto& list = it->second;
  for (auto f = list.begin(); f != list.end(); ++f) {
    if (!f->hash.empty() && f->hash != hash) continue;
    if (f->skip > 0) {
      --f->skip;
      return std::nullopt;
    }
    Fault out = *f;
    if (f->times > 0 && --f->times == 0) {
      list.erase(f);
      if (list.empty()) faults_.erase(it);
    }
    return out;
  }
  return std::nullopt;
}

// Endpoints appear in enum order, because faults_ is a std::map keyed by Endpoint.
json FaultTable::to_json() const {
  std::lock_guard lock(mu_);
  json j = json::object();
  for (const auto& [e, list] : faults_) {
    auto& arr = j[std::string(endpoint_name(e))] = json::array();
    for (const auto& f : list) arr.push_back(fault_to_json(f));
  }
  return j;
}

}  // namespace orv::test
