// The built-in Linux service manager.
//
// Layout under the root folder: <root>/<name>/service.json (the registration: executable,
// display name, description), <root>/<name>/pid (the service's supervisor),
// <root>/<name>/child.pid (the service's own process while it runs) and
// <root>/<name>/output.log (the standard output and error of both).
//
// `start` spawns the registered executable as the supervisor (with kMonitorEnv set; its Run
// supervises instead of running the program). The supervisor starts the executable again
// as the service (with kMarkerEnv set) and starts it anew when it dies without a stop
// request, after the delays of RestartPolicy; `stop` signals the supervisor, which stops
// the service's process and then ends. The service counts as running while the supervisor
// runs, so a restart pending is not taken for a stopped service.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/time.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/restart_policy.h"
#include "platform/service.h"
#include "platform/service_internal.h"
#include "platform/sysinfo.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kMarkerEnv[] = "TAVRIX_SERVICE_NAME";
constexpr char kMonitorEnv[] = "TAVRIX_SERVICE_MONITOR";
constexpr auto kStopWait = 30s;
// A service process that ends within this time of its first start is a failed start.
constexpr auto kStartWatch = 500ms;
// How long `start` waits for the supervisor to see the service's process last kStartWatch.
constexpr auto kStartLimit = 15s;
// How long the supervisor gives the service's process to end after the stop request before
// killing it; within the stop's own limit.
constexpr auto kChildStopWait = 25s;

// Read once before any thread exists, then removed from the environment so that processes
// the service starts do not inherit them.
struct Marker {
  Marker() {
    if (const char* v = std::getenv(kMarkerEnv)) {
      name = v;
      present = true;
      ::unsetenv(kMarkerEnv);
    }
    if (const char* v = std::getenv(kMonitorEnv)) {
      monitor = v;
      ::unsetenv(kMonitorEnv);
    }
  }
  bool present = false;
  std::string name;
  std::string monitor;  // the service this process supervises; empty when it does not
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

// One JSON line on standard error, which is the service's output log.
void Note(std::string_view level, std::string_view msg, const nlohmann::json& attrs = {}) {
  nlohmann::json j = {{"time", FormatRFC3339Nano(std::chrono::system_clock::now())},
                      {"level", level},
                      {"msg", msg}};
  if (attrs.is_object()) j.update(attrs);
  const std::string line = j.dump() + "\n";
  (void)!::write(2, line.data(), line.size());
}

std::string EndText(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return "killed by signal " + std::to_string(WTERMSIG(status)) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : "");
  }
  return "ended";
}

std::string Seconds(std::chrono::seconds d) { return std::to_string(d.count()) + "s"; }

// The supervisor of one service: runs its process, starts it again when it dies without a
// stop request, and stops it on SIGTERM or SIGINT. It runs in a process of its own before
// any other thread exists, so the child may run ordinary code between fork and exec.
class Supervisor {
 public:
  explicit Supervisor(std::string name) : name_(std::move(name)), dir_(Root() / name_) {}

