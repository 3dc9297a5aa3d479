#include "sync_state/download_shared.h"

#include <utility>

namespace orv {

void DownloadShared::set_download_error(std::string text) {
  std::lock_guard lock(download_error_mutex_);
  download_error_ = std::move(text);
}

std::optional<std::string> DownloadShared::download_error() const {
  std::lock_guard lock(download_error_mutex_);
  return download_error_;
}

}  // namespace orv
