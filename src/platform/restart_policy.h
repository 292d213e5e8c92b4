// When a service whose process died without a stop request is started again: after 5 s the
// first time, 30 s the second, 60 s from the third on; a fifth failure within 10 minutes
// gives up. Failures older than 10 minutes no longer count.
//
//   RestartPolicy policy;
//   if (auto delay = policy.OnFailure(now)) { sleep *delay; start again; } else { give up; }
//
// Thread-safety: not thread-safe; one supervisor owns it.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace tavrix::platform {

class RestartPolicy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kDelays[] = {
      std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::seconds(60)};
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::minutes kWindow{10};

  // Notes a failure at `now` (monotonic) and gives the delay before the next start, or
  // nothing when the service has failed kMaxFailures times within kWindow.
  std::optional<std::chrono::seconds> OnFailure(TimePoint now);
  // Failures within the window as of the last OnFailure.
  int Failures() const { return static_cast<int>(failures_.size()); }

 private:
  std::deque<TimePoint> failures_;
};

}  // namespace tavrix::platform
