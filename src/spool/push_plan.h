// When the pusher may send the next item of each kind, decided from the outcomes of the sends
// before it and kept apart from the pusher's files and threads, so that it can be checked on
// a manual clock and driven by the fleet simulation exactly as the pusher runs it.
//
// Per kind (one backend endpoint each), a failed send starts a full-jitter back-off (5 s
// doubling to 5 minutes) and a 429 or 503 with Retry-After holds the kind back that long (at
// most an hour) plus a draw that spreads agents told the same wait (PauseAfterFailure); nothing but
// time ends either, so an enqueue during a back-off does not end it. The first success after a
// failure streak of a kind holds the rest of that kind back a random delay below a minute, and from
// then on until the backlog is empty its items go at most at the pacing rate (10 a second, lower
// when the backend asks for less).
//
//   PushPlan plan(log, random);
//   if (plan.MayGo(item.Kind, now)) { send; plan.Record(item.Kind, now, outcome, wait); }
//   ...
//   plan.DueAt(kinds)  // when to look again
//
// Thread-safety: none; a plan belongs to the pusher's thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/pacing.h"

namespace tavrix::spool {

class PushPlan {
 public:
  enum class Outcome {
    kDelivered,  // 2xx
    kRejected,   // 400: the item is dead, the endpoint works
    kFailed,     // anything else: tried again later
  };

  struct Options {
    // false: no back-off, no server wait and no pacing; every kind may always go (the
    // pusher then retries at every pass). Kept for the fleet simulation's comparison.
    bool Paced = true;
    double Rate = RecoveryPacer::kDefaultRate;
    Duration Spread = RecoveryPacer::kDefaultSpread;
    Duration BackoffBase = FullJitterBackoff::kDefaultBase;
    Duration BackoffMax = FullJitterBackoff::kDefaultMax;
  };

  // An empty `random` uses SystemRandomDuration().
  PushPlan(log::Logger log, RandomDuration random, Options opts);
  PushPlan(log::Logger log, RandomDuration random)
      : PushPlan(std::move(log), std::move(random), Options{}) {}

  // Whether an item of `kind` may be sent at `now`.
  bool MayGo(std::string_view kind, MonoTime now) const { return DueFor(kind) <= now; }
  // The earliest time an item of `kind` may be sent.
  MonoTime DueFor(std::string_view kind) const;

  // Records the send of an item of `kind` that ended at `now`, with the wait its answer
  // asked for, if any. Returns the pause the kind now waits (zero unless failed).
  Duration Record(std::string_view kind, MonoTime now, Outcome outcome,
                  std::optional<Duration> retry_after);

  // The backlog is empty: pacing ends until the next failure streak.
  void Idle();
  // The backend's pacing rate in items a second (0: the default); it can only lower it.
  void SetServerRate(double rate);
  // Failures in a row of `kind`.
  int Failures(std::string_view kind) const;

 private:
  struct KindState {
    FullJitterBackoff Backoff;
    ServerWait Wait;
    RecoveryPacer Pacer;
    MonoTime RetryAt{};
  };
  KindState& State(std::string_view kind);

  log::Logger log_;
  RandomDuration random_;
  Options opts_;
  double server_rate_ = 0;
  std::map<std::string, KindState, std::less<>> kinds_;
};

}  // namespace tavrix::spool
