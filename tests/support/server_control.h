// The control channel of the test distribution server: the JSON that POST /__control
// (and DistServer::control) accepts and the state it returns.
//
// Request: one JSON object; every key optional, applied in this order whatever the
// order in the text; an unknown key is an error and nothing is applied; a malformed
// value is an error and the keys after it are not applied:
//   "resetCounters": true         zero every request counter
//   "clearFaults": true           remove every fault
//   "clearSwarm": true            forget every peer the tracker recorded
//   "faults": {"<endpoint>": F}   replace one endpoint's faults; F is a fault object,
//                                 an array of them (first match applies), or null
//                                 (none); endpoints: health, manifest, chunks,
//                                 launcherMeta, download, announce, other; fault keys:
//                                 faults.h
//   "health": {...} | null        merge fields into the health reply (a null field
//                                 removes it); null restores the defaults
//   "launcher": {...} | null      announce a launcher file: "file" (required),
//                                 "version" (required), "downloadPath" (default
//                                 "/download/HalvornLauncher.exe"), "includeCopy"
//                                 (default true); null: no launcher
//   "publish": {...}              publish a directory: "releaseDir" (required),
//                                 "version", "channel", "exeRelPath", "publishedAt",
//                                 "patchNotes" (array of text), "webseedMaxMbps",
//                                 "includeCopy", "chunkDir"; replies when done
//
// Reply (also GET /__control): the state
//   {"port": N, "publicKeyHex": "...",
//    "counters": {"health": N, "manifest": N, "chunks": N, "launcherMeta": N,
//                 "download": N, "announce": N, "other": N},
//    "chunkRequests": {"<hash>": N, ...},
//    "chunkBytesServed": N,                       (body bytes of chunk replies 200)
//    "release": null | {"version", "files", "chunks", "totalBytes", "totalZstdBytes",
//                       "chunkHashes": [...]},
//    "launcher": null | {"version", "size", "sha256", "downloadPath"},
//    "health": {...the current health reply...},
//    "faults": {"<endpoint>": [faults still in force]},
//    "swarm": {"<release version>": ["<peerId>", ...]}}   (peers that announced)
// An error replies 400 with {"error": "<message chain>"}.
#pragma once

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "support/dist_server.h"
#include "support/publisher.h"

namespace orv::test {

// The "publish" object as options (paths checked for presence only).
// Errors: a missing releaseDir or a value of the wrong type.
struct PublishRequest {
  std::filesystem::path release_dir;
  PublishOptions options;
};
[[nodiscard]] Result<PublishRequest> publish_request_from_json(const nlohmann::json& j);

// The "launcher" object. Errors: missing file or version, wrong types.
[[nodiscard]] Result<LauncherSpec> launcher_spec_from_json(const nlohmann::json& j);

}  // namespace orv::test
