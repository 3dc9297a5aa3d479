// The Windows form of the child-process handle: CreateProcessW into a job object of the
// child's own that ends every process in it when its last handle closes (the handle's
// destructor, or the end of the test process however it comes), pipes read by polling
// (anonymous pipes have no waitable read), and a time limit on every wait.
#include "support/process.h"

#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace orv::test {

namespace {

using Clock = std::chrono::steady_clock;

// How long a killed process may take to be gone before the handle gives up waiting.
constexpr DWORD kReapLimitMs = 30'000;

std::string system_text(const std::string& what, DWORD code = GetLastError()) {
  return what + ": " + std::system_category().message(static_cast<int>(code)) + " (" + std::to_string(code) + ")";
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Environment names compare without regard to case on Windows.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
      return std::towupper(static_cast<wint_t>(x)) < std::towupper(static_cast<wint_t>(y));
    });
  }
};

// The test's environment with `changes` applied, as a sorted environment block.
std::wstring environment_block(const std::vector<EnvChange>& changes) {
  std::map<std::wstring, std::wstring, NameLess> vars;
  if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring_view entry(e);
      // Names may start with '=' (the per-drive current folders): split after it.
      const auto eq = entry.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      vars[std::wstring(entry.substr(0, eq))] = std::wstring(entry.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& change : changes) {
    if (change.value)
      vars[widen(change.name)] = widen(*change.value);
    else
      vars.erase(widen(change.name));
  }
  std::wstring out;
  for (const auto& [k, v] : vars) {
    out += k;
    out += L'=';
    out += v;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~OwnedHandle() { reset(); }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }
  [[nodiscard]] HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

// The child's end of one standard stream (inheritable) and, for a pipe, the test's end.
struct StreamEnds {
  OwnedHandle child;
  OwnedHandle parent;
};

Result<OwnedHandle> open_null() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(system_text("open NUL"));
  return OwnedHandle(h);
}

Result<StreamEnds> open_stream(Stream s, DWORD std_handle) {
  StreamEnds ends;
  if (s == Stream::Pipe) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &sa, 0)) return fail(system_text("CreatePipe"));
    ends.parent = OwnedHandle(read);
    ends.child = OwnedHandle(write);
    if (!SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) return fail(system_text("SetHandleInformation"));
    return ends;
  }
  if (s == Stream::Inherit) {
    HANDLE mine = GetStdHandle(std_handle);
    HANDLE dup = nullptr;
    if (mine != nullptr && mine != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), mine, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      ends.child = OwnedHandle(dup);
      return ends;
    }
    // No standard stream to share (a program without a console): the null device.
  }
  ends.child = ORV_TRY(open_null());
  return ends;
}

// Appends what `pipe` holds now to `buf` without blocking; closes the pipe at its end.
// Returns whether anything was read.
bool drain_available(void*& pipe, std::string& buf) {
  if (pipe == nullptr) return false;
  bool got = false;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) {
      CloseHandle(pipe);  // broken: the writers are gone
      pipe = nullptr;
      return got;
    }
    if (avail == 0) return got;
    char tmp[65536];
    DWORD n = 0;
    if (!ReadFile(pipe, tmp, std::min<DWORD>(avail, sizeof tmp), &n, nullptr)) {
      CloseHandle(pipe);
      pipe = nullptr;
      return got;
    }
    buf.append(tmp, n);
    got = got || n > 0;
  }
}

