// The parts of InstallRoot that do not depend on the operating system.
#include "platform/install_root.h"

#include <string>
#include <utility>

namespace orv::platform {

namespace {

// Gives RootErrc values their name and message inside std::error_code.
class RootCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "install root"; }
  [[nodiscard]] std::string message(int value) const override {
    // A value outside the enum falls through to the generic message below.
    switch (static_cast<RootErrc>(value)) {
      case RootErrc::mount_point:
        return "an entry on the way is a mount point (another file system, or bound in from elsewhere); nothing "
               "is written across it";
    }
    return "unknown install root error";
  }
};

}  // namespace

const std::error_category& root_category() noexcept {
  // A single function-local static, built once. All codes made by make_error_code share it, so
  // comparing categories works.
  static const RootCategory category;
  return category;
}

std::error_code make_error_code(RootErrc e) noexcept { return {static_cast<int>(e), root_category()}; }

InstallRoot::InstallRoot(InstallRoot&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), mount_(other.mount_), folders_(std::move(other.folders_)) {
  // Leaves the source with no handle, so its destructor's close_handle has nothing to close.
  other.handle_ = kInvalidHandle;
}

InstallRoot& InstallRoot::operator=(InstallRoot&& other) noexcept {
  if (this != &other) {
    // Closes the handle this root held before taking the other's, so it does not leak. The
    // self-move check above keeps it from closing the handle it would keep.
    close_handle(handle_);
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    mount_ = other.mount_;
    folders_ = std::move(other.folders_);
    other.handle_ = kInvalidHandle;
  }
  return *this;
}

InstallRoot::~InstallRoot() { close_handle(handle_); }

}  // namespace orv::platform
