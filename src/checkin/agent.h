// The "checkin" loop: how the backend reaches the agent. The agent never listens; it calls the
// backend with a heartbeat every check-in interval and gets back, in the answer, commands to
// run, a new remote configuration and directives. A successful check-in also refreshes the
// update health marker (the first of the process at once, then every few minutes).
//
// Long polling: when the directives set a wait, each heartbeat carries "waitSeconds" and the
// backend may hold the request that long. After a held request, or one that brought work (a
// command that ran to a final outcome, or a remote configuration of a higher revision than
// the applied one), the next check-in follows at once; an early answer with nothing to do
// waits an interval again. A command answered from its stored result, or answered
// "RETRYABLE", is no work, nor is the applied configuration sent again: a backend that keeps
// handing them out does not make the loop spin.
//
//   Agent agent({.Backend = client, .RK7 = rk7, .Spool = spool, .Cfg = runtime,
//                       .Health = health, .Log = log, .LogSetup = setup, .Version = version,
//                       .DataDir = data_dir, .Commands = dispatcher, .Clock = clock});
//   agent.Run(stop_token);
//
// Thread-safety: Run and the other methods belong to one thread (the loop's). The objects in
// Deps are shared with other loops and must be safe for concurrent use; they must outlive the
// agent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>

#include "backend/client.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/pacing.h"
#include "checkin/dispatch.h"
#include "checkin/health.h"
#include "config/runtime.h"
#include "logging/setup.h"
#include "rk7/doer.h"
#include "spool/spool.h"
#include "state/status_file.h"
#include "wire/wire.h"

namespace tavrix::checkin {

// Returns a uniformly random integer in [0, max] (both ends included); max >= 0.
using UniformSource = std::function<int64_t(int64_t max)>;

// The longest back-off between failed check-ins.
inline constexpr Duration kMaxCheckinBackoff = std::chrono::seconds(300);
// How much longer than its wait a held check-in may take before it is given up.
inline constexpr Duration kCheckinHoldGrace = std::chrono::seconds(15);
// The most one check-in spends posting command results; the commands left then wait for the
// next check-in, so a failing result endpoint does not hold up the heartbeat.
inline constexpr Duration kResultPostBudget = std::chrono::seconds(10);
// The health marker is written at the first successful check-in of the process and then
// refreshed after this long at the earliest; the status file carries the exact time of the
// last successful check-in in between.
inline constexpr Duration kHealthMarkerRefresh = std::chrono::minutes(5);
// The cash server's identity is read again when older than this.
inline constexpr Duration kIdentityMaxAge = std::chrono::minutes(10);
// What the backend expects in "host"."os".
inline constexpr std::string_view kHostOS = "windows/amd64";

// `d` within about ±10 %, on whole nanoseconds: with f = d/5, d - f/2 + random(f).
Duration withJitter(Duration d, const UniformSource& random);

// The pause after `n` (>= 1) failed check-ins in a row: the interval doubled n-1 times, held
// at 300 s once it reaches it, with jitter. An interval above 300 s is kept after the first
// failure and becomes 300 s from the second on.
Duration backoffFor(Duration interval, int n, const UniformSource& random);

// What a failed check-in's back-off gets on top of backoffFor, so that agents that lost the
// backend together do not come back in step: a full-jitter draw over the pusher's window
// (5 s doubled per failure, at most 5 minutes) after `failures` failures in a row; zero with
// none.
Duration backoffSpread(int failures, const UniformSource& random);

// The pause before the next check-in, from what the previous one did: the back-off while
// check-ins fail; the jittered interval when long polling was off; none when the previous
// check-in saw work or was held at least half its wait; otherwise (an early answer with
// nothing to do) the jittered interval.
Duration nextCheckinDelay(Duration interval, Duration prev_wait, Duration prev_duration,
                          bool prev_work_seen, int failures, const UniformSource& random);

// The pause before the next check-in as the loop takes it: nextCheckinDelay plus
// backoffSpread; or, when the check-in endpoint still asks for a longer wait `asked` (its
// Retry-After), that wait with a spread on top (PauseAfterFailure), so that a fleet told the
// same wait does not return in the same second.
Duration checkinPause(Duration interval, Duration prev_wait, Duration prev_duration,
                      bool prev_work_seen, int failures, Duration asked,
                      const UniformSource& random);

// What one check-in did.
struct CheckinOutcome {
  bool WorkSeen = false;
  std::optional<tavrix::Error> Error;
};

class Agent {
 public:
  struct Deps {
    backend::Client& Backend;
    rk7::Doer& RK7;
    spool::Spool& Spool;  // for its counts only
    config::Runtime& Cfg;
    checkin::Health& Health;
    log::Logger Log;
    logging::Setup* LogSetup = nullptr;  // null: remote log levels and DSNs are not applied
    std::string Version;
    std::filesystem::path DataDir;
    CommandExecutor& Commands;
    ::tavrix::Clock& Clock;  // every wait, "now", and how long a check-in took
    UniformSource Random;    // jitter; empty: a generator seeded from the system
    // Receives the backend's drain-rate directive (items a second, 0: the default); may be
    // empty.
    std::function<void(double)> DrainRate;
  };

