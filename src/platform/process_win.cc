#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cwchar>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "platform/process.h"
#include "platform/win_util_win.h"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  HANDLE* out() {
    Reset();
    return &h_;
  }
  void Reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// Quotes one argument so that CommandLineToArgvW (and the C runtime's parser) gives it
// back unchanged: backslashes are literal except before a double quote, where 2n
// backslashes and a quote stand for n backslashes and the end or start of a quoted part.
void AppendArgument(std::wstring& cmd, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    backslashes = 0;
    cmd += c;
  }
  // Before the closing quote every backslash must be doubled.
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

std::wstring CommandLine(const fs::path& exe, const std::vector<std::string>& args) {
  // The program name is parsed by other rules (no backslash escapes), and a path holds
  // no double quote, so plain quotes suffice.
  std::wstring cmd = L"\"" + exe.native() + L"\"";
  for (const auto& a : args) {
    cmd += L' ';
    AppendArgument(cmd, win::Wide(a));
  }
  return cmd;
}

SECURITY_ATTRIBUTES Inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

Status OpenNull(Handle& h, const std::string& exe) {
  auto sa = Inheritable();
  *h.out() = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (h.get() == nullptr) {
    return Failf("start {}: open NUL: {}", exe, win::SystemErrorText(::GetLastError()));
  }
  return Ok();
}

// An inheritable copy of one of our standard handles; none when we have none.
Handle InheritableCopy(DWORD which) {
  HANDLE std_handle = ::GetStdHandle(which);
  Handle copy;
  if (std_handle == nullptr || std_handle == INVALID_HANDLE_VALUE) return copy;
  if (!::DuplicateHandle(::GetCurrentProcess(), std_handle, ::GetCurrentProcess(), copy.out(), 0,
                         TRUE, DUPLICATE_SAME_ACCESS)) {
    copy.Reset();
  }
  return copy;
}

// Starts the process with exactly the given handles as its standard ones. Only these
// handles are inherited (the handle list), so no other inheritable handle a concurrent
// thread happens to hold leaks into the new process.
// `environment` is a UTF-16 environment block, or empty for ours; `work_dir` is empty for
// ours.
Status Create(const fs::path& exe, const std::vector<std::string>& args, HANDLE in, HANDLE out,
              HANDLE err, DWORD flags, PROCESS_INFORMATION& pi, std::wstring_view environment = {},
              const fs::path& work_dir = {}) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) {
      inherit.push_back(h);
    }
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  const std::string name = win::PathText(exe);
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return Failf("start {}: {}", name, win::SystemErrorText(::GetLastError()));
  }
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Cleanup() { ::DeleteProcThreadAttributeList(a); }
  } cleanup{attrs};
  if (!inherit.empty() &&
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return Failf("start {}: {}", name, win::SystemErrorText(::GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  std::wstring cmd = CommandLine(exe, args);
  std::wstring env_block(environment);
  if (!env_block.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, !inherit.empty(),
                        flags | EXTENDED_STARTUPINFO_PRESENT,
                        env_block.empty() ? nullptr : env_block.data(),
                        work_dir.empty() ? nullptr : work_dir.c_str(), &si.StartupInfo, &pi)) {
    return Failf("start {}: {}", name, win::SystemErrorText(::GetLastError()));
  }
  return Ok();
}

// Reads what the pipe holds without blocking (a process the program started may keep
// the pipe open after the program ends). Gives false once the pipe is closed.
bool Drain(HANDLE pipe, const RunOptions& options, RunResult& result, bool& got) {
  char buf[16384];
  while (true) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    DWORD n = 0;
    DWORD want = std::min<DWORD>(available, sizeof buf);
    if (!::ReadFile(pipe, buf, want, &n, nullptr)) return false;
    got = got || n > 0;
    size_t room = options.output_limit - std::min(options.output_limit, result.output.size());
    size_t keep = std::min<size_t>(room, n);
    result.output.append(buf, keep);
    if (keep < n) result.output_truncated = true;
  }
}

