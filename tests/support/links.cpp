/*
 * Plants links for tests and tells whether a path is a link, with one build for Windows and one
 * for POSIX. On Windows, plant_link first asks for a symbolic link and accepts it only when the
 * path then carries a reparse point. For a folder it can fall back to a mount-point junction built
 * by hand. On POSIX both calls use the std::filesystem overloads that take an error code, so
 * nothing throws and a failure comes back as a reason text.
 */
#include "support/links.h"

#include <cstring>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#endif

namespace orv::test {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

// A failed attribute read counts as no reparse point, so a missing path is never reported as a
// link.
bool has_reparse_point(const fs::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction (a mount-point reparse point) on the empty folder `link`, leading to the
// absolute folder `target`. Returns the error of the system, or 0.
DWORD make_junction(const fs::path& target, const fs::path& link) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return GetLastError();
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    RemoveDirectoryW(link.c_str());
    return e;
  }
  const std::wstring substitute = L"\\??\\" + target.lexically_normal().make_preferred().native();
  const auto name_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  // Tag, data length, reserved; then substitute offset/length, print offset/length and
  // the two names, each ending in a null character.
  constexpr std::size_t kHeader = 8;
  constexpr std::size_t kNames = 8;
  // For that example the buffer is 8 + 8 + 16 + 4 = 36 bytes and the data length is 28. The empty
  // print name starts at byte 18 of the name area, right after the substitute name's null.
  std::vector<unsigned char> buffer(kHeader + kNames + name_bytes + 2 * sizeof(wchar_t), 0);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const auto data_length = static_cast<WORD>(buffer.size() - kHeader);
  const WORD fields[4] = {0, name_bytes, static_cast<WORD>(name_bytes + sizeof(wchar_t)), 0};
  std::memcpy(buffer.data(), &tag, sizeof tag);
  std::memcpy(buffer.data() + 4, &data_length, sizeof data_length);
  std::memcpy(buffer.data() + kHeader, fields, sizeof fields);
  std::memcpy(buffer.data() + kHeader + kNames, substitute.data(), name_bytes);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  nullptr, 0, &returned, nullptr);
  const DWORD e = ok ? 0 : GetLastError();
  CloseHandle(h);
  // When the ioctl fails, the folder made above is removed again, so the link path is left absent
  // as it was.
  if (e != 0) RemoveDirectoryW(link.c_str());
  return e;
}

}  // namespace

std::string plant_link(const fs::path& target, const fs::path& link, bool directory) {
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  const fs::path native_target = fs::path(target).make_preferred();
  // A symbolic link counts only when it is there: some systems (wine) report success
  // without making one.
  std::string why;
  if (CreateSymbolicLinkW(link.c_str(), native_target.c_str(), flags)) {
    if (has_reparse_point(link)) return "";
    why = "CreateSymbolicLinkW reported success but made no link";
  } else {
    why = "CreateSymbolicLinkW failed: " + std::system_category().message(static_cast<int>(GetLastError()));
  }
  if (directory) {
    // A junction stores an absolute path, so a relative target is joined to the link's folder,
    // which is where a symbolic link would resolve it.
    const fs::path absolute_target = target.is_absolute() ? target : link.parent_path() / target;
    const DWORD e = make_junction(absolute_target, link);
    if (e == 0 && has_reparse_point(link)) return "";
    why += "; no junction either: " + std::system_category().message(static_cast<int>(e));
  }
  return "this system cannot make reparse points (" + why + ")";
}

bool is_link(const fs::path& path) {
  return has_reparse_point(path);
}

#else

std::string plant_link(const fs::path& target, const fs::path& link, bool directory) {
  std::error_code ec;
  if (directory)
    fs::create_directory_symlink(target, link, ec);
  else
    fs::create_symlink(target, link, ec);
  return ec ? "cannot make a symbolic link: " + ec.message() : "";
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow the link, and on an error it yields a status that is not a
  // symlink, so the answer is then false.
  return fs::is_symlink(fs::symlink_status(path, ec));
}

#endif

}  // namespace orv::test
