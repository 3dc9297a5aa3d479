#include "platform/platform.h"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <iostream>

namespace orv::platform {

namespace fs = std::filesystem;

namespace {

// ERROR_DIRECTORY_NOT_SUPPORTED, which not every SDK's headers name.
constexpr DWORD kDirectoryNotSupported = 336;

std::error_code win_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
std::error_code last_error() { return win_error(::GetLastError()); }

HANDLE as_handle(NativeFile f) { return reinterpret_cast<HANDLE>(f); }

// UTF-16 to UTF-8; `valid` is false when the text held an unpaired surrogate, which is
// then replaced by U+FFFD.
std::string narrow(std::wstring_view wide, bool* valid = nullptr) {
  if (valid != nullptr) *valid = true;
  if (wide.empty()) return {};
  const int n = static_cast<int>(wide.size());
  int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), n, nullptr, 0, nullptr, nullptr);
  DWORD flags = WC_ERR_INVALID_CHARS;
  if (size == 0) {
    if (valid != nullptr) *valid = false;
    flags = 0;
    size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), n, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = static_cast<int>(text.size());
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), n, out.data(), size);
  return out;
}

// A path the Win32 calls take whatever its length: an absolute path past the classic
// 260-character limit gets the \\?\ prefix (which also turns off the renaming of
// trailing dots and spaces, so the name is taken as written).
std::wstring win_path(const fs::path& path) {
  std::wstring p = path.native();
  std::replace(p.begin(), p.end(), L'/', L'\\');
  if (p.size() < MAX_PATH - 12 || p.rfind(LR"(\\?\)", 0) == 0) return p;
  if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\') return LR"(\\?\)" + p;
  if (p.rfind(LR"(\\)", 0) == 0) return LR"(\\?\UNC\)" + p.substr(2);
  return p;
}

bool handle_usable(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Opens `path` without following a reparse point as its last component; a reparse point
// there is closed again and refused.
std::error_code open_no_reparse(const fs::path& path, DWORD access, DWORD disposition, NativeFile& out) {
  const std::wstring p = win_path(path);
  HANDLE h = ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  // Only the attributes: GetFileInformationByHandle also asks for the volume's serial
  // number, which wine fetches from its mount manager in another process.
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    const auto ec = last_error();
    ::CloseHandle(h);
    return ec;
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    return win_error(ERROR_CANT_RESOLVE_FILENAME);
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(h);
    return win_error(kDirectoryNotSupported);
  }
  out = reinterpret_cast<NativeFile>(h);
  return {};
}

}  // namespace

std::string fold_name_case(std::string_view name) {
  // Upper case letter for letter in the invariant locale: what NTFS's case table does
  // (no letter becomes two, as "ß" would in a language's rules).
  const std::wstring wide = widen(name);
  if (wide.empty()) return {};
  std::wstring out(wide.size(), L'\0');
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                                out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (n <= 0) {
    // Not expected for any text; ASCII letters still fold.
    std::string ascii(name);
    for (char& c : ascii) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return ascii;
  }
  out.resize(static_cast<std::size_t>(n));
  return narrow(out);
}

Result<fs::path> current_exe_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(last_error().message());
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return fail("the executable's path is longer than " + std::to_string(buffer.size()) + " characters");
}

std::FILE* open_c_file(const fs::path& path, const char* mode) {
  const std::wstring wide_mode(mode, mode + std::strlen(mode));
  return ::_wfopen(win_path(path).c_str(), wide_mode.c_str());
}

std::string path_utf8(const fs::path& path) { return narrow(path.native()); }

fs::path path_from_utf8(std::string_view text) { return fs::path(widen(text)); }

bool stdout_usable() { return handle_usable(STD_OUTPUT_HANDLE); }

void attach_parent_console() {
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // Reopen only the streams the parent did not already redirect.
  if (!handle_usable(STD_OUTPUT_HANDLE) || _fileno(stdout) < 0) (void)std::freopen("CONOUT$", "w", stdout);
  if (!handle_usable(STD_ERROR_HANDLE) || _fileno(stderr) < 0) (void)std::freopen("CONOUT$", "w", stderr);
  std::ios::sync_with_stdio(true);
  std::cout.clear();
  std::cerr.clear();
}

std::error_code set_readonly(const fs::path& path, bool readonly) {
  const std::wstring p = win_path(path);
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
  const DWORD wanted = readonly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (wanted == attrs) return {};
  if (!::SetFileAttributesW(p.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted)) return last_error();
  return {};
}

