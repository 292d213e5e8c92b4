// UPDATE_AGENT: the backend asks the agent to install another version. The agent stages and
// verifies the release (update/stage.h), starts the applier and answers; the applier then
// stops the service, swaps the executables and restarts it (update/apply.h). Once an applier
// has been started, further UPDATE_AGENT commands are answered "RETRYABLE" ("an update is
// already being applied") until this process ends, so two appliers never race over the
// installed executable. A release server that answered a download 429 or 503 with
// Retry-After gets no download before that wait has passed: the commands meanwhile are
// answered "RETRYABLE" at once.
//
// The applier is told how long the new build may take to check in: the larger of 3 minutes
// and three check-in intervals plus a minute, since a new process checks in first one interval
// after its start.
//
// Registration (run wiring):
//
//   UpdateCommand update({.Version = version, .DataDir = data_dir, .Cfg = runtime,
//                                .Log = log});
//   dispatcher.Register("UPDATE_AGENT", update.Handler());
//
// Thread-safety: runs on the check-in loop's thread only.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/pacing.h"
#include "checkin/dispatch.h"
#include "config/runtime.h"
#include "net/http.h"
#include "wire/commands.h"
#include "wire/wire.h"

namespace tavrix::commands {

// The health wait handed to the applier: max(3 min, 3 × interval + 60 s).
Duration applierHealthWait(Duration checkin_interval);

class UpdateCommand {
 public:
  using StageFn = std::function<Result<std::filesystem::path>(
      std::stop_token, const std::filesystem::path& data_dir, const log::Logger&,
      std::string_view version, std::string_view url, std::string_view sha256)>;
  using SpawnFn =
      std::function<Status(const std::filesystem::path& staged, const std::filesystem::path& target,
                           const std::filesystem::path& data_dir, std::string_view version,
                           const log::Logger&, std::optional<Duration> health_wait)>;
  using ExePathFn = std::function<Result<std::filesystem::path>()>;

  struct Deps {
    std::string Version;  // the running build's
    std::filesystem::path DataDir;
    config::Runtime& Cfg;  // the check-in interval, read when an applier is started
    log::Logger Log;
    // Seams for tests; empty: update::Stage, update::SpawnApply and the running executable's
    // path (an error when it cannot be found).
    StageFn Stage;
    SpawnFn Spawn;
    ExePathFn ExePath;
    net::ProxySettings Proxy;          // releases are downloaded through it when its URL is set
    ::tavrix::Clock* Clock = nullptr;  // the release server's wait; null: SystemClock()
  };

  explicit UpdateCommand(Deps deps);

  // The dispatcher's handler; it holds `this`, which must outlive it.
  checkin::CommandHandler Handler();

  wire::CommandResult execUpdateAgent(std::stop_token st, const wire::Command& cmd);

  // True once an applier was started by this process.
  bool applierStarted() const { return applier_started_.load(); }

 private:
  Deps deps_;
  std::atomic<bool> applier_started_{false};
  ServerWait release_wait_;
};

}  // namespace tavrix::commands
