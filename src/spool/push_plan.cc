/*
 * Keeps a back-off, a server wait and a pacer for each kind and turns them into one time before
 * which the kind may not send. Record feeds each outcome into all three and creates a kind's state
 * on first use. DueFor only reads, and takes the latest of their times.
 */
#include "spool/push_plan.h"

#include <algorithm>

namespace tavrix::spool {

PushPlan::PushPlan(log::Logger log, RandomDuration random, Options opts)
    : log_(std::move(log)),
      random_(random ? std::move(random) : SystemRandomDuration()),
      opts_(opts) {}

void PushPlan::Idle() {
  for (auto& [kind, k] : kinds_) k.Pacer.Idle();
}

void PushPlan::SetServerRate(double rate) {
  server_rate_ = rate;
  for (auto& [kind, k] : kinds_) k.Pacer.SetServerRate(rate);
}

PushPlan::KindState& PushPlan::State(std::string_view kind) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    it = kinds_
             .emplace(std::string(kind),
                      KindState{FullJitterBackoff(opts_.BackoffBase, opts_.BackoffMax),
                                ServerWait(std::string(kind), log_),
                                RecoveryPacer(opts_.Rate, opts_.Spread), MonoTime{}})
             .first;
    // SetServerRate reaches only the kinds already in the map, so one added later takes the stored
    // rate here.
    it->second.Pacer.SetServerRate(server_rate_);
  }
  return it->second;
}

MonoTime PushPlan::DueFor(std::string_view kind) const {
  if (!opts_.Paced) return MonoTime::min();
  MonoTime due = MonoTime::min();
  if (auto it = kinds_.find(kind); it != kinds_.end()) {
    due = std::max(it->second.Pacer.Due(), it->second.RetryAt);
    if (auto nb = it->second.Wait.NotBefore()) due = std::max(due, *nb);
  }
  return due;
}

int PushPlan::Failures(std::string_view kind) const {
  auto it = kinds_.find(kind);
  return it == kinds_.end() ? 0 : it->second.Backoff.failures();
}

Duration PushPlan::Record(std::string_view kind, MonoTime now, Outcome outcome,
                          std::optional<Duration> retry_after) {
  if (!opts_.Paced) return Duration::zero();
  KindState& k = State(kind);
  const bool answered = outcome != Outcome::kFailed;
  // Read before Reset clears it, because the success that ends a streak spreads the backlog over
  // the streak's last window: Window(1), 5 s by default, after one failure.
  const int failures = k.Backoff.failures();
  k.Pacer.Sent(now, answered, random_,
               failures > 0 ? k.Backoff.Window(failures) : RecoveryPacer::kDefaultSpread);
  if (answered) {
    k.Backoff.Reset();
    k.Wait.Note(now, std::nullopt, /*ok=*/true);
    k.RetryAt = MonoTime{};
    return Duration::zero();
  }
  k.Wait.Note(now, retry_after);
  // Asked for before Fail raises the count, hence the + 1: a first failure uses Window(1), a
  // second Window(2).
  const Duration window = k.Backoff.Window(k.Backoff.failures() + 1);
  (void)k.Backoff.Fail(random_);  // counts the failure; the draw is made below
  const Duration pause = PauseAfterFailure(window, k.Wait.Remaining(now), random_);
  k.RetryAt = now + pause;
  return pause;
}

}  // namespace tavrix::spool
