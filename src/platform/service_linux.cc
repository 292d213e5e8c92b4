// The built-in Linux service manager.
//
// Layout under the root folder: <root>/<name>/service.json (the registration: executable,
// display name, description), <root>/<name>/pid (the running process) and
// <root>/<name>/output.log (the service's standard output and error).

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/sysinfo.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kMarkerEnv[] = "TAVRIX_SERVICE_NAME";
constexpr auto kStopWait = 30s;
constexpr auto kStartWatch = 500ms;

// Read once before any thread exists, then removed from the environment so that processes
// the service starts do not inherit it.
struct Marker {
  Marker() {
    if (const char* v = std::getenv(kMarkerEnv)) {
      name = v;
      present = true;
      ::unsetenv(kMarkerEnv);
    }
  }
  bool present = false;
  std::string name;
};

const Marker& TheMarker() {
  static Marker m;
  return m;
}

// Runs at start-up, before main, so the environment is read while single-threaded.
[[maybe_unused]] const Marker& kEarlyMarker = TheMarker();

fs::path Root() {
  if (const char* r = std::getenv("TAVRIX_SERVICE_ROOT"); r != nullptr && *r != '\0') return r;
  return "/var/lib/tavrix/services";
}

// Whether the service's process runs: it exists (a zombie does not count) and, against a
// reused pid, runs the registered executable.
bool ProcessAlive(int64_t pid, const std::string& exe) {
  if (!ProcessExists(pid)) return false;
  std::error_code ec;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return true;  // cannot tell (another user's process); the pid answers
  std::string t = target.string();
  if (t.ends_with(" (deleted)")) t.resize(t.size() - 10);
  return t == exe;
}

class LinuxServiceControl : public ServiceControl {
 public:
  explicit LinuxServiceControl(ServiceConfig cfg)
      : cfg_(std::move(cfg)), dir_(Root() / cfg_.name) {}

  Status Control(const std::string& verb) override {
    if (verb == "install") return Install();
    if (verb == "uninstall") return Uninstall();
    if (verb == "start") return Start();
    if (verb == "stop") return Stop();
    return Failf("unknown service action {:?}", verb);
  }

  Result<ServiceStatus> QueryStatus() override {
    TAVRIX_ASSIGN_OR_RETURN(std::string exe, RegisteredExe());
    return PidAlive(exe) ? ServiceStatus::kRunning : ServiceStatus::kStopped;
  }

  Status Run(ServiceProgram& program) override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before the program starts its threads, so they inherit the mask and the
    // stop request is taken here only.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    TAVRIX_RETURN_IF_ERROR(program.Start());
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return program.Stop();
  }

 private:
  Result<std::string> RegisteredExe() {
    auto raw = ReadFile(dir_ / "service.json");
    if (!raw) return Failf("service {} is not installed", cfg_.name);
    try {
      auto j = nlohmann::json::parse(*raw);
      return j.at("executable").get<std::string>();
    } catch (const std::exception& e) {
      return Failf("service {}: damaged registration: {}", cfg_.name, e.what());
    }
  }

  int64_t ReadPid() {
    auto raw = ReadFile(dir_ / "pid");
    if (!raw) return 0;
    return std::atoll(raw->c_str());
  }

  bool PidAlive(const std::string& exe) { return ProcessAlive(ReadPid(), exe); }

  Status Install() {
    if (Exists(dir_ / "service.json")) return Failf("service {} already exists", cfg_.name);
    fs::path exe = ExecutablePath();
    if (exe.empty()) return Failf("cannot determine the executable path");
    TAVRIX_RETURN_IF_ERROR(MakeDirs(dir_));
    nlohmann::json j = {{"name", cfg_.name},
                        {"displayName", cfg_.display_name},
                        {"description", cfg_.description},
                        {"executable", exe.string()}};
    return WriteFileAtomic(dir_ / "service.json", j.dump(2) + "\n");
  }

  Status Uninstall() {
    TAVRIX_ASSIGN_OR_RETURN(std::string exe, RegisteredExe());
    if (PidAlive(exe)) TAVRIX_RETURN_IF_ERROR(Stop());
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) return Failf("remove {}: {}", dir_.string(), ec.message());
    return Ok();
  }

  Status Start() {
    TAVRIX_ASSIGN_OR_RETURN(std::string exe, RegisteredExe());
    if (PidAlive(exe)) return Failf("service {} is already running", cfg_.name);
    // Working folder "/" so the service holds no caller's folder busy.
    auto started = StartDetached(exe, {},
                                 DetachOptions{.output_file = dir_ / "output.log",
                                               .environment = {{kMarkerEnv, cfg_.name}},
                                               .working_dir = "/"});
    if (!started) return Failf("service {}: start failed: {}", cfg_.name, started.error().text());
    const int64_t pid = *started;
    TAVRIX_RETURN_IF_ERROR(WriteFileAtomic(dir_ / "pid", std::to_string(pid) + "\n"));
    // Watch the process for a moment, so an executable that ends at once (a broken build
    // the update applier just installed) is reported as a failed start. Until it has
    // executed the registered file the process may still show its parent's executable.
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + kStartWatch;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      if (ProcessAlive(pid, exe)) {
        seen = true;
      } else if (seen || !ProcessExists(pid)) {
        return Failf("service {}: process exited at start", cfg_.name);
      }
    }
    return Ok();
  }

  Status Stop() {
    TAVRIX_ASSIGN_OR_RETURN(std::string exe, RegisteredExe());
    int64_t pid = ReadPid();
    if (!ProcessAlive(pid, exe)) return Failf("service {} is not running", cfg_.name);
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
      return Failf("stop: {}", std::strerror(errno));
    auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (ProcessAlive(pid, exe)) {
      if (std::chrono::steady_clock::now() > deadline)
        return Failf("service {} did not stop within 30s", cfg_.name);
      std::this_thread::sleep_for(20ms);
    }
    std::error_code ec;
    fs::remove(dir_ / "pid", ec);
    return Ok();
  }

  ServiceConfig cfg_;
  fs::path dir_;
};

}  // namespace

Result<std::unique_ptr<ServiceControl>> NewServiceControl(const ServiceConfig& config) {
  if (config.name.empty() || config.name.find('/') != std::string::npos || config.name == "." ||
      config.name == "..")
    return Failf("invalid service name {:?}", config.name);
  return std::unique_ptr<ServiceControl>(new LinuxServiceControl(config));
}

// Only the marker tells: anything a systemd unit starts, down to a shell in a user unit or a
// CI job, inherits INVOCATION_ID, so that variable says nothing about this process.
bool IsInteractive() { return !TheMarker().present; }

}  // namespace tavrix::platform