// Our environment with `changes` applied, as a block for CreateProcessW: NAME=VALUE
// entries each ending in a null character, and one more at the end. Names compare without
// case, as Windows does; the hidden "=C:=C:\\dir" entries are kept.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::wstring> names;
  std::wstring block;
  for (const auto& [name, value] : changes) names.push_back(win::Wide(name));
  if (wchar_t* ours = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = ours; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      bool replaced = std::any_of(names.begin(), names.end(), [&](const std::wstring& n) {
        return ::CompareStringOrdinal(n.data(), static_cast<int>(n.size()), name.data(),
                                      static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
      });
      if (replaced) continue;
      block.append(entry);
      block.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(ours);
  }
  for (const auto& [name, value] : changes) {
    block += win::Wide(name) + L"=" + win::Wide(value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

void Kill(HANDLE process) {
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, 5000);
}

}  // namespace

int64_t CurrentProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

Result<int64_t> StartDetached(const fs::path& executable, const std::vector<std::string>& args,
                              const fs::path& output_file) {
  return StartDetached(executable, args, DetachOptions{.output_file = output_file});
}

Result<int64_t> StartDetached(const fs::path& executable, const std::vector<std::string>& args,
                              const DetachOptions& options) {
  const std::string exe = win::PathText(executable);
  const fs::path& output_file = options.output_file;
  const std::wstring environment =
      options.environment.empty() ? std::wstring() : EnvironmentBlock(options.environment);
  Handle in;
  TAVRIX_RETURN_IF_ERROR(OpenNull(in, exe));
  Handle out, err;
  if (!output_file.empty()) {
    auto sa = Inheritable();
    // Append-only access: every write of the program lands at the end, even when another
    // writer appends to the same file.
    *out.out() = ::CreateFileW(output_file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out.get() == nullptr) return Fail(win::PathError("open", output_file, ::GetLastError()));
  } else {
    out = InheritableCopy(STD_OUTPUT_HANDLE);
    err = InheritableCopy(STD_ERROR_HANDLE);
  }
  HANDLE err_handle = output_file.empty() ? err.get() : out.get();
  PROCESS_INFORMATION pi{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  // Outside any job of ours, so that ending our job (a service host may run us in one)
  // does not end the new process; where the job forbids leaving it, start it inside.
  auto started = Create(executable, args, in.get(), out.get(), err_handle,
                        flags | CREATE_BREAKAWAY_FROM_JOB, pi, environment, options.working_dir);
  if (!started) {
    started = Create(executable, args, in.get(), out.get(), err_handle, flags, pi, environment,
                     options.working_dir);
  }
  if (!started) return Fail(started.error());
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int64_t>(pi.dwProcessId);
}

Result<RunResult> RunAndWait(std::stop_token stop, const fs::path& executable,
                             const std::vector<std::string>& args, const RunOptions& options) {
  const std::string exe = win::PathText(executable);
  Handle in;
  TAVRIX_RETURN_IF_ERROR(OpenNull(in, exe));
  Handle out_r, out_w;
  auto sa = Inheritable();
  if (!::CreatePipe(out_r.out(), out_w.out(), &sa, 1 << 16)) {
    return Failf("start {}: create pipe: {}", exe, win::SystemErrorText(::GetLastError()));
  }
  ::SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
  Handle stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (stop_event.get() == nullptr) {
    return Failf("run {}: create event: {}", exe, win::SystemErrorText(::GetLastError()));
  }

  PROCESS_INFORMATION pi{};
  TAVRIX_RETURN_IF_ERROR(
      Create(executable, args, in.get(), out_w.get(), out_w.get(), CREATE_NO_WINDOW, pi));
  Handle process(pi.hProcess);
  ::CloseHandle(pi.hThread);
  out_w.Reset();
  in.Reset();

  std::stop_callback on_stop(stop, [&stop_event] { ::SetEvent(stop_event.get()); });
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  RunResult result;
  bool reading = true;
  while (true) {
    bool ended = ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
    bool got = false;
    if (reading) reading = Drain(out_r.get(), options, result, got);
    if (ended) {
      DWORD code = 0;
      ::GetExitCodeProcess(process.get(), &code);
      result.exit_code = static_cast<int>(code);
      return result;
    }
    if (stop.stop_requested()) {
      Kill(process.get());
      return Failf("run {}: cancelled, process killed", exe);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      Kill(process.get());
      return Failf("run {}: no end within {}, process killed", exe,
                   FormatDuration(options.time_limit));
    }
    // An anonymous pipe cannot be waited on: while output may come, look again soon
    // (at once while it flows).
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (reading) wait = std::min<std::chrono::milliseconds>(wait, got ? 0ms : 10ms);
    HANDLE handles[] = {process.get(), stop_event.get()};
    ::WaitForMultipleObjects(2, handles, FALSE,
                             static_cast<DWORD>(std::min<int64_t>(wait.count(), INFINITE - 1)));
  }
}

bool ProcessExists(int64_t pid) {
  if (pid <= 0 || pid > static_cast<int64_t>(MAXDWORD)) return false;
  Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         static_cast<DWORD>(pid)));
  // A process we may not open still exists.
  if (h.get() == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

int64_t ProcessStartTime(int64_t pid) {
  if (pid <= 0 || pid > static_cast<int64_t>(MAXDWORD)) return 0;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (h.get() == nullptr) return 0;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return 0;
  return static_cast<int64_t>((static_cast<uint64_t>(created.dwHighDateTime) << 32) |
                              created.dwLowDateTime);
}

ProcessIdentity CheckProcess(int64_t pid, int64_t start_time, const fs::path& executable) {
  if (!ProcessExists(pid)) return ProcessIdentity::kGone;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (h.get() == nullptr) {
    return ::GetLastError() == ERROR_ACCESS_DENIED ? ProcessIdentity::kUnknown
                                                   : ProcessIdentity::kGone;
  }
  if (start_time != 0) {
    const int64_t started = ProcessStartTime(pid);
    if (started != 0 && started != start_time) return ProcessIdentity::kOther;
  }
  std::vector<wchar_t> name(32768);
  DWORD size = static_cast<DWORD>(name.size());
  if (!::QueryFullProcessImageNameW(h.get(), 0, name.data(), &size)) {
    return ProcessIdentity::kUnknown;
  }
  std::error_code ec;
  const bool same = fs::equivalent(fs::path(std::wstring(name.data(), size)), executable, ec);
  if (ec) return ProcessIdentity::kOther;
  return same ? ProcessIdentity::kSame : ProcessIdentity::kOther;
}

}  // namespace tavrix::platform
