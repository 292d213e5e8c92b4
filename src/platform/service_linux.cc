// The built-in Linux service manager.
//
// Layout under the root folder: <root>/<name>/service.json (the registration: executable,
// display name, description), <root>/<name>/pid (the running process) and
// <root>/<name>/output.log (the service's standard output and error).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/service.h"
#include "platform/sysinfo.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kMarkerEnv[] = "TAVRIX_SERVICE_NAME";
constexpr auto kStopWait = 30s;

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

bool ProcessAlive(pid_t pid, const std::string& exe) {
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
  // Guard against a reused pid: the process must run the registered executable.
  std::error_code ec;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return true;  // cannot tell; the pid answers
  std::string t = target.string();
  if (t.ends_with(" (deleted)")) t.resize(t.size() - 10);
  // A zombie has no exe link target; treat it as gone.
  return t == exe;
}

class LinuxServiceControl : public ServiceControl {
 public:
  explicit LinuxServiceControl(ServiceConfig cfg) : cfg_(std::move(cfg)), dir_(Root() / cfg_.name) {}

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

  pid_t ReadPid() {
    auto raw = ReadFile(dir_ / "pid");
    if (!raw) return 0;
    return static_cast<pid_t>(std::atol(raw->c_str()));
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
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
    std::string log_path = (dir_ / "output.log").string();
    pid_t child = ::fork();
    if (child < 0) return Failf("fork: {}", std::strerror(errno));
    if (child == 0) {
      // Intermediate child: detach into a new session and fork the service process, so it
      // is adopted by init and outlives the controlling command.
      ::close(fds[0]);
      ::setsid();
      pid_t grand = ::fork();
      if (grand == 0) {
        ::close(fds[1]);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) {
          ::dup2(out, 1);
          ::dup2(out, 2);
        }
        ::setenv(kMarkerEnv, cfg_.name.c_str(), 1);
        if (::chdir("/") != 0) _exit(127);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        ::execv(exe.c_str(), argv);
        _exit(127);
      }
      int32_t p = grand;
      ssize_t w = ::write(fds[1], &p, sizeof p);
      _exit(w == sizeof p ? 0 : 1);
    }
    ::close(fds[1]);
    int32_t grand = 0;
    ssize_t n;
    do {
      n = ::read(fds[0], &grand, sizeof grand);
    } while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (n != sizeof grand || grand <= 0) return Failf("service {}: start failed", cfg_.name);
    TAVRIX_RETURN_IF_ERROR(WriteFileAtomic(dir_ / "pid", std::to_string(grand) + "\n"));
    // Give the process a moment to exec, so an executable that cannot start is reported.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(10ms);
      if (ProcessAlive(grand, exe)) return Ok();
    }
    if (::kill(grand, 0) != 0) return Failf("service {}: process exited at start", cfg_.name);
    return Ok();
  }

  Status Stop() {
    TAVRIX_ASSIGN_OR_RETURN(std::string exe, RegisteredExe());
    pid_t pid = ReadPid();
    if (!ProcessAlive(pid, exe)) return Failf("service {} is not running", cfg_.name);
    if (::kill(pid, SIGTERM) != 0) return Failf("stop: {}", std::strerror(errno));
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

bool IsInteractive() { return !TheMarker().present && std::getenv("INVOCATION_ID") == nullptr; }

}  // namespace tavrix::platform
