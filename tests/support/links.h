// Planting links in a test directory, as a hostile install directory would hold them:
// POSIX symbolic links, or on Windows reparse points (a symbolic link, or for a folder a
// junction where the system makes no symbolic link for an unprivileged user).
#pragma once

#include <filesystem>
#include <string>

namespace orv::test {

// Makes `link` lead to `target` (a relative target is taken from the link's folder, as
// the system follows it). Returns "" when the link is there, otherwise why this system
// could not make one: a test then skips the case with that reason.
[[nodiscard]] std::string plant_link(const std::filesystem::path& target, const std::filesystem::path& link,
                                     bool directory);

// Whether `path` itself is a link (a reparse point on Windows), without following it.
[[nodiscard]] bool is_link(const std::filesystem::path& path);

}  // namespace orv::test