// Inheritable handles exist only while a child is being started, under this lock, so
// that no other child started meanwhile inherits the ends of another's pipes (which
// would keep them open after that child's exit).
std::mutex g_spawn_mutex;

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return fail("spawn: empty argument list");
  std::wstring command_line;
  for (const auto& arg : argv) {
    if (!command_line.empty()) command_line += L' ';
    command_line += platform::quote_argument(widen(arg));
  }
  std::wstring env = environment_block(options.env);
  const std::wstring cwd = options.cwd.empty() ? std::wstring() : options.cwd.wstring();

  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return fail(system_text("CreateJobObject"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail(system_text("SetInformationJobObject"));

  std::lock_guard lock(g_spawn_mutex);
  auto in = ORV_TRY(open_null());
  auto out = ORV_TRY(open_stream(options.out, STD_OUTPUT_HANDLE));
  auto err = ORV_TRY(open_stream(options.err, STD_ERROR_HANDLE));

  // Only the three standard handles are inherited, where the system honours the list.
  std::vector<HANDLE> inherited{in.get(), out.child.get(), err.child.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  bool have_attrs = attr_size > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                              inherited.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = have_attrs ? sizeof si : sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.child.get();
  si.StartupInfo.hStdError = err.child.get();
  si.lpAttributeList = have_attrs ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in its job, so that nothing it starts escapes the job.
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                      (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL created = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                                      cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  const DWORD create_error = GetLastError();
  if (have_attrs) DeleteProcThreadAttributeList(attrs);
  if (!created) return fail(system_text("cannot start " + argv[0], create_error));
  OwnedHandle process(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD e = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), kReapLimitMs);
    return fail(system_text("cannot put " + argv[0] + " into a job", e));
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD e = GetLastError();
    TerminateJobObject(job.get(), 1);
    WaitForSingleObject(process.get(), kReapLimitMs);
    return fail(system_text("cannot resume " + argv[0], e));
  }

  ChildProcess child;
  child.pid_ = static_cast<pid_t>(pi.dwProcessId);
  child.process_ = process.release();
  child.job_ = job.release();
  child.out_pipe_ = out.parent.release();
  child.err_pipe_ = err.parent.release();
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)),
      out_pipe_(std::exchange(other.out_pipe_, nullptr)),
      err_pipe_(std::exchange(other.err_pipe_, nullptr)),
      killed_(std::exchange(other.killed_, false)),
      out_buf_(std::move(other.out_buf_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(other));
  }
  return *this;
}

void ChildProcess::kill_all() {
  if (job_ == nullptr) return;
  if (!status_) killed_ = true;
  TerminateJobObject(job_, 1);
}

void ChildProcess::kill() {
  if (process_ != nullptr && !poll_exit()) kill_all();
}

ChildProcess::~ChildProcess() {
  if (process_ != nullptr) {
    // The whole job: the child may have started processes of its own.
    kill_all();
    WaitForSingleObject(process_, kReapLimitMs);
    CloseHandle(process_);
  }
  if (job_ != nullptr) CloseHandle(job_);  // ends whatever the job still holds
  close_fds();
}

void ChildProcess::close_fds() {
  if (out_pipe_ != nullptr) CloseHandle(out_pipe_);
  if (err_pipe_ != nullptr) CloseHandle(err_pipe_);
  out_pipe_ = err_pipe_ = nullptr;
}

bool ChildProcess::poll_exit() {
  if (status_) return true;
  if (process_ == nullptr || WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
  ExitStatus s;
  if (killed_) {
    s.signal = kKillSignal;
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    s.exit_code = static_cast<int>(code);
  }
  status_ = s;
  return true;
}

bool ChildProcess::exited() {
  return process_ != nullptr && poll_exit();
}

Result<std::string> ChildProcess::read_stdout_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (out_pipe_ == nullptr) return fail("standard output ended before a full line: '" + out_buf_ + "'");
    if (Clock::now() >= deadline) return fail("timed out waiting for a line on standard output");
    if (!drain_available(out_pipe_, out_buf_)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ChildProcess::Finished ChildProcess::finish(std::chrono::milliseconds timeout) {
  Finished f;
  f.out = std::exchange(out_buf_, {});
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> drain_deadline;
  while (out_pipe_ != nullptr || err_pipe_ != nullptr || !poll_exit()) {
    const auto now = Clock::now();
    if (!status_ && now >= deadline) {
      kill_all();
      f.timed_out = true;
      WaitForSingleObject(process_, kReapLimitMs);
      if (!poll_exit()) status_ = ExitStatus{-1, kKillSignal};
      continue;  // drain what the killed job left in the pipes
    }
    if (status_ && !drain_deadline) drain_deadline = now + std::chrono::seconds(2);
    if (drain_deadline && now >= *drain_deadline) break;
    const bool got_out = drain_available(out_pipe_, f.out);
    const bool got_err = drain_available(err_pipe_, f.err);
    if (!got_out && !got_err) {
      if (status_)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      else
        WaitForSingleObject(process_, 5);
    }
  }
  close_fds();
  f.status = status_.value_or(ExitStatus{});
  return f;
}

ExitStatus ChildProcess::terminate(std::chrono::milliseconds) {
  if (process_ == nullptr) return {};
  if (!poll_exit()) {
    kill_all();
    WaitForSingleObject(process_, kReapLimitMs);
    if (!poll_exit()) status_ = ExitStatus{-1, kKillSignal};
  }
  return *status_;
}

}  // namespace orv::test
