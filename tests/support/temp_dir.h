// A fresh temporary directory that is removed with everything in it when the object
// goes away.
//
// Created under $TMPDIR (or /tmp) with a unique name. Setting the environment variable
// ORV_KEEP_TEMP=1 keeps the directories for inspection after a failed test. Movable,
// not copyable; one owner. Not meant to be shared between threads while it is moved.
#pragma once

#include <filesystem>
#include <string_view>

namespace orv::test {

class TempDir {
 public:
  // Creates the directory; a test environment that cannot create one is broken, so a
  // failure prints the reason and aborts the process.
  TempDir();
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // path() joined with a relative path.
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  void remove();
  std::filesystem::path path_;
};

}  // namespace orv::test
