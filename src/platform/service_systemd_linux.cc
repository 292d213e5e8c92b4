// The service-control wrapper over systemd: the unit "<name>.service" driven by systemctl.
//
// `install` enables the unit. A package (the .deb) installs the unit itself; for an
// executable copied by hand, `install` first writes a unit for it to the unit folder and
// has systemd read it again, and `uninstall` removes only a unit it wrote (recognised by
// its first line). The service counts as installed while the unit is enabled, and as
// running while systemd has it active (also while it starts, stops or reloads).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service_internal.h"
#include "platform/sysinfo.h"

namespace tavrix::platform::internal {
namespace {

using namespace std::chrono_literals;

// The first line of a unit `install` wrote; a unit without it is left alone.
constexpr std::string_view kWrittenMark = "# Written by `tavrix install`";
// A process that ends within this time of its start is a failed start.
constexpr auto kStartWatch = 500ms;
// systemctl stop waits for the unit's own stop limit (TimeoutStopSec=30s, then SIGKILL).
constexpr auto kSystemctlLimit = 60s;

std::string FirstLine(std::string_view text) {
  const size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// `name` on PATH when it has no slash; as it is otherwise, or when PATH has no such program.
fs::path FindProgram(const fs::path& name) {
  if (name.string().find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

class SystemdServiceControl : public ServiceControl {
 public:
  SystemdServiceControl(ServiceConfig cfg, SystemdHost host)
      : cfg_(std::move(cfg)), host_(std::move(host)), unit_(cfg_.name + ".service") {}

  Status Control(const std::string& verb) override {
    if (verb == "install") return Install();
    if (verb == "uninstall") return Uninstall();
    if (verb == "start") return Start();
    if (verb == "stop") return Stop();
    return Failf("unknown service action {:?}", verb);
  }

  Result<ServiceStatus> QueryStatus() override {
    TAVRIX_ASSIGN_OR_RETURN(bool enabled, Enabled());
    if (!enabled) return Failf("service {} is not installed", cfg_.name);
    TAVRIX_ASSIGN_OR_RETURN(bool active, Active());
    return active ? ServiceStatus::kRunning : ServiceStatus::kStopped;
  }

  Status Run(ServiceProgram& program) override { return RunUntilStopSignal(program); }

 private:
  struct Answer {
    int exit_code;
    std::string first_line;
    std::string output;
  };

  Result<Answer> Systemctl(std::vector<std::string> args) {
    const fs::path program = FindProgram(host_.systemctl);
    auto run =
        RunAndWait(std::stop_token(), program, args, RunOptions{.time_limit = kSystemctlLimit});
    if (!run) return Fail(Wrapf(run.error(), "systemctl: {}", run.error()));
    return Answer{run->exit_code, FirstLine(run->output), run->output};
  }

  // Runs a systemctl command that must succeed.
  Status Must(std::vector<std::string> args) {
    const std::string what = args.front();
    TAVRIX_ASSIGN_OR_RETURN(Answer a, Systemctl(std::move(args)));
    if (a.exit_code != 0) {
      std::string out = a.output;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      return Failf("systemctl {} {}: exit code {}{}{}", what, unit_, a.exit_code,
                   out.empty() ? "" : ": ", out);
    }
    return Ok();
  }

  // `systemctl is-enabled`: the unit starts with the system (or is pulled in some other
  // way systemd accepts as installed).
  Result<bool> Enabled() {
    TAVRIX_ASSIGN_OR_RETURN(Answer a, Systemctl({"is-enabled", unit_}));
    const std::string& s = a.first_line;
    return s == "enabled" || s == "enabled-runtime" || s == "linked" || s == "linked-runtime" ||
           s == "alias" || s == "static" || s == "indirect" || s == "generated";
  }

  Result<bool> Active() {
    TAVRIX_ASSIGN_OR_RETURN(Answer a, Systemctl({"is-active", unit_}));
    const std::string& s = a.first_line;
    return s == "active" || s == "activating" || s == "deactivating" || s == "reloading" ||
           s == "refreshing";
  }

  bool UnitFileKnown() {
    if (Exists(host_.unit_dir / unit_)) return true;
    for (const auto& dir : host_.package_unit_dirs) {
      if (Exists(dir / unit_)) return true;
    }
    return false;
  }

  bool UnitWrittenByUs() {
    auto text = ReadFile(host_.unit_dir / unit_);
    return text && FirstLine(*text) == kWrittenMark;
  }

  Status Install() {
    TAVRIX_ASSIGN_OR_RETURN(bool enabled, Enabled());
    if (enabled) return Failf("service {} already exists", cfg_.name);
    if (!UnitFileKnown()) {
      const fs::path exe = ExecutablePath();
      if (exe.empty()) return Failf("cannot determine the executable path");
      TAVRIX_RETURN_IF_ERROR(MakeDirs(host_.unit_dir));
      TAVRIX_RETURN_IF_ERROR(WriteFileAtomic(host_.unit_dir / unit_, SystemdUnit(cfg_, exe)));
      TAVRIX_RETURN_IF_ERROR(Must({"daemon-reload"}));
    }
    return Must({"enable", unit_});
  }

  Status Uninstall() {
    TAVRIX_ASSIGN_OR_RETURN(bool enabled, Enabled());
    if (!enabled) return Failf("service {} is not installed", cfg_.name);
    TAVRIX_ASSIGN_OR_RETURN(bool active, Active());
    if (active) TAVRIX_RETURN_IF_ERROR(Must({"stop", unit_}));
    TAVRIX_RETURN_IF_ERROR(Must({"disable", unit_}));
    if (UnitWrittenByUs()) {
      std::error_code ec;
      fs::remove(host_.unit_dir / unit_, ec);
      if (ec) return Failf("remove {}: {}", (host_.unit_dir / unit_).string(), ec.message());
      TAVRIX_RETURN_IF_ERROR(Must({"daemon-reload"}));
    }
    return Ok();
  }

  Status Start() {
    TAVRIX_ASSIGN_OR_RETURN(bool enabled, Enabled());
    if (!enabled) return Failf("service {} is not installed", cfg_.name);
    TAVRIX_ASSIGN_OR_RETURN(bool active, Active());
    if (active) return Failf("service {} is already running", cfg_.name);
    TAVRIX_RETURN_IF_ERROR(Must({"start", unit_}));
    // systemd reports a simple service started once its process runs; one that ends at
    // once (a broken build the update applier just installed) is a failed start, which
    // the caller must hear of.
    std::this_thread::sleep_for(kStartWatch);
    TAVRIX_ASSIGN_OR_RETURN(Answer a, Systemctl({"is-active", unit_}));
    if (a.first_line != "active") {
      return Failf("service {}: process exited at start (systemd says {:?}; see journalctl -u {})",
                   cfg_.name, a.first_line, unit_);
    }
    return Ok();
  }

  Status Stop() {
    TAVRIX_ASSIGN_OR_RETURN(bool enabled, Enabled());
    if (!enabled) return Failf("service {} is not installed", cfg_.name);
    TAVRIX_ASSIGN_OR_RETURN(bool active, Active());
    if (!active) return Failf("service {} is not running", cfg_.name);
    return Must({"stop", unit_});
  }

  ServiceConfig cfg_;
  SystemdHost host_;
  std::string unit_;
};

}  // namespace

std::string SystemdUnit(const ServiceConfig& config, const fs::path& exe) {
  return fmt::format(
      "{}\n"
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=10min\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "WorkingDirectory=/\n"
      "Environment=TAVRIX_SERVICE_NAME={}\n"
      "Restart=on-failure\n"
      "RestartSec=5s\n"
      "KillSignal=SIGTERM\n"
      // The self-update applier the agent starts stops and starts the unit itself.
      "KillMode=process\n"
      "TimeoutStopSec=30s\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kWrittenMark, config.display_name, exe.string(), config.name);
}

std::unique_ptr<ServiceControl> NewSystemdServiceControl(ServiceConfig config, SystemdHost host) {
  return std::make_unique<SystemdServiceControl>(std::move(config), std::move(host));
}

}  // namespace tavrix::platform::internal