bool is_readonly(const fs::path& path) {
  const DWORD attrs = ::GetFileAttributesW(win_path(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
}

std::error_code delete_file(const fs::path& path) {
  if (::DeleteFileW(win_path(path).c_str())) return {};
  const DWORD code = ::GetLastError();
  // Callers tell "already gone" apart with the portable condition.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return win_error(code);
}

std::error_code rename_replace(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(win_path(from).c_str(), win_path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return last_error();
}

std::error_code sync_file(const fs::path& path) {
  NativeFile f = kNoFile;
  if (auto ec = open_no_reparse(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, f)) return ec;
  auto ec = sync_fd(f);
  (void)file_close(f);
  return ec;
}

std::error_code open_file_read(const fs::path& path, NativeFile& out) {
  return open_no_reparse(path, GENERIC_READ, OPEN_EXISTING, out);
}

std::error_code open_file_write(const fs::path& path, NativeFile& out) {
  // OPEN_ALWAYS, then truncate: CREATE_ALWAYS would truncate a reparse point before it
  // could be refused.
  NativeFile f = kNoFile;
  if (auto ec = open_no_reparse(path, GENERIC_WRITE, OPEN_ALWAYS, f)) return ec;
  if (!::SetEndOfFile(as_handle(f))) {
    const auto ec = last_error();
    (void)file_close(f);
    return ec;
  }
  out = f;
  return {};
}

std::error_code file_length(NativeFile file, std::uint64_t& out) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(as_handle(file), &size)) return last_error();
  out = static_cast<std::uint64_t>(size.QuadPart);
  return {};
}

std::error_code file_stamp(NativeFile file, FileStamp& out) {
  // Three local queries rather than GetFileInformationByHandle (or the FileIdInfo class):
  // those also fetch the volume's serial number, which wine answers by asking its mount
  // manager in another process, a round trip of milliseconds for every file checked.
  // The volume is left out (device 0): the stamps compared are of one path, and the
  // install root refuses every reparse point on the way, so the path cannot move to
  // another volume between two stamps.
  HANDLE h = as_handle(file);
  IO_STATUS_BLOCK io{};
  FILE_INTERNAL_INFORMATION internal{};
  const NTSTATUS status = ::NtQueryInformationFile(h, &io, &internal, sizeof internal, FileInternalInformation);
  if (status < 0) return win_error(::RtlNtStatusToDosError(status));
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return last_error();
  }
  out.device = 0;
  out.file_id = static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
  out.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  // 100-nanosecond ticks since 1601, as nanoseconds since 1970.
  constexpr std::int64_t kTicksTo1970 = 116444736000000000;
  out.modified_ns = (basic.LastWriteTime.QuadPart - kTicksTo1970) * 100;
  out.changed_ns = 0;
  return {};
}

namespace {
// ReadFile and WriteFile take 32-bit counts.
DWORD chunk_of(std::size_t n) { return static_cast<DWORD>(std::min<std::size_t>(n, 1U << 30)); }
}  // namespace

std::error_code file_read(NativeFile file, std::span<std::uint8_t> buffer, std::size_t& got) {
  DWORD n = 0;
  if (!::ReadFile(as_handle(file), buffer.data(), chunk_of(buffer.size()), &n, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) {
      got = 0;
      return {};
    }
    return last_error();
  }
  got = n;
  return {};
}

std::error_code file_read_at(NativeFile file, std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t& got) {
  // A positioned ReadFile on a synchronous handle also moves the file pointer; put it
  // back so that this stays a read "at" an offset, as on POSIX.
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(as_handle(file), zero, &position, FILE_CURRENT)) return last_error();
  struct Restore {
    HANDLE h;
    LARGE_INTEGER at;
    ~Restore() { ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN); }
  } restore{as_handle(file), position};
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!::ReadFile(as_handle(file), buffer.data(), chunk_of(buffer.size()), &n, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) {
      got = 0;
      return {};
    }
    return last_error();
  }
  got = n;
  return {};
}

std::error_code file_write(NativeFile file, std::span<const std::uint8_t> data, std::size_t& put) {
  DWORD n = 0;
  if (!::WriteFile(as_handle(file), data.data(), chunk_of(data.size()), &n, nullptr)) return last_error();
  put = n;
  return {};
}

std::error_code file_write_at(NativeFile file, std::uint64_t offset, std::span<const std::uint8_t> data,
                              std::size_t& put) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!::WriteFile(as_handle(file), data.data(), chunk_of(data.size()), &n, &at)) return last_error();
  put = n;
  return {};
}