  explicit Agent(Deps deps);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Reads the host name, then checks in until `st` fires: the first check-in one jittered
  // interval after the start (at once when the health marker names another version: this
  // build has just been installed by an update), the next ones as nextCheckinDelay says
  // (interval and wait read afresh from Cfg each time) or, when longer, the wait a 429 or 503
  // asked for with Retry-After, plus backoffSpread after a failure. A failed check-in is logged
  // with the count of failures in a row. The agent status file is written at the start (naming this
  // process and when the first check-in is due; a failed write is logged at Warn) and after
  // each check-in that `st` did not cut short (a failed write is logged at Debug). Returns
  // when `st` fires.
  void Run(std::stop_token st);

  // One check-in with the long-poll wait `wait` (0: none): refreshes the identity when due,
  // posts the heartbeat (the HTTP call bounded by now + wait + 15 s when waiting), marks the
  // agent healthy when due (markHealthy), applies the remote configuration and the directives of
  // the answer, then runs its commands in order under `st`, posting each result. When `st` fires
  // between two commands the rest are neither run nor answered, and the error says so; once posting
  // has taken kResultPostBudget the rest are left for the next check-in, and so are they while
  // the result endpoint's Retry-After runs (the commands still run; their stored results
  // answer the redelivery). A command without an id is skipped.
  CheckinOutcome checkinOnce(std::stop_token st, Duration wait);

  // Reads the cash server's identity when the one held is older than kIdentityMaxAge (or was
  // never read), recording RK7's state in Health either way.
  void refreshIdentity(std::stop_token st);

  // The heartbeat without "waitSeconds".
  wire::CheckinRequest buildHeartbeat();

  // Applies a remote configuration from a check-in answer unless it does not parse or its
  // revision is not above the applied one (an equal revision is left as it is, file and all):
  // saves the text byte for byte, installs it in Cfg and, with a LogSetup, sets the log level
  // and error reporting. True when applied.
  bool applyRemoteConfig(std::string_view raw);

  // Installs the numbers of the directives in Cfg and warns when the agent's version is below
  // the backend's minimum or its latest.
  void applyDirectives(const wire::Directives& d);

 private:
  // The status record's facts about this process, RK7 and the data folder, as of now.
  state::AgentStatus currentStatus();
  // Writes the agent status file at start: no check-in yet, the first due after `first_checkin`.
  void writeStarting(Duration first_checkin);
  // Writes the agent status file for a check-in that ended with `out` and `failures` in a row.
  void writeStatus(const CheckinOutcome& out, int failures);
  // After a successful check-in: writes the health marker unless this process wrote it less
  // than kHealthMarkerRefresh ago.
  void markHealthy();

  Deps deps_;
  ServerWait checkin_wait_;  // Retry-After of the check-in endpoint
  ServerWait results_wait_;  // Retry-After of the command result endpoint
  std::mt19937_64 rng_;      // behind deps_.Random when none was given
  std::string hostname_;     // read once at Run start
  int64_t pid_ = 0;          // this process, read at the first status write
  int64_t process_start_ = 0;
  std::optional<SysTime> last_ok_at_;  // the last successful check-in
  // When this process last wrote the health marker; none before it did.
  std::optional<std::chrono::steady_clock::time_point> marked_at_;
};

}  // namespace tavrix::checkin
