// Test helper: a clock that records the length of every wait it is asked for, then waits on
// a ManualClock that the test moves.
#pragma once

#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"

namespace tavrix {

class RecordingClock : public Clock {
 public:
  explicit RecordingClock(SysTime start = SysTime(std::chrono::seconds(1'700'000'000)))
      : manual(start) {}

  SysTime Now() const override { return manual.Now(); }
  std::chrono::steady_clock::time_point Monotonic() const override { return manual.Monotonic(); }
  WaitResult Wait(std::stop_token st, Duration d, WakeSignal* wake) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    return manual.Wait(st, d, wake);
  }
  // Every wait asked for so far, oldest first.
  std::vector<Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  ManualClock manual;

 private:
  mutable std::mutex mu_;
  std::vector<Duration> waits_;
};

}  // namespace tavrix
