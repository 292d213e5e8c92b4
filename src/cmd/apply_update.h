// The `apply-update` verb: the staged new executable, started by the running agent, replaces
// the installed executable (update/apply.h) and logs what it does as JSON lines on standard
// output, which the agent points at the applier's log file.
//
// Flags: -target, -data-dir, -version (all required), -pid, -settle, -health-wait.
//
// Thread-safety: one call at a time.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "logging/handlers.h"
#include "platform/service.h"
#include "update/apply.h"

namespace tavrix::cmd {

struct ApplyUpdateOptions {
  std::filesystem::path target;
  std::filesystem::path data_dir;
  std::string version;
  int pid = 0;
  Duration settle = update::kDefaultSettle;
  Duration health_wait = update::kDefaultHealthWait;
};

// Reads the verb's flags (one or two hyphens, the value next or after "="; durations such as
// "5s", "3m", "1m30s"). Help goes to standard output and a flag problem to `err`, each
// returned as an error carrying ops::FlagStop; a missing target, data folder or version is an
// error.
Result<ApplyUpdateOptions> parseApplyUpdate(std::span<const std::string> args, std::FILE* err);

// What applyUpdate works with; every member left empty means the real one.
struct ApplyUpdateDeps {
  platform::ServiceControl* service = nullptr;  // the agent's service
  Clock* clock = nullptr;                       // SystemClock()
  std::shared_ptr<logging::LineOutput> out;     // standard output, flushed after each line
  std::FILE* err = nullptr;                     // standard error, for flag problems
  std::filesystem::path staged;                 // the running executable
};

// Runs the verb on `args` (the arguments after the verb). The error text is what follows
// "apply-update failed: ".
Status applyUpdate(std::span<const std::string> args, const ApplyUpdateDeps& deps = {});

}  // namespace tavrix::cmd
