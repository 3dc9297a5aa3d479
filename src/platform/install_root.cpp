// The parts of InstallRoot that do not depend on the operating system.
#include "platform/install_root.h"

#include <utility>

namespace orv::platform {

InstallRoot::InstallRoot(InstallRoot&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), device_(other.device_) {
  other.handle_ = kInvalidHandle;
}

InstallRoot& InstallRoot::operator=(InstallRoot&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    device_ = other.device_;
    other.handle_ = kInvalidHandle;
  }
  return *this;
}

InstallRoot::~InstallRoot() { close_handle(handle_); }

}  // namespace orv::platform
