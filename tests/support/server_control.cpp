/*
 * Turns control-channel JSON into actions on the test distribution server and returns its state.
 * control first refuses a non-object or any key outside kControlKeys, before anything is applied.
 * It then applies the boolean resets, faults, health, launcher and publish in that fixed order and
 * returns the first error; keys applied before a failing one stay applied. The launcher and
 * publish objects go through their own parsers, which check their keys with check_keys and read
 * members with read_member through ORV_READ.
 */
#include "support/server_control.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace orv::test {

namespace {

using nlohmann::json;

// Only membership is checked here (with std::find); the order of application is fixed by the code
// of control, not by this list.
constexpr std::array<std::string_view, 7> kControlKeys = {"resetCounters", "clearFaults", "clearSwarm", "faults",
                                                          "health",        "launcher",    "publish"};

// Reads an optional member of `obj` into `out` with nlohmann's conversions.
template <typename T>
Status read_member(const json& obj, const char* key, T& out) {
  const auto it = obj.find(key);
  // An absent key leaves `out` untouched, so the defaults set by the caller's struct survive.
  if (it == obj.end()) return {};
  try {
    // A type mismatch, e.g. "version": 3 read into a string, throws a json exception that becomes
    // a failure naming the key.
    out = it->template get<T>();
  } catch (const json::exception& e) {
    return fail(std::string("Control key \"") + key + "\": " + e.what());
  }
  return {};
}

// Fails on the first member whose name is not in `known`; the comparison is exact and
// case-sensitive, so "ReleaseDir" is refused.
Status check_keys(const json& obj, std::initializer_list<std::string_view> known, std::string_view what) {
  if (!obj.is_object()) return fail(std::string(what) + " must be a JSON object");
  for (const auto& [k, v] : obj.items()) {
    bool found = false;
    for (const auto& name : known) found = found || name == k;
    if (!found) return fail("Unknown key \"" + k + "\" in " + std::string(what));
  }
  return {};
}

// Every member read must succeed; the first failure is returned.
#define ORV_READ(obj, key, out)                  \
  do {                                           \
    auto st_ = read_member((obj), (key), (out)); \
    if (!st_) return fail(st_.error());          \
  } while (0)

// Parses every endpoint before writing anything, so one bad entry leaves the whole table as it
// was; each named endpoint's list replaces its old one, and endpoints not named keep theirs.
Status apply_faults(FaultTable& table, const json& faults) {
  if (!faults.is_object()) return fail("\"faults\" must be a JSON object");
  std::vector<std::pair<Endpoint, std::vector<Fault>>> parsed;
  for (const auto& [name, value] : faults.items()) {
    const auto e = endpoint_from_name(name);
    if (!e) return fail("Unknown endpoint \"" + name + "\" in \"faults\"");
    auto list = faults_from_json(value);
    if (!list) return fail("Fault for " + name, list.error());
    parsed.emplace_back(*e, std::move(*list));
  }
  for (auto& [e, list] : parsed) table.set(e, std::move(list));
  return {};
}

}  // namespace

Result<PublishRequest> publish_request_from_json(const json& j) {
  auto keys = check_keys(j,
                         {"releaseDir", "version", "channel", "exeRelPath", "publishedAt", "patchNotes",
                          "webseedMaxMbps", "includeCopy", "chunkDir"},
                         "\"publish\"");
  if (!keys) return fail(keys.error());
  PublishRequest r;
  std::string dir, chunk_dir;
  std::uint64_t published_at = 0;
  ORV_READ(j, "releaseDir", dir);
  // Checked right after its read, so a missing releaseDir fails before the other members are
  // type-checked.
  if (dir.empty()) return fail("\"publish\" needs \"releaseDir\"");
  ORV_READ(j, "version", r.options.version);
  ORV_READ(j, "channel", r.options.channel);
  ORV_READ(j, "exeRelPath", r.options.exe_rel_path);
  ORV_READ(j, "publishedAt", published_at);
  ORV_READ(j, "patchNotes", r.options.patch_notes);
  ORV_READ(j, "webseedMaxMbps", r.options.webseed_max_mbps);
  ORV_READ(j, "includeCopy", r.options.include_unsigned_copy);
  ORV_READ(j, "chunkDir", chunk_dir);
  // publishedAt goes through a local and is copied only when the key is present, so an absent key
  // leaves options.published_at at its default rather than 0.
  if (j.contains("publishedAt")) r.options.published_at = published_at;
  r.release_dir = dir;
  r.options.chunk_dir = chunk_dir;
  return r;
}

Result<LauncherSpec> launcher_spec_from_json(const json& j) {
  auto keys = check_keys(j, {"file", "version", "downloadPath", "includeCopy"}, "\"launcher\"");
  if (!keys) return fail(keys.error());
  LauncherSpec spec;
  std::string file;
  ORV_READ(j, "file", file);
  ORV_READ(j, "version", spec.version);
  ORV_READ(j, "downloadPath", spec.download_path);
  ORV_READ(j, "includeCopy", spec.include_copy);
  // Presence of "version" is tested, not its content, so "version": "" passes while an empty or
  // absent "file" fails; type errors in any member are reported before this check.
  if (file.empty() || !j.contains("version")) return fail("\"launcher\" needs \"file\" and \"version\"");
  spec.file = file;
  return spec;
}

Result<json> DistServer::control(const json& request) {
  if (!request.is_object()) return fail("A control request must be a JSON object");
  for (const auto& [k, v] : request.items()) {
    if (std::find(kControlKeys.begin(), kControlKeys.end(), k) == kControlKeys.end())
      return fail("Unknown control key \"" + k + "\"");
  }
  // The resets run before "faults", so a request with both clearFaults and faults ends with only
  // the new faults.
  if (request.value("resetCounters", false)) reset_counters();
  if (request.value("clearFaults", false)) faults_.clear();
  if (request.value("clearSwarm", false)) tracker_.clear();
  if (request.contains("faults")) {
    auto st = apply_faults(faults_, request["faults"]);
    if (!st) return fail(st.error());
  }
  if (request.contains("health")) {
    const auto& h = request["health"];
    // null goes on to merge_health unchanged; anything other than an object or null is refused
    // before merging.
    if (!h.is_null() && !h.is_object()) return fail("\"health\" must be an object or null");
    merge_health(h);
  }
  if (request.contains("launcher")) {
    std::optional<LauncherSpec> spec;
    // A null launcher leaves spec empty, and set_launcher is still called with it.
    if (!request["launcher"].is_null()) spec = ORV_TRY(launcher_spec_from_json(request["launcher"]));
    auto st = set_launcher(spec);
    if (!st) return fail(st.error());
  }
  if (request.contains("publish")) {
    const auto req = ORV_TRY(publish_request_from_json(request["publish"]));
    auto st = publish(req.release_dir, req.options);
    if (!st) return fail(st.error());
  }
  // Reached only when every present key succeeded, so the state reflects all of the request's
  // changes.
  return state();
}

}  // namespace orv::test
