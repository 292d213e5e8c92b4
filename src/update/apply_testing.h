// Fakes shared by the applier tests: a service whose behaviour the test scripts, and a clock
// that lets every wait pass at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/service.h"
#include "update/apply.h"

namespace tavrix::update::testing {

// A clock whose waits end at once, moving its time by the length asked for; `on_wait` runs
// after each move, so a test can act "while" the applier waits. `wall_step` moves the wall
// clock alone (a clock set by hand or by time synchronisation).
class SteppingClock : public Clock {
 public:
  SysTime Now() const override { return manual.Now() + wall_step; }
  std::chrono::steady_clock::time_point Monotonic() const override { return manual.Monotonic(); }
  WaitResult Wait(std::stop_token, Duration d, WakeSignal*) override {
    if (d > Duration::zero()) manual.Advance(d);
    if (on_wait) on_wait();
    return WaitResult::kElapsed;
  }

  ManualClock manual;
  Duration wall_step{0};
  std::function<void()> on_wait;
};

// A service that stops when asked (unless `stops` is false) and runs once started; Start's
// result comes from `start_results` in turn (Ok once they run out). Not installed, its status
// query fails as a missing service's does.
class FakeService : public platform::ServiceControl {
 public:
  Status Control(const std::string& verb) override {
    if (verb == "start") return Start();
    if (verb == "stop") return Stop();
    calls.push_back(verb);
    return Failf("unknown verb {}", verb);
  }
  Result<platform::ServiceStatus> QueryStatus() override {
    if (!installed) return Failf("the service is not installed");
    return running ? platform::ServiceStatus::kRunning : platform::ServiceStatus::kStopped;
  }
  Status Run(platform::ServiceProgram&) override { return Failf("not a service process"); }

  Status Start() {
    calls.push_back("start");
    Status st = Ok();
    if (!start_results.empty()) {
      st = start_results.front();
      start_results.erase(start_results.begin());
    }
    if (st) {
      running = true;
      if (on_start) on_start();
    }
    return st;
  }
  Status Stop() {
    calls.push_back("stop");
    if (stops) running = false;
    return stop_result;
  }

  bool installed = true;
  bool running = true;
  bool stops = true;
  Status stop_result = Ok();
  std::vector<Status> start_results;
  std::function<void()> on_start;
  std::vector<std::string> calls;
};

}  // namespace tavrix::update::testing
