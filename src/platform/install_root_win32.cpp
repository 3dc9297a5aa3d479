// InstallRoot with Win32 calls: every path is walked from the root one component at a
// time, and a reparse point (a symbolic link, a junction, a mount point) is never
// followed: where a folder is needed it is refused (or replaced by make_dirs), and the
// last component is opened or changed with the call's own "do not follow" form. The
// root itself stays open (without share-delete), so it cannot be renamed or removed
// while the launcher works in it; so does every folder on the way: each is opened as it
// is checked (the reparse point itself, never what it leads to) and held without
// share-delete, so that no folder can be swapped for a link between the check and the
// use. A root keeps the folders it opened held between operations (a bounded number,
// each with the folders above it), so that an operation in a folder already held opens
// nothing on the way: under wine every open and close is a round trip to its one
// server process. A held folder is still checked by its name at each use (a local
// query), so that one turned into a reparse point meanwhile is refused as before; the
// root lets go of a folder before it removes or renames it itself.
#include "platform/install_root.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orv::platform {

namespace fs = std::filesystem;

namespace {

std::error_code win_error(DWORD code) {
  // Callers tell "not there" apart with the portable condition.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return {static_cast<int>(code), std::system_category()};
}
std::error_code last_error() { return win_error(::GetLastError()); }
std::error_code errc(std::errc e) { return std::make_error_code(e); }

// The long-path form of an absolute path (\\?\ also keeps trailing dots and spaces).
std::wstring win_path(const fs::path& p) {
  std::wstring s = p.native();
  for (auto& c : s)
    if (c == L'/') c = L'\\';
  if (s.rfind(LR"(\\?\)", 0) == 0) return s;
  if (s.rfind(LR"(\\)", 0) == 0) return LR"(\\?\UNC\)" + s.substr(2);
  if (s.size() >= 3 && s[1] == L':') return LR"(\\?\)" + s;
  return s;
}

SysResult<std::vector<std::wstring>> components(const fs::path& rel) {
  std::vector<std::wstring> out;
  if (rel.has_root_name() || rel.has_root_directory()) return tl::unexpected(errc(std::errc::invalid_argument));
  for (const fs::path& part : rel) {
    const std::wstring& s = part.native();
    if (s.empty()) continue;
    if (s == L"." || s == L"..") return tl::unexpected(errc(std::errc::invalid_argument));
    out.push_back(s);
  }
  if (out.empty()) return tl::unexpected(errc(std::errc::invalid_argument));
  return out;
}

constexpr DWORD kMissing = INVALID_FILE_ATTRIBUTES;

DWORD attributes_of(const std::wstring& p) { return ::GetFileAttributesW(p.c_str()); }

// The attributes of an open file or folder. Only the attributes are asked for:
// GetFileInformationByHandle also fetches the volume's serial number, which wine answers
// by asking its mount manager in another process, a round trip that cost a few
// milliseconds per folder of every path walked.
bool attributes_of_handle(HANDLE h, DWORD& out) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return false;
  out = info.FileAttributes;
  return true;
}

