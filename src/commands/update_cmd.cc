#include "commands/update_cmd.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "platform/filesystem.h"
#include "platform/sysinfo.h"
#include "update/stage.h"
#include "update/version.h"

namespace tavrix::commands {
namespace {

wire::CommandResult Answer(std::string_view outcome, std::string error) {
  return wire::CommandResult{std::string(outcome), std::move(error), {}};
}

}  // namespace

Duration applierHealthWait(Duration checkin_interval) {
  return std::max<Duration>(std::chrono::minutes(3),
                            3 * checkin_interval + std::chrono::seconds(60));
}

UpdateCommand::UpdateCommand(Deps deps)
    : deps_(std::move(deps)), release_wait_("release download", deps_.Log) {}

checkin::CommandHandler UpdateCommand::Handler() {
  return [this](std::stop_token st, const wire::Command& cmd) {
    return execUpdateAgent(std::move(st), cmd);
  };
}

wire::CommandResult UpdateCommand::execUpdateAgent(std::stop_token st, const wire::Command& cmd) {
  const log::Logger& log = deps_.Log;
  auto parsed = wire::parseUpdateAgentPayload(cmd.payload);
  if (!parsed) return Answer(checkin::kOutcomeFailed, "bad payload: " + parsed.error().text());
  const wire::updateAgentPayload& p = *parsed;
  if (p.version.empty() || p.url.empty() || p.sha256.empty()) {
    return Answer(checkin::kOutcomeFailed, "payload requires version, url and sha256");
  }

  if (update::CompareVersions(deps_.Version, p.version) >= 0) {
    log.Info("update command already satisfied",
             {{"running", deps_.Version}, {"requested", p.version}});
    return checkin::okWithPayload(
        wire::ToJSON(wire::UpdateAgentResultPayload{deps_.Version, false}));
  }
  if (auto plain = update::checkPlainVersion(p.version); !plain) {
    return Answer(checkin::kOutcomeFailed, plain.error().text());
  }
  // A second applier would race the first over the installed executable.
  if (applier_started_.load()) {
    return Answer(checkin::kOutcomeRetryable, "an update is already being applied");
  }

  Clock& clock = deps_.Clock != nullptr ? *deps_.Clock : SystemClock();
  if (const Duration left = release_wait_.Remaining(clock.Monotonic()); left > Duration::zero()) {
    return Answer(checkin::kOutcomeRetryable,
                  fmt::format("the release server asked to wait {} more before the next download",
                              FormatDuration(std::chrono::ceil<std::chrono::seconds>(left))));
  }
  auto staged = deps_.Stage ? deps_.Stage(st, deps_.DataDir, log, p.version, p.url, p.sha256)
                            : update::Stage(st, deps_.DataDir, log, p.version, p.url, p.sha256,
                                            platform::RealFileSystem(), deps_.Proxy);
  release_wait_.Note(clock.Monotonic(), staged ? std::nullopt : RetryAfterOf(staged.error()),
                     staged.has_value());
  if (!staged) {
    return Answer(
        update::IsTransient(staged.error()) ? checkin::kOutcomeRetryable : checkin::kOutcomeFailed,
        staged.error().text());
  }

  Result<std::filesystem::path> exe = std::filesystem::path();
  if (deps_.ExePath) {
    exe = deps_.ExePath();
  } else if (auto found = platform::ExecutablePath(); !found.empty()) {
    exe = std::move(found);
  } else {
    exe = Fail(Error("the running executable's path cannot be determined"));
  }
  if (!exe) {
    return Answer(checkin::kOutcomeFailed, "locate the installed binary: " + exe.error().text());
  }

  // The new build starts without the directives this process received: its first
  // check-ins follow the configured interval, not a shorter directive.
  const Duration wait = applierHealthWait(deps_.Cfg.ConfiguredCheckinInterval());
  Status spawned = deps_.Spawn
                       ? deps_.Spawn(*staged, *exe, deps_.DataDir, p.version, log, wait)
                       : update::SpawnApply(*staged, *exe, deps_.DataDir, p.version, log, wait);
  if (!spawned) return Answer(checkin::kOutcomeFailed, spawned.error().text());
  applier_started_.store(true);

  log.Warn("update staged and verified — the agent will now be restarted by the applier",
           {{"from", deps_.Version}, {"to", p.version}});
  return checkin::okWithPayload(wire::ToJSON(wire::UpdateAgentResultPayload{p.version, true}));
}

}  // namespace tavrix::commands
