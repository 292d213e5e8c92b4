// The service-control wrapper over the Windows service control manager.
//
// The service is installed as its own process, started automatically (delayed) with the
// system, running the current executable with no arguments, and started again by the
// manager when its process fails. While the process runs as the
// service, the dispatcher thread (the caller of Run) only answers control requests; the
// program's Start and Stop run on the service's main thread, which the system creates.
#include <windows.h>

#include <tlhelp32.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/service.h"
#include "platform/sysinfo.h"
#include "platform/win_util_win.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopWait = 30s;
constexpr DWORD kRestartDelaysMs[] = {5000, 30000, 60000};
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ScHandle(ScHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// What the system's callbacks need while the process runs as the service; they carry no
// context of their own, and a process runs at most one service.
struct Running {
  std::wstring name;
  ServiceProgram* program = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  HANDLE stop_requested = nullptr;
  std::mutex mu;  // guards status and the calls that report it
  SERVICE_STATUS status{};
  Status result;
};
Running* g_running = nullptr;

void Report(Running& r, DWORD state, DWORD wait_hint_ms = 0, DWORD service_error = 0) {
  std::lock_guard lock(r.mu);
  r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  r.status.dwCurrentState = state;
  r.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  r.status.dwWin32ExitCode = service_error != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  r.status.dwServiceSpecificExitCode = service_error;
  r.status.dwWaitHint = wait_hint_ms;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  r.status.dwCheckPoint = pending ? r.status.dwCheckPoint + 1 : 0;
  ::SetServiceStatus(r.handle, &r.status);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void* context) {
  auto* r = static_cast<Running*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(*r, SERVICE_STOP_PENDING, 30000);
      ::SetEvent(r->stop_requested);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  Running& r = *g_running;
  r.handle = ::RegisterServiceCtrlHandlerExW(r.name.c_str(), ControlHandler, &r);
  if (r.handle == nullptr) {
    r.result = Fail(
        Errorf("register the service control handler: {}", win::SystemErrorText(::GetLastError())));
    return;
  }
  Report(r, SERVICE_START_PENDING, 10000);
  if (auto st = r.program->Start(); !st) {
    r.result = std::move(st);
    Report(r, SERVICE_STOPPED, 0, 1);
    return;
  }
  Report(r, SERVICE_RUNNING);
  // A run that ends on its own ends the process (a fatal failure exits with code 1) without
  // a stop report, which the manager counts as a failure and answers with its recovery.
  ::WaitForSingleObject(r.stop_requested, INFINITE);
  r.result = r.program->Stop();
  Report(r, SERVICE_STOPPED, 0, r.result ? 0 : 1);
}

class WinServiceControl : public ServiceControl {
 public:
  explicit WinServiceControl(ServiceConfig cfg)
      : cfg_(std::move(cfg)), name_(win::Wide(cfg_.name)) {}

  Status Control(const std::string& verb) override {
    if (verb == "install") return Install();
    if (verb == "uninstall") return Uninstall();
    if (verb == "start") return Start();
    if (verb == "stop") return Stop();
    return Failf("unknown service action {:?}", verb);
  }

  Result<ServiceStatus> QueryStatus() override {
    TAVRIX_ASSIGN_OR_RETURN(ScHandle manager, OpenManager(SC_MANAGER_CONNECT));
    TAVRIX_ASSIGN_OR_RETURN(ScHandle service, OpenService(manager, SERVICE_QUERY_STATUS));
    TAVRIX_ASSIGN_OR_RETURN(DWORD state, StateOf(service));
    switch (state) {
      case SERVICE_STOPPED:
        return ServiceStatus::kStopped;
      // Every state in which the service's process is up counts as running, so a caller
      // waiting for "not running" waits until the process has let go of its files.
      case SERVICE_START_PENDING:
      case SERVICE_RUNNING:
      case SERVICE_STOP_PENDING:
      case SERVICE_CONTINUE_PENDING:
      case SERVICE_PAUSE_PENDING:
      case SERVICE_PAUSED:
        return ServiceStatus::kRunning;
      default:
        return ServiceStatus::kUnknown;
    }
  }

  Status Run(ServiceProgram& program) override {
    // Connecting to a manager that did not start us fails only after a long wait.
    if (IsInteractive()) {
      return Failf("connect to the service manager: the process was not started as a service");
    }
    if (g_running != nullptr)
      return Failf("service {} is already running in this process", cfg_.name);
    Running r;
    r.name = name_;
    r.program = &program;
    r.stop_requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (r.stop_requested == nullptr) {
      return Failf("create event: {}", win::SystemErrorText(::GetLastError()));
    }
    g_running = &r;
    SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), ServiceMain}, {nullptr, nullptr}};
    // Returns once the service has stopped.
    BOOL ok = ::StartServiceCtrlDispatcherW(table);
    DWORD err = ::GetLastError();
    g_running = nullptr;
    ::CloseHandle(r.stop_requested);
    if (!ok) return Failf("connect to the service manager: {}", win::SystemErrorText(err));
    return std::move(r.result);
  }

 private:
  Error ServiceError(std::string_view op, DWORD code) {
    switch (code) {
      case ERROR_SERVICE_DOES_NOT_EXIST:
        return Errorf("service {} is not installed", cfg_.name);
      case ERROR_SERVICE_EXISTS:
        return Errorf("service {} already exists", cfg_.name);
      case ERROR_SERVICE_NOT_ACTIVE:
        return Errorf("service {} is not running", cfg_.name);
      case ERROR_SERVICE_ALREADY_RUNNING:
        return Errorf("service {} is already running", cfg_.name);
      default:
        return Errorf("{} service {}: {}", op, cfg_.name, win::SystemErrorText(code));
    }
  }

  Result<ScHandle> OpenManager(DWORD access) {
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, access);
    if (h == nullptr) {
      return Failf("open the service manager: {}", win::SystemErrorText(::GetLastError()));
    }
    return ScHandle(h);
  }

  Result<ScHandle> OpenService(const ScHandle& manager, DWORD access) {
    SC_HANDLE h = ::OpenServiceW(manager.get(), name_.c_str(), access);
    if (h == nullptr) return Fail(ServiceError("open", ::GetLastError()));
    return ScHandle(h);
  }

  Result<DWORD> StateOf(const ScHandle& service) {
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(service.get(), &st)) {
      return Fail(ServiceError("query", ::GetLastError()));
    }
    return st.dwCurrentState;
  }

  Status Install() {
    std::filesystem::path exe = ExecutablePath();
    if (exe.empty()) return Failf("cannot determine the executable path");
    TAVRIX_ASSIGN_OR_RETURN(ScHandle manager,
                            OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    // Quoted, so a path with spaces names this program and nothing shorter.
    std::wstring command = L"\"" + exe.native() + L"\"";
    std::wstring display = win::Wide(cfg_.display_name);
    ScHandle service(::CreateServiceW(manager.get(), name_.c_str(), display.c_str(),
                                      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                      nullptr, nullptr, nullptr, nullptr, nullptr));
    if (service.get() == nullptr) return Fail(ServiceError("create", ::GetLastError()));
    if (Status st = Configure(service); !st) {
      // Half an installation is none: take the service away again.
      ::DeleteService(service.get());
      return st;
    }
    return Ok();
  }

  // A setting of the service's configuration. A manager that does not know the setting at
  // all (wine's, which has neither delayed starts nor recovery) is left without it; every
  // Windows since Vista knows them all.
  Status SetOptional(const ScHandle& service, DWORD level, void* info, std::string_view what) {
    if (::ChangeServiceConfig2W(service.get(), level, info)) return Ok();
    DWORD e = ::GetLastError();
    if (e == ERROR_INVALID_LEVEL) return Ok();
    return Fail(ServiceError("set the " + std::string(what) + " of", e));
  }

  // The description, a delayed automatic start (after the network and the cash server's
  // own services are up) and the recovery actions: a process that ends without reporting a
  // stop, or reports it with an error, is started again after 5 s, 30 s and then 60 s; the
  // count starts over after a day without failures.
  Status Configure(const ScHandle& service) {
    std::wstring description = win::Wide(cfg_.description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
      return Fail(ServiceError("describe", ::GetLastError()));
    }
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    TAVRIX_RETURN_IF_ERROR(
        SetOptional(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "delayed start"));
    SC_ACTION actions[] = {{SC_ACTION_RESTART, kRestartDelaysMs[0]},
                           {SC_ACTION_RESTART, kRestartDelaysMs[1]},
                           {SC_ACTION_RESTART, kRestartDelaysMs[2]}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = kFailureResetSeconds;
    failure.cActions = static_cast<DWORD>(std::size(actions));
    failure.lpsaActions = actions;
    TAVRIX_RETURN_IF_ERROR(
        SetOptional(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "recovery actions"));
    // Also a stop reported with an error (a fatal start-up failure) counts as a failure.
    SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
    TAVRIX_RETURN_IF_ERROR(
        SetOptional(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error, "recovery actions"));
    return Ok();
  }

  Status Uninstall() {
    TAVRIX_ASSIGN_OR_RETURN(ScHandle manager, OpenManager(SC_MANAGER_CONNECT));
    {
      TAVRIX_ASSIGN_OR_RETURN(ScHandle service, OpenService(manager, SERVICE_QUERY_STATUS));
      TAVRIX_ASSIGN_OR_RETURN(DWORD state, StateOf(service));
      if (state != SERVICE_STOPPED) TAVRIX_RETURN_IF_ERROR(Stop());
    }
    TAVRIX_ASSIGN_OR_RETURN(ScHandle service, OpenService(manager, DELETE));
    if (!::DeleteService(service.get())) return Fail(ServiceError("delete", ::GetLastError()));
    return Ok();
  }

  Status Start() {
    TAVRIX_ASSIGN_OR_RETURN(ScHandle manager, OpenManager(SC_MANAGER_CONNECT));
    TAVRIX_ASSIGN_OR_RETURN(ScHandle service, OpenService(manager, SERVICE_START));
    if (!::StartServiceW(service.get(), 0, nullptr)) {
      return Fail(ServiceError("start", ::GetLastError()));
    }
    return Ok();
  }

  // Returns once the service has stopped and its process has ended, so its executable may
  // be replaced or deleted (the process reports the stop a moment before it exits, and holds
  // its executable until then).
  Status Stop() {
    TAVRIX_ASSIGN_OR_RETURN(ScHandle manager, OpenManager(SC_MANAGER_CONNECT));
    TAVRIX_ASSIGN_OR_RETURN(ScHandle service,
                            OpenService(manager, SERVICE_STOP | SERVICE_QUERY_STATUS));
    // The service's process, to wait for its end; none when it cannot be opened.
    HANDLE process = nullptr;
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    if (::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp),
                               sizeof sp, &needed) &&
        sp.dwProcessId != 0) {
      process = ::OpenProcess(SYNCHRONIZE, FALSE, sp.dwProcessId);
    }
    struct Closer {
      HANDLE h;
      ~Closer() {
        if (h != nullptr) ::CloseHandle(h);
      }
    } closer{process};
    SERVICE_STATUS st{};
    if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &st)) {
      DWORD e = ::GetLastError();
      // A stop already under way is waited for like our own.
      if (e != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return Fail(ServiceError("stop", e));
    }
    auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (true) {
      TAVRIX_ASSIGN_OR_RETURN(DWORD state, StateOf(service));
      if (state == SERVICE_STOPPED) {
        if (process == nullptr) return Ok();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        if (::WaitForSingleObject(process, wait) == WAIT_OBJECT_0) return Ok();
        return Failf("service {} stopped, but its process did not end within 30s", cfg_.name);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return Failf("service {} did not stop within 30s", cfg_.name);
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  ServiceConfig cfg_;
  std::wstring name_;
};

bool SameTextIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether process `pid` runs <system folder>\services.exe. When its image path cannot be
// read (no right to query it), the name alone has to do.
bool IsSystemServicesExe(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return true;
  wchar_t image[MAX_PATH * 2];
  DWORD n = static_cast<DWORD>(std::size(image));
  BOOL ok = ::QueryFullProcessImageNameW(h, 0, image, &n);
  ::CloseHandle(h);
  if (!ok) return true;
  wchar_t sys[MAX_PATH];
  UINT m = ::GetSystemDirectoryW(sys, static_cast<UINT>(std::size(sys)));
  if (m == 0 || m >= std::size(sys)) return true;
  std::wstring want = std::wstring(sys, m) + L"\\services.exe";
  return SameTextIgnoringCase(std::wstring_view(image, n), want);
}

}  // namespace

Result<std::unique_ptr<ServiceControl>> NewServiceControl(const ServiceConfig& config) {
  // The manager refuses names with slashes; an empty name would address nothing.
  if (config.name.empty() || config.name.find_first_of("/\\") != std::string::npos) {
    return Failf("invalid service name {:?}", config.name);
  }
  return std::unique_ptr<ServiceControl>(new WinServiceControl(config));
}

// The service control manager restarts the service itself (the recovery actions set at
// install); no supervisor process is needed.
std::optional<int> SuperviseIfSupervisor() { return std::nullopt; }

// The service manager starts a service's process itself, so a process whose parent is the
// manager (services.exe in the system folder) was started as a service. The session is
// not consulted: services run in session 0 on Windows, but wine puts every process in one
// session, and a process started from a console never has services.exe as its parent.
bool IsInteractive() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return true;
  struct Proc {
    DWORD pid;
    DWORD parent;
    std::wstring exe;
  };
  std::vector<Proc> procs;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
    procs.push_back({e.th32ProcessID, e.th32ParentProcessID, e.szExeFile});
  }
  ::CloseHandle(snap);

  DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  for (const auto& p : procs) {
    if (p.pid == self) {
      parent = p.parent;
      found = true;
    }
  }
  if (!found) return true;
  for (const auto& p : procs) {
    if (p.pid != parent) continue;
    if (!SameTextIgnoringCase(p.exe, L"services.exe")) return true;
    return !IsSystemServicesExe(parent);
  }
  return true;
}

}  // namespace tavrix::platform
