/*
 * Works out server waits, back-off pauses and drain times by arithmetic on the times and outcomes
 * passed in. Random parts pass through Draw, which clamps the source's answer, so a source that
 * strays cannot push a pause past its window. PauseAfterFailure joins a back-off window with the
 * wait a server asked for, while RecoveryPacer::Sent turns each finished call into the due time of
 * the next.
 */
#include "base/pacing.h"

#include <algorithm>
#include <memory>
#include <random>

#include "base/mutex.h"

namespace tavrix {

RandomDuration SystemRandomDuration() {
  struct State {
    Mutex mu;
    std::mt19937_64 gen GUARDED_BY(mu){std::random_device{}()};
  };
  // Shared because std::function copies its callable and a Mutex cannot be copied; copies of the
  // source draw from one generator.
  auto state = std::make_shared<State>();
  return [state](Duration bound) -> Duration {
    if (bound <= Duration::zero()) return Duration::zero();
    // The distribution includes both ends, so the -1 keeps the bound itself out.
    std::uniform_int_distribution<int64_t> dist(0, bound.count() - 1);
    MutexLock lock(state->mu);
    return Duration(dist(state->gen));
  };
}

std::optional<Duration> RetryAfterOf(const Error& err) {
  const auto* d = err.As<RetryAfterDetail>();
  if (d == nullptr) return std::nullopt;
  return d->retry_after;
}

namespace {

// A random source's answer held to [0, bound), whatever the source returns.
Duration Draw(const RandomDuration& random, Duration bound) {
  if (bound <= Duration::zero()) return Duration::zero();
  return std::clamp<Duration>(random(bound), Duration::zero(), bound - Duration(1));
}

}  // namespace

Duration PauseAfterFailure(Duration window, Duration asked, const RandomDuration& random) {
  if (asked <= Duration::zero()) return Draw(random, window);
  return asked + Draw(random, std::max(window, asked / 2));
}

void ServerWait::Note(MonoTime now, std::optional<Duration> retry_after, bool ok) {
  if (ok) {
    not_before_.reset();
    logged_.reset();
    return;
  }
  if (!retry_after) return;
  const Duration wait = std::clamp<Duration>(*retry_after, Duration::zero(), kMaxServerWait);
  const MonoTime until = now + wait;
  // A wait already running is never cut short by a shorter one.
  if (!not_before_ || until > *not_before_) not_before_ = until;
  // Compares the capped wait, so requests for 2 h and then 3 h log once. An empty logged_ differs
  // from any wait.
  if (logged_ != wait) {
    logged_ = wait;
    log_.Info("backend asked to wait before the next call",
              {{"calls", what_},
               {"wait", wait},
               {"asked", *retry_after},
               {"capped", *retry_after > kMaxServerWait}});
  }
}

Duration ServerWait::Remaining(MonoTime now) const {
  if (!not_before_ || *not_before_ <= now) return Duration::zero();
  return *not_before_ - now;
}

Duration FullJitterBackoff::Window(int n) const {
  Duration d = base_;
  // Stopping at max_ keeps a large n from overflowing: 160 s doubles to 320 s, which the min cuts
  // to 300 s.
  for (int i = 1; i < n && d < max_; ++i) d *= 2;
  return std::min(d, max_);
}

Duration FullJitterBackoff::Fail(const RandomDuration& random) {
  ++failures_;
  return Draw(random, Window(failures_));
}

void RecoveryPacer::SetServerRate(double rate) {
  rate_ = (rate > 0 && rate < default_rate_) ? rate : default_rate_;
}

Duration RecoveryPacer::Interval() const {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / rate_));
}

void RecoveryPacer::Sent(MonoTime now, bool answered, const RandomDuration& random,
                         Duration spread_cap) {
  if (!answered) {
    streak_ = true;
    return;
  }
  // Tested before pacing_, so a streak in the middle of a drain gets a fresh spread.
  if (streak_) {
    streak_ = false;
    pacing_ = true;
    due_ = now + Draw(random, std::min(spread_, spread_cap));
    return;
  }
  if (!pacing_) {
    due_ = now;
    return;
  }
  // Within ±10 % of the interval: clients whose items a busy server took in the same second
  // would otherwise keep sending in that same second for the whole drain.
  const Duration interval = Interval();
  // A 100 ms interval gives f = 20 ms, so the gap runs from 90 ms to just under 110 ms.
  const Duration f = interval / 5;
  due_ = now + interval - f / 2 + Draw(random, f);
}

}  // namespace tavrix
