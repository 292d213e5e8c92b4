#include "checkin/agent.h"

#include <algorithm>
#include <chrono>

#include "base/time.h"
#include "config/remote.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "rk7/commands.h"
#include "state/status_file.h"
#include "update/marker.h"
#include "update/version.h"

namespace tavrix::checkin {

using namespace std::chrono_literals;

Duration withJitter(Duration d, const UniformSource& random) {
  const int64_t f = d.count() / 5;
  if (f <= 0) return d;
  return Duration(d.count() - f / 2 + random(f));
}

Duration backoffFor(Duration interval, int n, const UniformSource& random) {
  Duration d = interval;
  for (int i = 1; i < n; ++i) {
    d *= 2;
    if (d >= kMaxCheckinBackoff) {
      d = kMaxCheckinBackoff;
      break;
    }
  }
  return withJitter(d, random);
}

Duration backoffSpread(int failures, const UniformSource& random) {
  if (failures <= 0) return Duration::zero();
  const Duration window = FullJitterBackoff().Window(failures);
  return Duration(random(window.count() - 1));
}

Duration checkinPause(Duration interval, Duration prev_wait, Duration prev_duration,
                      bool prev_work_seen, int failures, Duration asked,
                      const UniformSource& random) {
  const Duration delay =
      nextCheckinDelay(interval, prev_wait, prev_duration, prev_work_seen, failures, random);
  if (asked <= delay) return delay + backoffSpread(failures, random);
  return PauseAfterFailure(FullJitterBackoff().Window(failures), asked,
                           [&](Duration bound) { return Duration(random(bound.count() - 1)); });
}

Duration nextCheckinDelay(Duration interval, Duration prev_wait, Duration prev_duration,
                          bool prev_work_seen, int failures, const UniformSource& random) {
  if (failures > 0) return backoffFor(interval, failures, random);
  if (prev_wait <= Duration::zero()) return withJitter(interval, random);
  if (prev_work_seen) return Duration::zero();
  // Held at least half its wait: the backend had nothing and kept the request; ask again.
  if (prev_duration >= prev_wait / 2) return Duration::zero();
  return withJitter(interval, random);
}

Agent::Agent(Deps deps)
    : deps_(std::move(deps)),
      checkin_wait_("checkin", deps_.Log),
      results_wait_("command results", deps_.Log),
      rng_(std::random_device{}()) {
  if (!deps_.Random) {
    deps_.Random = [this](int64_t max) {
      return std::uniform_int_distribution<int64_t>(0, max)(rng_);
    };
  }
}

void Agent::Run(std::stop_token st) {
  hostname_ = platform::HostName();
  int failures = 0;
  Duration prev_wait{0};
  Duration prev_duration{0};
  bool prev_work_seen = false;
  // A build that has just replaced another (the health marker names another version) checks
  // in at once: the update applier is waiting for that check-in to keep it.
  const auto marker = update::readHealth(deps_.DataDir);
  bool at_once = marker && marker->version != deps_.Version;
  bool first = true;
  while (true) {
    const Duration delay =
        at_once ? Duration::zero()
                : checkinPause(deps_.Cfg.CheckinInterval(), prev_wait, prev_duration,
                               prev_work_seen, failures,
                               checkin_wait_.Remaining(deps_.Clock.Monotonic()), deps_.Random);
    at_once = false;
    if (first) writeStarting(delay);
    first = false;
    // A zero delay still reports a stop that has already been requested.
    if (!deps_.Clock.Sleep(st, delay)) return;

    const Duration wait = deps_.Cfg.CheckinWait();
    const auto started = deps_.Clock.Monotonic();
    CheckinOutcome out = checkinOnce(st, wait);
    prev_duration = deps_.Clock.Monotonic() - started;
    prev_wait = wait;
    prev_work_seen = out.WorkSeen;
    if (st.stop_requested()) return;

    if (out.Error) {
      ++failures;
      deps_.Log.Warn("checkin failed", {{"error", *out.Error}, {"consecutiveFailures", failures}});
    } else {
      failures = 0;
    }
    writeStatus(out, failures);
  }
}

state::AgentStatus Agent::currentStatus() {
  const HealthSnapshot h = deps_.Health.Snapshot();
  if (pid_ == 0) {
    pid_ = platform::CurrentProcessId();
    process_start_ = platform::ProcessStartTime(pid_);
  }
  return {
      .At = deps_.Clock.Now(),
      .Version = deps_.Version,
      .Rk7Status = h.Pos.status,
      .Rk7LastOkAt = h.Pos.last_ok_at,
      .LastCheckinOkAt = last_ok_at_,
      .CheckinIntervalSeconds =
          std::chrono::duration_cast<std::chrono::seconds>(deps_.Cfg.CheckinInterval()).count(),
      .Pid = pid_,
      .ProcessStart = process_start_,
      .Rk7PinMismatch = h.Rk7PinMismatch,
      .LocalFaultFolder = h.LocalFaultFolder,
      .LocalFaultError = h.LocalFaultError,
      .LocalFaultDiskFull = h.LocalFaultDiskFull,
      .SpoolFull = h.SpoolFull,
      .SpoolFullFloor = h.SpoolFullFloor,
      .SpoolFullError = h.SpoolFullError,
  };
}

void Agent::writeStarting(Duration first_checkin) {
  state::AgentStatus s = currentStatus();
  s.Starting = true;
  s.FirstCheckinAt = s.At + std::chrono::duration_cast<std::chrono::seconds>(first_checkin);
  if (Status written = state::WriteStatusFile(deps_.DataDir, s); !written) {
    deps_.Log.Warn("writing the agent status file failed", {{"error", written.error()}});
  }
}

void Agent::writeStatus(const CheckinOutcome& out, int failures) {
  state::AgentStatus s = currentStatus();
  s.CheckinOk = !out.Error.has_value();
  s.CheckinError = out.Error ? out.Error->text() : "";
  s.FailuresInARow = failures;
  if (out.Error) {
    const auto* http = out.Error->As<backend::HTTPError>();
    s.CheckinRefused = http != nullptr && (http->status_code == 401 || http->status_code == 403);
  }
  if (Status written = state::WriteStatusFile(deps_.DataDir, s); !written) {
    deps_.Log.Debug("writing the agent status file failed", {{"error", written.error()}});
  }
}

CheckinOutcome Agent::checkinOnce(std::stop_token st, Duration wait) {
  refreshIdentity(st);
  wire::CheckinRequest req = buildHeartbeat();
  if (wait > Duration::zero()) {
    req.wait_seconds =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  }

  // The long-poll client has no time limit of its own: bound the held call here. Only the
  // call: the commands of the answer run under the loop's own token.
  std::optional<Deadline> deadline;
  if (wait > Duration::zero()) deadline.emplace(deps_.Clock, wait + kCheckinHoldGrace, st);
  auto resp = deps_.Backend.Checkin(deadline ? deadline->token() : st, req);
  deadline.reset();
  if (!resp) {
    checkin_wait_.Note(deps_.Clock.Monotonic(), RetryAfterOf(resp.error()));
    return {false, resp.error()};
  }
  checkin_wait_.Note(deps_.Clock.Monotonic(), std::nullopt, /*ok=*/true);

  last_ok_at_ = deps_.Clock.Now();
  markHealthy();

  bool work_seen = false;
  if (resp->HasConfig()) work_seen = applyRemoteConfig(resp->config);
  if (resp->directives) applyDirectives(*resp->directives);

  Duration posting{0};  // spent posting results in this check-in
  for (size_t i = 0; i < resp->commands.size(); ++i) {
    const wire::Command& cmd = resp->commands[i];
    if (st.stop_requested()) {
      return {work_seen, Error("checkin: stopped before every command of the answer ran")};
    }
    if (posting >= kResultPostBudget) {
      // The backend hands the rest out again; their results, and those not posted, follow
      // from the next check-in on (a final one from the stored result).
      deps_.Log.Warn("posting command results took too long, leaving the rest for the next checkin",
                     {{"left", static_cast<int64_t>(resp->commands.size() - i)}});
      break;
    }
    if (cmd.id.empty()) {
      // Nothing to answer it under.
      deps_.Log.Warn("command without an id skipped",
                     {{"type", cmd.type}, {"error", cmd.decode_error}});
      continue;
    }
    Executed done = deps_.Commands.execute(st, cmd);
    // Only a final outcome is work: a command that keeps coming back "RETRYABLE" (RK7 down)
    // must not make a long-polling loop ask again at once.
    if (!done.FromStore && done.Result.outcome != kOutcomeRetryable) work_seen = true;
    if (results_wait_.Remaining(deps_.Clock.Monotonic()) > Duration::zero()) {
      // The backend asked for no results yet; the redelivery is answered from the store.
      continue;
    }
    const auto started = deps_.Clock.Monotonic();
    Status posted = [&] {
      Deadline budget(deps_.Clock, kResultPostBudget - posting, st);
      return deps_.Backend.PostCommandResult(budget.token(), cmd.id, done.Result.outcome,
                                             done.Result.error, done.Result.payload);
    }();
    posting += deps_.Clock.Monotonic() - started;
    results_wait_.Note(deps_.Clock.Monotonic(),
                       posted ? std::nullopt : RetryAfterOf(posted.error()), posted.has_value());
    if (!posted) {
      // Not posted again later: a redelivery is answered from the stored result.
      deps_.Log.Warn("posting command result failed",
                     {{"commandId", cmd.id}, {"error", posted.error()}});
    }
  }
  return {work_seen, std::nullopt};
}

void Agent::markHealthy() {
  const auto now = deps_.Clock.Monotonic();
  if (marked_at_ && now - *marked_at_ < kHealthMarkerRefresh) return;
  if (Status marked = update::MarkHealthy(deps_.DataDir, deps_.Version, deps_.Clock); !marked) {
    // Tried again at the next successful check-in.
    deps_.Log.Debug("recording the health marker failed", {{"error", marked.error()}});
    return;
  }
  marked_at_ = now;
}

void Agent::refreshIdentity(std::stop_token st) {
  if (deps_.Health.IdentityAge() < kIdentityMaxAge) return;
  auto info = rk7::GetSystemInfo(st, deps_.RK7);
  if (!info) {
    // The identity stays as it was and stays due: the next check-in tries again.
    deps_.Health.RK7Error(info.error());
    return;
  }
  deps_.Health.RK7OK();
  deps_.Health.SetIdentity(*info);
}

wire::CheckinRequest Agent::buildHeartbeat() {
  const HealthSnapshot h = deps_.Health.Snapshot();
  const spool::Spool::QueueCounts counts = deps_.Spool.Counts();
  wire::CheckinRequest r;
  r.agent_version = deps_.Version;
  r.config_revision = deps_.Cfg.ConfigRevision();
  r.started_at = h.StartedAt;
  r.pos = h.Pos;
  r.stats.open_orders_tracked = static_cast<int>(h.OpenOrders);
  r.stats.spool_pending = counts.Pending;
  r.stats.spool_dead = counts.Dead;
  r.stats.spool_full = h.SpoolFull;
  // A queue that grows for days without a word is what the backend must be able to see.
  if (auto oldest = deps_.Spool.OldestPendingAt()) {
    r.stats.spool_oldest_pending_seconds = std::max<int64_t>(
        0, std::chrono::floor<std::chrono::seconds>(deps_.Clock.Now() - *oldest).count());
  }
  if (!h.LastPollAt.empty()) {
    if (auto at = ParseRFC3339(h.LastPollAt)) r.stats.last_poll_at = *at;
  }
  r.stats.commands_executed = h.CommandsExecuted;
  r.host.hostname = hostname_;
  r.host.os = std::string(kHostOS);
  r.host.clock = deps_.Clock.Now();
  return r;
}

bool Agent::applyRemoteConfig(std::string_view raw) {
  auto remote = config::ParseRemote(raw);
  if (!remote) {
    deps_.Log.Error("remote config unparsable, keeping current revision",
                    {{"error", remote.error()}});
    return false;
  }
  const int64_t applied = deps_.Cfg.ConfigRevision();
  if (remote->Revision < applied) {
    deps_.Log.Warn("remote config older than applied, ignoring",
                   {{"got", remote->Revision}, {"applied", applied}});
    return false;
  }
  // A backend may send the applied configuration with every answer: nothing to do then.
  if (remote->Revision == applied) return false;
  if (Status saved = config::SaveRemote(deps_.DataDir, raw); !saved) {
    // Applied in memory anyway; a restart falls back to the file's older revision.
    deps_.Log.Error("persisting remote config failed", {{"error", saved.error()}});
  }
  deps_.Cfg.SetRemote(*remote);
  if (deps_.LogSetup != nullptr) {
    deps_.LogSetup->SetLevel(remote->LogLevel);
    deps_.LogSetup->InitSentry(remote->SentryDSN, deps_.Version, "production",
                               remote->VenuePublicID, deps_.Log);
  }
  deps_.Log.Info("remote config applied", {{"revision", remote->Revision}});
  return true;
}

void Agent::applyDirectives(const wire::Directives& d) {
  deps_.Cfg.SetDirectives(d.checkin_interval_seconds, d.poll_interval_seconds,
                          d.checkin_wait_seconds);
  if (deps_.DrainRate) deps_.DrainRate(d.spool_drain_per_second);
  if (!d.min_supported_version.empty() &&
      update::CompareVersions(deps_.Version, d.min_supported_version) < 0) {
    deps_.Log.Error("agent version below backend minSupportedVersion — update required",
                    {{"version", deps_.Version}, {"minSupportedVersion", d.min_supported_version}});
  } else if (!d.latest_version.empty() &&
             update::CompareVersions(deps_.Version, d.latest_version) < 0) {
    deps_.Log.Warn("agent version is stale", {{"version", deps_.Version},
                                              {"latestVersion", d.latest_version},
                                              {"channel", d.update_channel}});
  }
}

}  // namespace tavrix::checkin
