// Timing decisions for calls to a server that may be slow, down or busy, kept apart from the
// loops that make the calls so that they can be checked on a manual clock and driven by the
// fleet simulation exactly as the agent runs them. Each class takes the time and the outcome
// of calls in and says when the next call may go; none of them waits or does I/O.
//
//   ServerWait wait("orders", log);
//   FullJitterBackoff backoff;                        // 5 s doubling to 5 min
//   if (wait.Remaining(now) > 0s) ...                 // not yet
//   auto r = Post(...);
//   if (failed) { wait.Note(now, RetryAfterOf(err)); pause = backoff.Fail(random); }
//   else        { wait.Note(now, std::nullopt); backoff.Reset(); }
//
// Thread-safety: none of these classes is safe for concurrent use; each belongs to one loop.
// RandomDuration sources made by SystemRandomDuration() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace tavrix {

using MonoTime = std::chrono::steady_clock::time_point;

// Returns a uniformly random duration in [0, bound) (zero for a bound of zero or less).
using RandomDuration = std::function<Duration(Duration bound)>;

// A generator seeded from the system, behind a mutex.
RandomDuration SystemRandomDuration();

// The longest pause a server can ask for; a longer Retry-After counts as this.
inline constexpr Duration kMaxServerWait = std::chrono::hours(1);

// Rides on the error of a failed call whose answer asked the caller to wait (429 or 503 with
// a readable Retry-After). Details of a transport's own (such as the backend's HTTP error)
// derive from it, so loops that do not know the transport still find the wait.
struct RetryAfterDetail : ErrorDetail {
  std::optional<Duration> retry_after;  // as the answer gave it, not capped
};

// The Retry-After of the first RetryAfterDetail along the error's chain; none without one.
std::optional<Duration> RetryAfterOf(const Error& err);

// The server's "not before" for one kind of call of one loop. A call that failed with a
// Retry-After sets it to now + the wait (at most kMaxServerWait); a later answer without one
// leaves it as set (a wait is never cut short), and a success ends it. Lives in memory only,
// so a restart forgets it. The wait is logged at Info once for each new value asked for, not
// for every call that repeats it.
class ServerWait {
 public:
  // `what` names the calls in the log record ("orders", "checkin", ...).
  ServerWait(std::string what, log::Logger log) : what_(std::move(what)), log_(std::move(log)) {}

  // Records the outcome of a call that ended at `now`: `retry_after` when its answer asked
  // for a wait, none otherwise; `ok` for a success.
  void Note(MonoTime now, std::optional<Duration> retry_after, bool ok = false);

  // How long the next call must still wait at `now`; zero when it may go.
  Duration Remaining(MonoTime now) const;
  // The time before which no call may go; none when no wait runs.
  std::optional<MonoTime> NotBefore() const { return not_before_; }

 private:
  std::string what_;
  log::Logger log_;
  std::optional<MonoTime> not_before_;
  std::optional<Duration> logged_;  // the last wait logged; cleared by a success
};

// The pause after a failed call: a draw below `window` (a back-off's full jitter); when the
// server still asks for `asked`, that wait plus a draw below the larger of the window and half
// the wait, so that clients told the same Retry-After at the same moment come back spread
// over half as long again instead of together.
Duration PauseAfterFailure(Duration window, Duration asked, const RandomDuration& random);

// Exponential back-off with full jitter: the pause after the n-th failure in a row is
// uniform in [0, min(max, base * 2^(n-1))). Failures of many clients that failed together
// then come back spread over the whole window instead of in step.
class FullJitterBackoff {
 public:
  static constexpr Duration kDefaultBase = std::chrono::seconds(5);
  static constexpr Duration kDefaultMax = std::chrono::minutes(5);

  explicit FullJitterBackoff(Duration base = kDefaultBase, Duration max = kDefaultMax)
      : base_(base), max_(max) {}

  // The window after `n` (>= 1) failures in a row: base doubled n-1 times, at most max.
  Duration Window(int n) const;
  // Counts one more failure and returns the pause before the next attempt.
  Duration Fail(const RandomDuration& random);
  void Reset() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  Duration base_;
  Duration max_;
  int failures_ = 0;
};

// Paces the drain of a backlog after a failure streak. The first success after the streak
// holds the next item back for a random delay below the spread, so clients that lost the
// server together do not drain together; from then on one item goes about every 1/rate
// (within ±10 %) until the backlog is empty. With no streak behind it the pacer lets items go at
// once, so everyday delivery keeps its latency.
class RecoveryPacer {
 public:
  static constexpr double kDefaultRate = 10.0;  // items a second
  static constexpr Duration kDefaultSpread = std::chrono::seconds(60);

  explicit RecoveryPacer(double rate = kDefaultRate, Duration spread = kDefaultSpread)
      : default_rate_(rate), rate_(rate), spread_(spread) {}

  // The rate the server asks for (items a second). It can only lower the default: zero, a
  // negative value or one above the default restores the default.
  void SetServerRate(double rate);
  double rate() const { return rate_; }

  // Records one call that ended at `now`: `answered` when the server took or refused the
  // item for good (2xx, 400), false when it failed (down, busy, 5xx, 429). The spread after a
  // streak is held below `spread_cap` too (the streak's last back-off window, so a brief
  // hiccup delays the drain by seconds while a long outage spreads it over the minute).
  void Sent(MonoTime now, bool answered, const RandomDuration& random,
            Duration spread_cap = Duration::max());
  // The backlog is empty: pacing ends until the next streak.
  void Idle() {
    pacing_ = false;
    due_ = MonoTime::min();
  }

  // The earliest time the next item may go.
  MonoTime Due() const { return due_; }
  bool pacing() const { return pacing_; }
  // The gap between two paced items: 1/rate.
  Duration Interval() const;

 private:
  double default_rate_;
  double rate_;
  Duration spread_;
  bool streak_ = false;
  bool pacing_ = false;
  MonoTime due_ = MonoTime::min();
};

}  // namespace tavrix
