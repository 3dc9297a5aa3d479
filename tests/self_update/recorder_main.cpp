// A stand-in for a relaunched launcher on Windows: writes its arguments (one a line),
// a line "---" and its environment (one variable a line) as UTF-8 to "seen" beside its
// own executable, through a temporary file, so that a reader never sees half of it.
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text, int length) {
  if (length == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return 1;
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    if (self.size() > 32768) return 1;
    self.resize(self.size() * 2);
  }
  const std::wstring dir = self.substr(0, self.find_last_of(L"\\/") + 1);

  std::string out;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;
  for (int i = 1; i < argc; ++i) out += utf8(argv[i], static_cast<int>(std::wcslen(argv[i]))) + "\n";
  ::LocalFree(argv);
  out += "---\n";
  wchar_t* env = ::GetEnvironmentStringsW();
  if (env == nullptr) return 1;
  for (const wchar_t* var = env; *var != L'\0'; var += std::wcslen(var) + 1) {
    out += utf8(var, static_cast<int>(std::wcslen(var))) + "\n";
  }
  ::FreeEnvironmentStringsW(env);

  const std::wstring tmp = dir + L"seen.tmp";
  const HANDLE file = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = ::WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  ::CloseHandle(file);
  if (!ok || written != out.size()) return 1;
  return ::MoveFileExW(tmp.c_str(), (dir + L"seen").c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
