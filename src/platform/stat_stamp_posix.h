// The stamp (identity, length, times) of a file as a POSIX stat call describes it;
// shared by the platform layer's stamp of an open file and the install root's stamps
// taken by name. POSIX builds only.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/platform.h"

namespace orv::platform {

[[nodiscard]] inline FileStamp stamp_of_stat(const struct stat& st) {
  const auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.file_id = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified_ns = ns(st.st_mtim);
  stamp.changed_ns = ns(st.st_ctim);
  return stamp;
}

}  // namespace orv::platform
