/*
 * Gives each test a newly created, uniquely named directory under the system temporary root and
 * deletes it recursively when the owner goes away. If ORV_KEEP_TEMP is exactly "1", the directory
 * is reported on standard error instead. Moves hand the path over and leave the source empty, so
 * only one object ever removes a given directory.
 */
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace orv::test {

namespace {

std::filesystem::path temp_root() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

bool keep_temp() {
  const char* env = std::getenv("ORV_KEEP_TEMP");
  return env != nullptr && std::string_view(env) == "1";
}

}  // namespace

TempDir::TempDir() : TempDir("orv-test") {}

TempDir::TempDir(std::string_view prefix) {
  // A fresh directory under a random name; creating it is the claim, so two tests can
  // never share one.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device entropy;
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + "-";
    // sizeof counts the terminating null, so the minus one limits picks to the 36 real characters.
    for (int i = 0; i < 10; ++i) name += kLetters[entropy() % (sizeof kLetters - 1)];
    const auto candidate = temp_root() / name;
    // create_directory returns false without an error when the name already exists, which leads to
    // another try. A real error stops the loop.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
    if (ec) break;
  }
  std::fprintf(stderr, "TempDir: cannot create a directory under %s: %s\n", temp_root().string().c_str(),
               ec ? ec.message().c_str() : "every name taken");
  std::abort();
}

TempDir::~TempDir() {
  remove();
}

// std::exchange leaves the source with an empty path, so its destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::remove() {
  // An empty path means the object was moved from or already removed.
  if (path_.empty()) return;
  if (keep_temp()) {
    std::fprintf(stderr, "TempDir: kept %s\n", path_.string().c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Clearing the path makes a second remove(), such as a destructor call after a move-assignment,
  // do nothing.
  path_.clear();
}

}  // namespace orv::test
