// Injected time: wall time for people and files, monotonic time for intervals, and
// cancellable waits. Loops take a Clock&; tests give a ManualClock and move time by hand.
//
// Thread-safety: every Clock and WakeSignal method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/mutex.h"

namespace tavrix {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A one-slot wake-up signal: Notify() while nobody waits leaves one pending wake-up that the
// next wait consumes; several Notify() calls in a row still leave only one.
class WakeSignal {
 public:
  void Notify();
  // Consumes a pending wake-up; true if there was one.
  bool TryConsume();
  bool Pending() const { return pending_.load(); }

 private:
  friend class WakeListener;
  Mutex mu_;
  std::atomic<bool> pending_{false};
  std::list<std::function<void()>> listeners_ GUARDED_BY(mu_);
};

enum class WaitResult { kElapsed, kCancelled, kWoken };

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  // Monotonic time for measuring intervals.
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;

  // Waits for `d` to pass, the stop to be requested or `wake` (if given) to be notified,
  // whichever comes first. A stop that is already requested returns kCancelled at once; a
  // pending wake-up returns kWoken at once (and is consumed). A zero or negative duration
  // still reports a pending stop or wake-up.
  virtual WaitResult Wait(std::stop_token st, Duration d, WakeSignal* wake = nullptr) = 0;

  // Convenience: true if the full duration passed, false if cancelled.
  bool Sleep(std::stop_token st, Duration d) { return Wait(st, d) == WaitResult::kElapsed; }
};

// The real clocks.
Clock& SystemClock();

// Blocks until `st` is stopped (at once when it already is). Real time plays no part.
void WaitForStop(std::stop_token st);

// A clock that only moves when Advance() or Set() is called. Waits end when the manual
// time reaches their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1'700'000'000)));

  SysTime Now() const override;
  std::chrono::steady_clock::time_point Monotonic() const override;
  WaitResult Wait(std::stop_token st, Duration d, WakeSignal* wake = nullptr) override;

  void Advance(Duration d);
  void Set(SysTime t);
  // Number of threads currently blocked in Wait().
  int Waiters() const;
  // Blocks (in real time, up to `timeout`) until at least n threads wait. True on success.
  bool AwaitWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  SysTime now_ GUARDED_BY(mu_);
  Duration elapsed_ GUARDED_BY(mu_){0};
  int waiters_ GUARDED_BY(mu_) = 0;
};

// A stop token that fires once `d` has passed on `clock` or as soon as `parent` fires,
// whichever comes first; it never fires on its own after the Deadline is destroyed. Bounds one
// call by a time limit without losing the caller's cancellation:
//
//   Deadline deadline(clock, 45s, st);
//   client.Checkin(deadline.token(), req);
//
// Thread-safety: token() may be called from any thread; the timer runs on a thread of its
// own, waiting on `clock`, which must outlive the Deadline.
class Deadline {
 public:
  Deadline(Clock& clock, Duration d, std::stop_token parent = {});
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<Forward>> link_;  // after source_: unlinked before it goes
  std::jthread timer_;                               // last: stopped and joined first
};

}  // namespace tavrix
