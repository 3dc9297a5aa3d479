// Build-wide constants of the launcher.
#pragma once

namespace orv {

// The launcher's own version (command line, self-update, window, reports).
inline constexpr const char* kLauncherVersion = "2.2.12";
// The official distribution server: HTTPS API, tracker and UDP relay.
inline constexpr const char* kOfficialServerHost = "dist.halvorn.example";
inline constexpr const char* kOfficialServerUrl = "https://dist.halvorn.example";
inline constexpr const char* kOfficialUdpRelayAddr = "dist.halvorn.example:17779";

}  // namespace orv
