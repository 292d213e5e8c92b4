// The service-control wrapper: installs, removes, starts, stops and queries the agent's
// service, and runs the current process as that service.
//
// Windows: the service control manager. Linux, where systemd runs and TAVRIX_SERVICE_ROOT
// is unset: the unit "<name>.service" through systemctl (install enables it, writing it to
// /etc/systemd/system first when no package installed it; remove disables it and removes
// such a written unit). Linux otherwise: a small built-in service manager that keeps
// one registration folder per service under a root folder (TAVRIX_SERVICE_ROOT, default
// /var/lib/tavrix/services): install records the executable, start spawns it detached with
// no arguments as the service's supervisor, which runs it again with a marker in its
// environment and restarts it when it dies without a stop request (5 s, 30 s, 60 s; given
// up after 5 failures in 10 minutes); stop sends SIGTERM and waits for the exit.
//
// Thread-safety: a ServiceControl is used from one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace tavrix::platform {

enum class ServiceStatus { kUnknown, kRunning, kStopped };

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
};

// What the service manager drives while the process runs as a service.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  // Called when the service starts; must return promptly (start the work in a thread).
  virtual Status Start() = 0;
  // Called on the stop request; returns once the work ended or gave up waiting.
  virtual Status Stop() = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // verb: "install", "uninstall", "start" or "stop". Any other verb is an error.
  virtual Status Control(const std::string& verb) = 0;
  // The service's status; an error when it is not installed.
  virtual Result<ServiceStatus> QueryStatus() = 0;
  // Runs the current process as the service until the service manager stops it.
  virtual Status Run(ServiceProgram& program) = 0;
};

// Whether the service is installed: its status is known. A failed query (no such service)
// counts as not installed.
inline bool ServiceInstalled(ServiceControl& control) {
  auto s = control.QueryStatus();
  return s && *s != ServiceStatus::kUnknown;
}

// Whether the service runs; a failed query counts as not running.
inline bool ServiceRunning(ServiceControl& control) {
  auto s = control.QueryStatus();
  return s && *s == ServiceStatus::kRunning;
}

// The wrapper for this platform, configured with the service's identity; the installed
// service starts the current executable with no arguments.
Result<std::unique_ptr<ServiceControl>> NewServiceControl(const ServiceConfig& config);

// Linux: when the built-in manager's `start` made this process the service's supervisor,
// supervises the service until it is stopped or given up and gives the exit code (0 after
// a stop); nothing otherwise, and always nothing on Windows. ServiceControl::Run does this
// itself; a program that never calls Run (a test program registered as a service) calls
// it first.
std::optional<int> SuperviseIfSupervisor();

// False when the process was started by the service manager, true otherwise (also when it
// cannot tell).
bool IsInteractive();

}  // namespace tavrix::platform