bool is_link(DWORD attrs) { return attrs != kMissing && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_dir(DWORD attrs) { return attrs != kMissing && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Removes a reparse point itself (never what it points to).
std::error_code remove_link(const std::wstring& p, DWORD attrs) {
  const BOOL ok = is_dir(attrs) ? ::RemoveDirectoryW(p.c_str()) : ::DeleteFileW(p.c_str());
  return ok ? std::error_code() : last_error();
}

std::atomic<bool> g_force_walk{false};

// Held while make_dirs replaces a link with a folder (see walk).
std::mutex g_link_replacement;

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The folders a root holds open at most between operations (each with the folders above
// it): the chunk cache's 256 prefix folders and a release's busiest folders. A release
// with more reopens some. (Under wine each held folder is also a descriptor of its
// server process and of this one.)
constexpr std::size_t kMaxHeldFolders = 320;

// A folder held open, and the folder above it held at least as long (none for a folder
// in the root itself, which the root holds).
struct HeldFolder {
  HeldFolder(HANDLE h, std::shared_ptr<const HeldFolder> up) : handle(h), parent(std::move(up)) {}
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder() { ::CloseHandle(handle); }
  HANDLE handle;
  std::shared_ptr<const HeldFolder> parent;
};
using HeldPtr = std::shared_ptr<const HeldFolder>;

// A name with its letters in one case, as the file system compares names.
std::wstring folded(const std::wstring& name) {
  if (name.empty()) return name;
  std::wstring out(name.size(), L'\0');
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                                out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (n <= 0) return name;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The folders one root keeps held between operations, by their path under the root
// (components joined by "\" as the caller spelt them). When kMaxHeldFolders are held, one
// (with those below it) is let go before one more is kept; an operation that still uses
// one keeps it (and the folders above it) open until it is done.
class HeldFolders {
 public:
  HeldPtr find(const std::wstring& key) {
    const Shared lock(&lock_);
    const auto it = folders_.find(key);
    return it == folders_.end() ? nullptr : it->second.folder;
  }
  // Keeps `folder` for `key`, or returns the one another thread kept first (opened and
  // checked by the same name, under the same held folders).
  HeldPtr keep(const std::wstring& key, HeldPtr folder) {
    const Exclusive lock(&lock_);
    if (const auto it = folders_.find(key); it != folders_.end()) return it->second.folder;
    if (folders_.size() >= kMaxHeldFolders) forget_below(std::wstring(folders_.begin()->second.folded));
    folders_.emplace(key, Entry{folded(key), folder});
    return folder;
  }
  // Lets go of the folder `key` and of every folder below it, whatever the case of their
  // names: the root is about to remove or rename it, which its own handle would refuse.
  void forget(const std::wstring& key) {
    const std::wstring k = folded(key);
    const Exclusive lock(&lock_);
    forget_below(k);
  }

 private:
  struct Entry {
    std::wstring folded;
    HeldPtr folder;
  };
  // Erases the folder whose folded key is `k` and those below it (held exclusively).
  void forget_below(const std::wstring& k) {
    std::erase_if(folders_, [&](const auto& entry) {
      const std::wstring& f = entry.second.folded;
      return f.compare(0, k.size(), k) == 0 && (f.size() == k.size() || (f.size() > k.size() && f[k.size()] == L'\\'));
    });
  }

  // A slim reader/writer lock: lookups, by every store and builder thread at every
  // operation, do not wait for each other, and a contended wait stays in the process
  // (this toolchain's std::mutex may wait on a kernel object, a wine-server round trip).
  struct Shared {
    explicit Shared(SRWLOCK* l) : lock(l) { ::AcquireSRWLockShared(lock); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() { ::ReleaseSRWLockShared(lock); }
    SRWLOCK* lock;
  };
  struct Exclusive {
    explicit Exclusive(SRWLOCK* l) : lock(l) { ::AcquireSRWLockExclusive(lock); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    ~Exclusive() { ::ReleaseSRWLockExclusive(lock); }
    SRWLOCK* lock;
  };

  SRWLOCK lock_ = SRWLOCK_INIT;
  std::unordered_map<std::wstring, Entry> folders_;
};

HeldFolders& held_folders(const std::shared_ptr<void>& folders) { return *static_cast<HeldFolders*>(folders.get()); }

// The key of `rel`'s folder among the held ones.
std::wstring folder_key(const std::vector<std::wstring>& parts, std::size_t count) {
  std::wstring key;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) key += L'\\';
    key += parts[i];
  }
  return key;
}

// Lets go of the held folder `rel` and those below it (see HeldFolders::forget).
void forget_folder(HeldFolders& folders, const fs::path& rel) {
  if (auto parts = components(rel)) folders.forget(folder_key(*parts, parts->size()));
}

}  // namespace

void close_handle(NativeHandle handle) noexcept {
  if (handle != kInvalidHandle) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

void force_component_walk(bool on) noexcept { g_force_walk = on; }

SysResult<InstallRoot> InstallRoot::open(const fs::path& dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return tl::unexpected(ec);
  const std::wstring p = win_path(absolute);
  HANDLE h = ::CreateFileW(p.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
  DWORD attrs = 0;
  if (!attributes_of_handle(h, attrs) || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(h);
    return tl::unexpected(errc(std::errc::not_a_directory));
  }
  // No volume is recorded: the walk refuses every reparse point on the way, mount
  // points included, rather than comparing volumes (and a root is opened for every
  // chunk stored, where asking for the volume's serial number costs a round trip under
  // wine).
  SysResult<InstallRoot> root(InstallRoot(absolute, reinterpret_cast<NativeHandle>(h), 0));
  root->folders_ = std::make_shared<HeldFolders>();
  return root;
}


namespace {

// A walked path: the full path and the folders on the way, held open while it is used.
struct Walked {
  std::wstring path_;
  std::vector<HeldPtr> held_;
};

// Opens the folder `p` itself (a reparse point is opened, not followed) without
// share-delete, so that it can be neither renamed nor removed while the handle is open.
// Errors: not there; ELOOP for a reparse point; ENOTDIR for anything but a folder.
SysResult<HANDLE> hold_folder(const std::wstring& p) {
  HANDLE h = ::CreateFileW(p.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
  // Held without share-delete, the entry opened can be neither renamed nor removed, and
  // the folders above it are held alike: what `p` names now is what was opened. So its
  // attributes are read by the name, which wine answers in the process itself, where a
  // query through the handle first fetches the handle's file from the wine server (a
  // round trip for every folder of every path walked).
  const DWORD attrs = attributes_of(p);
  std::error_code refused;
  if (attrs == kMissing) {
    refused = last_error();
  } else if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    refused = errc(std::errc::too_many_symbolic_link_levels);
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    refused = errc(std::errc::not_a_directory);
  }
  if (refused) {
    ::CloseHandle(h);
    return tl::unexpected(refused);
  }
  return h;
}

// How far a walk checks and holds folders: to the last component's folder, to the last
// component itself (a folder to list), or making every folder missing on the way, the
// last component included.
enum class Reach { Parent, Folder, Make };

// The full path of `rel` under `root` after checking every folder on the way: a
// reparse point is refused, or replaced by a new folder when making them. The folders
// stay held until the result is dropped, and those newly opened stay held by `folders`
// for the next operations.
SysResult<Walked> walk(const fs::path& root, HeldFolders& folders, const fs::path& rel, Reach reach) {
  auto parts = components(rel);
  if (!parts) return tl::unexpected(parts.error());
  const bool make = reach == Reach::Make;
  Walked out;
  std::wstring& at = out.path_;
  at = win_path(root);
  const std::size_t count = reach == Reach::Parent ? parts->size() - 1 : parts->size();
  for (std::size_t i = 0; i < parts->size(); ++i) {
    at += L"\\" + (*parts)[i];
    if (i >= count) break;
    const std::wstring key = folder_key(*parts, i + 1);
    DWORD attrs = attributes_of(at);
    const std::error_code missing = attrs == kMissing ? last_error() : std::error_code();
    if (HeldPtr kept = folders.find(key)) {
      // Held, its name cannot lead elsewhere; but a folder can become a reparse point.
      if (is_dir(attrs) && !is_link(attrs)) {
        out.held_.push_back(std::move(kept));
        continue;
      }
      folders.forget(key);
    }
    if (is_link(attrs)) {
      if (!make) return tl::unexpected(errc(std::errc::too_many_symbolic_link_levels));
      // Several threads may make the same folder at once, and removing a folder link
      // would remove a real folder another one made in its place meanwhile: the link
      // is replaced under a lock, and looked at again there.
      const std::lock_guard lock(g_link_replacement);
      attrs = attributes_of(at);
      if (is_link(attrs)) {
        if (auto ec = remove_link(at, attrs)) return tl::unexpected(ec);
        if (!::CreateDirectoryW(at.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
          return tl::unexpected(last_error());
        }
        attrs = FILE_ATTRIBUTE_DIRECTORY;
      }
    }
    if (attrs == kMissing) {
      if (!make) return tl::unexpected(missing);
      if (!::CreateDirectoryW(at.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return tl::unexpected(last_error());
      }
    }
    // What was checked above may have changed since: the held handle is the check.
    auto held = hold_folder(at);
    if (!held) {
      // make_dirs replaces links it finds; one that appeared after that is refused.
      if (make && held.error() == std::errc::too_many_symbolic_link_levels) {
        return tl::unexpected(errc(std::errc::not_a_directory));
      }
      return tl::unexpected(held.error());
    }
    HeldPtr parent = out.held_.empty() ? nullptr : out.held_.back();
    out.held_.push_back(folders.keep(key, std::make_shared<const HeldFolder>(*held, std::move(parent))));
  }
  return out;
}

}  // namespace

SysResult<NativeHandle> InstallRoot::open_read(const fs::path& rel) const {
  auto full = walk(path_, held_folders(folders_), rel, Reach::Parent);
  if (!full) return tl::unexpected(full.error());
  HANDLE h = ::CreateFileW(full->path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
  DWORD attrs = 0;
  std::error_code refused;
  if (!attributes_of_handle(h, attrs)) {
    refused = last_error();
  } else if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    refused = errc(std::errc::too_many_symbolic_link_levels);
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    refused = errc(std::errc::is_a_directory);
  } else if (::GetFileType(h) != FILE_TYPE_DISK) {
    refused = errc(std::errc::invalid_argument);
  }
  if (refused) {
    ::CloseHandle(h);
    return tl::unexpected(refused);
  }
  return reinterpret_cast<NativeHandle>(h);
}

SysResult<NativeHandle> InstallRoot::create_fresh(const fs::path& rel) const {
  auto full = walk(path_, held_folders(folders_), rel, Reach::Parent);
  if (!full) return tl::unexpected(full.error());
  const DWORD attrs = attributes_of(full->path_);
  if (attrs != kMissing) {
    if (is_dir(attrs) && !is_link(attrs)) return tl::unexpected(errc(std::errc::is_a_directory));
    if (is_link(attrs)) {
      if (auto ec = remove_link(full->path_, attrs)) return tl::unexpected(ec);
    } else {
      if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) ::SetFileAttributesW(full->path_.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
      if (!::DeleteFileW(full->path_.c_str())) return tl::unexpected(last_error());
    }
  }
  HANDLE h = ::CreateFileW(full->path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
  return reinterpret_cast<NativeHandle>(h);
}

std::error_code InstallRoot::make_dirs(const fs::path& rel) const {
  auto full = walk(path_, held_folders(folders_), rel, Reach::Make);
  return full ? std::error_code() : full.error();
}

std::error_code InstallRoot::rename(const fs::path& from, const fs::path& to) const {
  auto a = walk(path_, held_folders(folders_), from, Reach::Parent);
  if (!a) return a.error();
  auto b = walk(path_, held_folders(folders_), to, Reach::Parent);
  if (!b) return b.error();
  if (is_dir(attributes_of(b->path_)) && !is_link(attributes_of(b->path_))) return errc(std::errc::is_a_directory);
  // A folder renamed by the root is no longer held under its old name (nor could it be
  // renamed while held).
  forget_folder(held_folders(folders_), from);
  if (!::MoveFileExW(a->path_.c_str(), b->path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

std::error_code InstallRoot::remove(const fs::path& rel) const {
  auto full = walk(path_, held_folders(folders_), rel, Reach::Parent);
  if (!full) return full.error();
  const DWORD attrs = attributes_of(full->path_);
  if (attrs == kMissing) return last_error();
  if (is_link(attrs)) return remove_link(full->path_, attrs);
  if (is_dir(attrs)) return errc(std::errc::is_a_directory);
  // Windows will not delete a read-only file; the attribute is part of what is removed.
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) ::SetFileAttributesW(full->path_.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (!::DeleteFileW(full->path_.c_str())) return last_error();
  return {};
}

SysResult<EntryInfo> InstallRoot::stat(const fs::path& rel) const {
  auto full = walk(path_, held_folders(folders_), rel, Reach::Parent);
  if (!full) return tl::unexpected(full.error());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(full->path_.c_str(), GetFileExInfoStandard, &data)) return tl::unexpected(last_error());
  EntryInfo info;
  const DWORD attrs = data.dwFileAttributes;
  info.kind = is_link(attrs) ? EntryKind::Link : is_dir(attrs) ? EntryKind::Directory : EntryKind::Regular;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.readonly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  return info;
}

namespace {

// Why the folder `rel` ("" for the root) cannot be listed: a link in its place is
// refused as a whole, as on other systems; none when it is a real folder.
std::error_code folder_error(const InstallRoot& root, const fs::path& rel) {
  if (rel.empty()) return {};
  auto folder = root.stat(rel);
  if (!folder) return folder.error();
  if (folder->kind == EntryKind::Link) return errc(std::errc::too_many_symbolic_link_levels);
  if (folder->kind != EntryKind::Directory) return errc(std::errc::not_a_directory);
  return {};
}

}  // namespace

SysResult<std::vector<std::optional<FileStamp>>> InstallRoot::stamps_in(const fs::path& rel,
                                                                       std::span<const fs::path> names) const {
  // The file number comes from an open handle only: each file is opened as open_read
  // opens it. A folder that is a link is refused as a whole, as on other systems.
  if (const std::error_code ec = folder_error(*this, rel)) return tl::unexpected(ec);
  std::vector<std::optional<FileStamp>> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::distance(names[i].begin(), names[i].end()) != 1) continue;
    auto handle = open_read(rel / names[i]);
    if (!handle) continue;
    FileStamp stamp;
    if (!file_stamp(*handle, stamp)) out[i] = stamp;
    close_handle(*handle);
  }
  return out;
}

std::error_code InstallRoot::set_readonly(const fs::path& rel, bool readonly) const {
  auto full = walk(path_, held_folders(folders_), rel, Reach::Parent);
  if (!full) return full.error();
  const DWORD attrs = attributes_of(full->path_);
  if (attrs == kMissing) return last_error();
  if (is_link(attrs)) return errc(std::errc::too_many_symbolic_link_levels);
  if (is_dir(attrs)) return errc(std::errc::is_a_directory);
  const DWORD wanted = readonly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (wanted != attrs && !::SetFileAttributesW(full->path_.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted)) {
    return last_error();
  }
  return {};
}

SysResult<std::vector<DirEntry>> InstallRoot::list_dir(const fs::path& rel, bool /*sizes: always there*/) const {
  std::wstring dir = win_path(path_);
  Walked full;  // holds the folders on the way, and the listed one, while the listing runs
  if (!rel.empty()) {
    auto walked = walk(path_, held_folders(folders_), rel, Reach::Folder);
    if (!walked) return tl::unexpected(walked.error());
    full = std::move(*walked);
    dir = full.path_;
  }
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
  std::vector<DirEntry> out;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD attrs = found.dwFileAttributes;
    const EntryKind kind = is_link(attrs) ? EntryKind::Link : is_dir(attrs) ? EntryKind::Directory : EntryKind::Regular;
    const std::uint64_t size =
        kind == EntryKind::Regular
            ? (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow
            : 0;
    out.push_back(DirEntry{narrow(name), kind, size});
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  return out;
}

SysResult<std::vector<std::optional<EntryKind>>> InstallRoot::kinds_in(const fs::path& rel,
                                                                      std::span<const fs::path> names) const {
  if (const std::error_code ec = folder_error(*this, rel)) return tl::unexpected(ec);
  std::vector<std::optional<EntryKind>> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::distance(names[i].begin(), names[i].end()) != 1) continue;
    if (auto info = stat(rel / names[i])) out[i] = info->kind;
  }
  return out;
}

std::error_code InstallRoot::check_removable(const fs::path& rel) const {
  // Whether an access list allows the removal is only known by trying it; a read-only
  // file is made writable by remove.
  auto full = walk(path_, held_folders(folders_), rel, Reach::Parent);
  return full ? std::error_code() : full.error();
}

std::optional<fs::path> InstallRoot::mount_point_in(const fs::path&) const {
  // A reparse point on the way is refused as a link here, never as a mount point.
  return std::nullopt;
}

std::chrono::nanoseconds InstallRoot::time_step() const {
  // Not every Windows file system updates a file's last-write time at each write (some
  // only when the handle closes), so nothing shorter is relied on.
  return std::chrono::seconds(3);
}

std::error_code InstallRoot::remove_folder(const fs::path& rel) const {
  auto full = walk(path_, held_folders(folders_), rel, Reach::Parent);
  if (!full) return full.error();
  const DWORD attrs = attributes_of(full->path_);
  if (attrs == kMissing) return last_error();
  // RemoveDirectoryW would remove a junction or folder link itself: not a folder here.
  if (is_link(attrs) || !is_dir(attrs)) return errc(std::errc::not_a_directory);
  // Held by the root, it could not be removed; once removed, it must never be used again.
  forget_folder(held_folders(folders_), rel);
  if (!::RemoveDirectoryW(full->path_.c_str())) return last_error();
  return {};
}

}  // namespace orv::platform
