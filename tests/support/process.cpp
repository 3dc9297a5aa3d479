/*
 * Builds command lines for the launcher under test from environment variables and runs a program
 * to completion through ChildProcess. When wrapper words are present, they come first and also
 * change how the launcher is named: under a wrapper it gets its Windows path.
 */
#include "support/process.h"

#include <cstdlib>
#include <sstream>
#include <utility>

namespace orv::test {

std::vector<std::string> launcher_wrapper() {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("ORV_LAUNCHER_WRAPPER");
  if (wrapper == nullptr) return words;
  std::istringstream in(wrapper);
  // The text is split on whitespace only, with no quoting, so a wrapper word can never contain a
  // space.
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

Result<ProcessResult> run_process(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                                  std::chrono::milliseconds timeout, const std::filesystem::path& cwd) {
  SpawnOptions options;
  options.env = env;
  options.cwd = cwd;
  auto child = ORV_TRY(ChildProcess::spawn(argv, options));
  auto finished = child.finish(timeout);
  ProcessResult r;
  // A timed-out run reports -1, whatever status the killed child left.
  r.exit_code = finished.timed_out ? -1 : finished.status.exit_code;
  r.signal = finished.status.signal;
  r.timed_out = finished.timed_out;
  r.out = std::move(finished.out);
  r.err = std::move(finished.err);
  return r;
}

std::string launcher_binary() {
  const char* bin = std::getenv("ORV_LAUNCHER_BIN");
  return bin != nullptr ? bin : "";
}

bool launcher_is_windows() {
  // This depends only on the name in $ORV_LAUNCHER_BIN, not on any path a caller passes to
  // launcher_command or launcher_path.
  return launcher_binary().ends_with(".exe");
}

std::vector<std::string> launcher_command(const std::filesystem::path& exe) {
  std::vector<std::string> argv = launcher_wrapper();
  // Started by its Windows path, as Windows would start it: the path it then reports
  // for itself is in that form too.
  argv.push_back(argv.empty() ? exe.string() : launcher_path(exe));
  return argv;
}

std::vector<std::string> launcher_command() {
  return launcher_command(launcher_binary());
}

std::string launcher_path(const std::filesystem::path& path) {
  if (!launcher_is_windows()) return path.string();
  // For /tmp/a/../b this gives Z:/tmp/b before the loop and Z:\tmp\b after it.
  std::string out = "Z:" + std::filesystem::absolute(path).lexically_normal().string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string launcher_file_name() {
  return launcher_is_windows() ? "HalvornLauncher.exe" : "HalvornLauncher";
}

}  // namespace orv::test