// Windows writes cached data back on its own schedule; FlushFileBuffers does it all.
void start_writeback(NativeFile, std::uint64_t, std::uint64_t) noexcept {}

// The cache manager reads ahead on its own; there is no request for a range.
void start_reading(NativeFile, std::uint64_t, std::uint64_t) noexcept {}

std::error_code sync_fd(NativeFile file) {
  if (::FlushFileBuffers(as_handle(file))) return {};
  return last_error();
}

std::error_code file_close(NativeFile file) {
  if (::CloseHandle(as_handle(file))) return {};
  return last_error();
}

namespace {
// The local address of a socket: a later socket that reuses the handle value has
// another (ephemeral port or address), so it tells the connection apart.
std::string local_name(SOCKET s) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return std::string(reinterpret_cast<const char*>(&addr), static_cast<std::size_t>(len));
}
}  // namespace

std::error_code duplicate_socket(NativeSocket socket, SocketCopy& out) {
  const auto s = static_cast<SOCKET>(socket);
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(s, ::GetCurrentProcessId(), &info) != 0) return win_error(::WSAGetLastError());
  const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (copy == INVALID_SOCKET) return win_error(::WSAGetLastError());
  out.handle = static_cast<NativeSocket>(copy);
  out.family = info.iAddressFamily;
  out.protocol = info.iProtocol;
  out.identity = local_name(s);
  return {};
}

std::string socket_identity(NativeSocket socket) { return local_name(static_cast<SOCKET>(socket)); }

void close_socket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

bool parse_ipv4(const std::string& text, std::array<std::uint8_t, 4>& out) {
  return ::inet_pton(AF_INET, text.c_str(), out.data()) == 1;
}

bool parse_ipv6(const std::string& text, std::array<std::uint8_t, 16>& out) {
  // Windows takes "fe80::1%2" as an address with its zone; the launcher does not.
  if (text.find('%') != std::string::npos) return false;
  return ::inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

namespace {

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// The child's environment block: ours, less what is removed or replaced (names compare
// without case, as Windows does), plus what is set; sorted as Windows expects.
std::wstring environment_block(const SpawnOptions& options) {
  std::vector<std::wstring> drop;
  for (const auto& name : options.env_remove) drop.push_back(upper(widen(name)));
  for (const auto& [name, value] : options.env_set) drop.push_back(upper(widen(name)));
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring entry(e);
      // Entries such as "=C:=C:\dir" start with '=': their name runs to the second one.
      const std::size_t eq = entry.find(L'=', 1);
      const std::wstring name = upper(entry.substr(0, eq));
      if (std::find(drop.begin(), drop.end(), name) == drop.end()) entries.push_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : options.env_set) entries.push_back(widen(name) + L"=" + widen(value));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return upper(a.substr(0, a.find(L'=', 1))) < upper(b.substr(0, b.find(L'=', 1)));
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

}  // namespace

Status spawn_detached(const fs::path& program, const SpawnOptions& options) {
  std::wstring command = quote_argument(program.native());
  for (const auto& arg : options.args) command += L" " + quote_argument(widen(arg));
  std::wstring env = environment_block(options);
  std::wstring dir = options.working_dir ? win_path(*options.working_dir) : std::wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const std::wstring exe = win_path(program);
  if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, env.data(),
                        options.working_dir ? dir.c_str() : nullptr, &startup, &info)) {
    return fail(last_error().message());
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return {};
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

std::vector<std::string> main_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

void init_process() {
  // No error dialog boxes: a launcher run from a script must fail with its message.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Output is UTF-8 text with "\n" line ends, byte for byte, like on every platform.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
}

void run_thread_when_idle() noexcept { (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_IDLE); }

std::optional<EnvValue> get_env(const char* name) {
  const std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return EnvValue{"", true};
    }
    if (n < value.size()) {
      value.resize(n);
      EnvValue out;
      out.value = narrow(value, &out.valid_unicode);
      return out;
    }
    value.resize(n);
  }
  return std::nullopt;
}

std::size_t longest_name_in(const fs::path&) {
  // NTFS, ReFS, exFAT and FAT's long names all take 255 UTF-16 units a name, so the
  // volume is not asked: wine answers that question by reading the drive's device for
  // its label and, where it may not, writes a warning on the standard error stream
  // before the launcher's own output.
  return 255;
}

}  // namespace orv::platform
