// LoopGroup: the agent's long-running loops, each named, each run under Supervise on a thread
// of its own, all stopped together.
//
//   LoopGroup loops(logger);
//   loops.Add("spool-pusher", [&](std::stop_token st) { pusher.Run(st); });
//   loops.Start(run_stop);   // every loop runs until run_stop fires or Stop is called
//   ...
//   loops.Stop();            // requests the stop and joins every loop
//
// Thread-safety: Add, Start, Stop, Names and the destructor are the owner's and must not run
// concurrently with each other. The stop may also come from the token given to Start, from
// any thread. The run operations run concurrently, one thread each, so whatever they share
// must be safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace tavrix::svc {

class LoopGroup {
 public:
  using RunOperation = std::function<void(std::stop_token)>;

  // `logger` receives the supervision records; `clock` times the restart delay.
  explicit LoopGroup(log::Logger logger, Clock& clock = SystemClock());
  // Stops and joins every loop that was started.
  ~LoopGroup();
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  // Registers a loop. REQUIRES: Start has not been called.
  void Add(std::string name, RunOperation run);

  // Starts every registered loop at once, each under Supervise on its own thread. The loops
  // run until `st` fires or Stop is called, whichever comes first. A group starts once;
  // REQUIRES: Start has not been called.
  void Start(std::stop_token st = {});

  // Requests the stop of every loop and waits, without a time limit, until each has returned.
  // Safe to call more than once, and before Start (a later Start's loops then return at once
  // without running).
  void Stop();

  // The registered names, in registration order.
  std::vector<std::string> Names() const;

 private:
  struct Loop {
    std::string name;
    RunOperation run;
  };

  log::Logger logger_;
  Clock& clock_;
  std::vector<Loop> loops_;
  std::stop_source stop_;
  // Forwards the caller's stop to stop_; engaged by Start.
  std::optional<std::stop_callback<std::function<void()>>> forward_stop_;
  bool started_ = false;
  // Last, so the threads are joined before anything they use is destroyed.
  std::vector<std::jthread> threads_;
};

}  // namespace tavrix::svc