  // The process's exit code: 0 after a stop request, 1 when the service was given up.
  int Run() {
    auto exe = RegisteredExe(dir_);
    if (!exe) {
      Note("ERROR", "service supervisor cannot start the service", {{"error", exe.error().text()}});
      return 1;
    }
    sigemptyset(&waited_);
    for (int sig : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&waited_, sig);
    ::signal(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD would reap the child behind our back
    pthread_sigmask(SIG_BLOCK, &waited_, &inherited_);

    RestartPolicy policy;
    for (bool first = true;; first = false) {
      const pid_t child = Spawn(*exe);
      if (child < 0) {
        Note("ERROR", "service supervisor cannot start the service",
             {{"error", std::string("fork: ") + std::strerror(errno)}});
        return 1;
      }
      int status = 0;
      Wait end = Wait::kTimedOut;
      if (first) {
        // A process that ends at once is a failed start, which `start` reports to its caller
        // (the operator, or the update applier that rolls back); starting it again would
        // hide that. `start` waits for the pid file, written once the process lasted.
        end = AwaitEnd(child, &status, kStartWatch);
        if (end == Wait::kStopped) return 0;
        if (end == Wait::kEnded) {
          Note("ERROR", "service process exited at start",
               {{"pid", child}, {"end", EndText(status)}});
          return 1;
        }
      }
      (void)WriteFileAtomic(dir_ / "child.pid", std::to_string(child) + "\n");
      if (!first) Note("INFO", "service process restarted", {{"pid", child}});
      end = AwaitEnd(child, &status, std::nullopt);
      std::error_code ec;
      fs::remove(dir_ / "child.pid", ec);
      if (end == Wait::kStopped) return 0;

      const auto now = std::chrono::steady_clock::now();
      const auto delay = policy.OnFailure(now);
      if (!delay) {
        Note("ERROR",
             "service process failed 5 times in 10 minutes, giving up — see the log above, fix "
             "the cause and start the service again",
             {{"pid", child}, {"end", EndText(status)}, {"failures", policy.Failures()}});
        return 1;
      }
      Note("WARN", "service process died without a stop request, restarting",
           {{"pid", child},
            {"end", EndText(status)},
            {"delay", Seconds(*delay)},
            {"failures", policy.Failures()}});
      if (StopRequestedWithin(*delay)) return 0;
    }
  }

 private:
  static Result<std::string> RegisteredExe(const fs::path& dir) {
    auto raw = ReadFile(dir / "service.json");
    if (!raw) return Failf("the service is not installed");
    try {
      return nlohmann::json::parse(*raw).at("executable").get<std::string>();
    } catch (const std::exception& e) {
      return Failf("damaged registration: {}", e.what());
    }
  }

  pid_t Spawn(const std::string& exe) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with(std::string(kMarkerEnv) + "=")) env_text.push_back(*e);
    }
    env_text.push_back(std::string(kMarkerEnv) + "=" + name_);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Ends with the supervisor, so a killed supervisor leaves no agent no one watches.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      pthread_sigmask(SIG_SETMASK, &inherited_, nullptr);
      ::execve(argv[0], argv, env.data());
      const std::string line =
          std::string("cannot run ") + exe + ": " + std::strerror(errno) + "\n";
      (void)!::write(2, line.data(), line.size());
      ::_exit(127);
    }
    return pid;
  }

  // Whether the child has ended (and been collected); one that cannot be waited for any
  // more counts as ended.
  static bool Ended(pid_t child, int* status) {
    const pid_t r = ::waitpid(child, status, WNOHANG);
    return r == child || (r < 0 && errno == ECHILD);
  }

  enum class Wait { kEnded, kStopped, kTimedOut };

  // Waits for the child to end, at most `limit` when given. kStopped: a stop was requested
  // and the child has been stopped.
  Wait AwaitEnd(pid_t child, int* status, std::optional<std::chrono::milliseconds> limit) {
    const auto until = std::chrono::steady_clock::now() + limit.value_or(0ms);
    while (true) {
      if (Ended(child, status)) return Wait::kEnded;
      auto step = std::chrono::milliseconds(1s);
      if (limit) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return Wait::kTimedOut;
        step = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      }
      const int sig = WaitSignal(step);
      if (sig == SIGTERM || sig == SIGINT) {
        StopChild(child);
        return Wait::kStopped;
      }
    }
  }

  void StopChild(pid_t child) {
    ::kill(child, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kChildStopWait;
    int status = 0;
    while (!Ended(child, &status)) {
      if (std::chrono::steady_clock::now() > deadline) {
        Note("WARN", "service process did not stop in time, killing it", {{"pid", child}});
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return;
      }
      (void)WaitSignal(100ms);  // a second stop request changes nothing
    }
  }

  bool StopRequestedWithin(std::chrono::seconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      const int sig =
          WaitSignal(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (sig == SIGTERM || sig == SIGINT) return true;
    }
    return false;
  }

  // The next of the waited signals, or 0 when `d` passed first.
  int WaitSignal(std::chrono::milliseconds d) {
    const auto ms = std::max<int64_t>(d.count(), 1);
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    const int sig = ::sigtimedwait(&waited_, nullptr, &ts);
    return sig < 0 ? 0 : sig;
  }

  const std::string name_;
  const fs::path dir_;
  sigset_t waited_{};
  sigset_t inherited_{};
};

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
    if (!TheMarker().monitor.empty()) {
      if (Supervisor(TheMarker().monitor).Run() != 0) {
        return Failf("service {} given up, see {}", cfg_.name, (dir_ / "output.log").string());
      }
      return Ok();
    }
    return internal::RunUntilStopSignal(program);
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
    std::error_code ec;
    fs::remove(dir_ / "child.pid", ec);  // left by a supervisor that was killed
    // Working folder "/" so the service holds no caller's folder busy.
    auto started = StartDetached(exe, {},
                                 DetachOptions{.output_file = dir_ / "output.log",
                                               .environment = {{kMonitorEnv, cfg_.name}},
                                               .working_dir = "/"});
    if (!started) return Failf("service {}: start failed: {}", cfg_.name, started.error().text());
    const int64_t pid = *started;
    TAVRIX_RETURN_IF_ERROR(WriteFileAtomic(dir_ / "pid", std::to_string(pid) + "\n"));
    // Wait until the supervisor has seen the service's process last kStartWatch (it writes
    // child.pid then), so an executable that ends at once (a broken build the update
    // applier just installed) is reported as a failed start. Until it has executed the
    // registered file the supervisor may still show its parent's executable.
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      if (Exists(dir_ / "child.pid")) return Ok();
      if (ProcessAlive(pid, exe)) {
        seen = true;
      } else if (seen || !ProcessExists(pid)) {
        return Failf("service {}: process exited at start", cfg_.name);
      }
    }
    return Ok();  // running, though slow to start; its output log will tell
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

namespace internal {

Status RunUntilStopSignal(ServiceProgram& program) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the program starts its threads, so they inherit the mask and the stop
  // request is taken here only.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  TAVRIX_RETURN_IF_ERROR(program.Start());
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return program.Stop();
}

bool SystemdRuns(const fs::path& run_dir) {
  std::error_code ec;
  return fs::is_directory(run_dir, ec);
}

bool UseSystemd(bool systemd_runs, const std::string& service_root, bool supervisor) {
  return systemd_runs && service_root.empty() && !supervisor;
}

}  // namespace internal

Result<std::unique_ptr<ServiceControl>> NewServiceControl(const ServiceConfig& config) {
  if (config.name.empty() || config.name.find('/') != std::string::npos || config.name == "." ||
      config.name == "..")
    return Failf("invalid service name {:?}", config.name);
  const char* root = std::getenv("TAVRIX_SERVICE_ROOT");
  if (internal::UseSystemd(internal::SystemdRuns(), root != nullptr ? root : "",
                           !TheMarker().monitor.empty())) {
    return internal::NewSystemdServiceControl(config, {});
  }
  return std::unique_ptr<ServiceControl>(new LinuxServiceControl(config));
}

// Only the marker tells: anything a systemd unit starts, down to a shell in a user unit or a
// CI job, inherits INVOCATION_ID, so that variable says nothing about this process.
bool IsInteractive() { return !TheMarker().present && TheMarker().monitor.empty(); }

std::optional<int> SuperviseIfSupervisor() {
  if (TheMarker().monitor.empty()) return std::nullopt;
  return Supervisor(TheMarker().monitor).Run();
}

}  // namespace tavrix::platform
