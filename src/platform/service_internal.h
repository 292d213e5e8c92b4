// The pieces of the Linux service-control wrapper shared by its two drivers (the built-in
// service manager in service_linux.cc, systemd in service_systemd_linux.cc) and reached by
// their tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/service.h"

namespace tavrix::platform::internal {

// Where the systemd driver finds systemd.
struct SystemdHost {
  // The systemctl program: a bare name is looked up on PATH.
  std::filesystem::path systemctl = "systemctl";
  // Where `install` writes a unit for an executable no package installed one for, and
  // `uninstall` removes it again.
  std::filesystem::path unit_dir = "/etc/systemd/system";
  // Where packages put their units (the .deb's pellar-rk7-tavrix.service).
  std::vector<std::filesystem::path> package_unit_dirs = {"/lib/systemd/system",
                                                          "/usr/lib/systemd/system"};
};

// Whether systemd manages this machine: it runs as the system's service manager (it made
// `run_dir`, which only the running systemd does).
bool SystemdRuns(const std::filesystem::path& run_dir = "/run/systemd/system");

// Whether `install`, `start`, `stop` and `remove` go through systemctl: systemd runs, no
// TAVRIX_SERVICE_ROOT names a root folder of the built-in manager (`service_root`, empty
// when unset), and this process is not a supervisor of the built-in manager.
bool UseSystemd(bool systemd_runs, const std::string& service_root, bool supervisor);

// The wrapper over systemctl for the unit "<name>.service".
std::unique_ptr<ServiceControl> NewSystemdServiceControl(ServiceConfig config, SystemdHost host);

// The unit `install` writes for `exe` when no package installed one.
std::string SystemdUnit(const ServiceConfig& config, const std::filesystem::path& exe);

// Runs `program` until SIGTERM or SIGINT, then stops it: what a service's process does
// under either manager.
Status RunUntilStopSignal(ServiceProgram& program);

}  // namespace tavrix::platform::internal
