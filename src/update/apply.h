// The update applier: the staged new executable, started by the old agent with the verb
// `apply-update`, gives the old agent a moment to post its command result, stops the service,
// installs itself over the installed executable (keeping the previous one as <target>.old),
// starts the service again and waits until the new build proves itself with a check-in (a
// health marker of its version that replaced the one found before the start,
// update/marker.h). A new build that does not start or does not check in in time is rolled
// back: it is kept as <target>.failed-<version> and the previous executable is put back and
// started. Once the update is confirmed or rolled back, the staging folders of older versions
// are removed and only the newest <target>.failed-<version> is kept.
//
// A service that was stopped before the update is swapped and left stopped. Without a
// running service, the old agent (`pid`) must end within kStopWait; one that goes on running
// (a console `run`) is reported and nothing is swapped. Every wait is timed on the monotonic
// clock.
//
// The target path holds a complete executable, old or new, at every moment of the swap and of
// the rollback: the new one is written beside it and flushed, the backup is a hard link (or a
// copy) that leaves the target in place, and only a rename replaces the target.
//
//   update::ApplyParams p{.target = exe, .data_dir = data, .version = "0.9.0", .pid = old_pid};
//   if (auto st = update::Apply(p, log, service); !st) ...;  // service: platform/service.h
//
// Thread-safety: one Apply per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/filesystem.h"
#include "platform/service.h"

namespace tavrix::update {

inline constexpr Duration kDefaultSettle = std::chrono::seconds(5);
inline constexpr Duration kDefaultHealthWait = std::chrono::minutes(3);
// How long a stop of the service, or the end of the old process, is awaited.
inline constexpr Duration kStopWait = std::chrono::seconds(30);

struct ApplyParams {
  std::filesystem::path target;  // the installed executable
  std::filesystem::path staged;  // the new executable; empty: the running executable
  std::filesystem::path data_dir;
  std::string version;  // the version being installed
  int64_t pid = 0;      // the old agent's process; 0: none to wait for
  Duration settle = kDefaultSettle;
  Duration health_wait = kDefaultHealthWait;  // zero or less: kDefaultHealthWait
};

// Test seam: called at named points of the swap, so a test can end the process there.
// The points: "backup" (the backup exists), "copy" (part of the new executable is written
// beside the target), "installed" (the new executable replaced the target), "rollback-kept"
// (the failed executable is kept), "restored" (the previous executable is back).
using StepHook = std::function<void(std::string_view step)>;

// The swap and, when needed, the rollback (see the top of this file), with every file call on
// `fsys`. The service is installed when its status query succeeds with a known status, and
// is driven with the verbs "start" and "stop". Every failure is an error whose text the
// applier reports; a rolled-back update is the error
// "update to <version> rolled back: <cause>".
Status Apply(const ApplyParams& params, const log::Logger& log, platform::ServiceControl& service,
             Clock& clock = SystemClock(), const StepHook& hook = {},
             platform::FileSystem& fsys = platform::RealFileSystem());

// Succeeds as soon as `condition` holds, checking once a second; after `limit` (monotonic
// time) fails with
// "timed out after <limit>" (the limit written compactly: "30s", "3m0s", "1m30s").
Status waitFor(Duration limit, const std::function<bool()>& condition,
               Clock& clock = SystemClock());

// A duration written as the applier's flags take it: "5s", "90s", "3m", "1m30s", "250ms",
// "1h"; a sum of decimal numbers with the units h, m, s, ms. Anything else is an error.
Result<Duration> parseDuration(std::string_view text);
// The compact form: "30s", "3m0s", "1m30s", "1h0m0s", "250ms", "0s".
std::string compactDuration(Duration d);

}  // namespace tavrix::update
