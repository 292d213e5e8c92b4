// Turns an operator's interrupt into a stop request for a console run.
#pragma once

#include <memory>
#include <stop_token>

namespace tavrix::platform {

// While the object lives, an interrupt requests a stop of `stop` instead of ending the
// process: SIGINT and SIGTERM on Linux; Ctrl+C, Ctrl+Break, closing the console window,
// log-off and shutdown on Windows. Create it before starting threads (on Linux the signals
// are blocked in the creating thread and the threads it starts later). One at a time.
class StopOnInterrupt {
 public:
  explicit StopOnInterrupt(std::stop_source stop);
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::platform
