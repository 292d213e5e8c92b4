// The "spool-pusher" loop: delivers pending spool items to the backend, oldest first within
// each kind, and moves each to "sent" (2xx) or "dead" (400); everything else (a 429 too) is
// tried again once the kind's back-off and any wait the backend asked for have passed, and
// a backlog left by a failure streak drains at a bounded rate (see push_plan.h).
//
// Thread-safety: Run and drain belong to one thread; the spool they use is shared.
// SetServerRate may be called from any thread.
#pragma once

#include <atomic>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "spool/push_plan.h"
#include "spool/spool.h"

namespace tavrix::spool {

// What one delivery attempt produced.
struct SendResult {
  int StatusCode = 0;        // the HTTP status; 0 when there was no response
  std::optional<Error> Err;  // a transport failure, if any
  // The wait a 429 or 503 asked for with Retry-After; none without one.
  std::optional<Duration> RetryAfter;
};

// Delivers one item (implemented by the backend client).
class Sender {
 public:
  virtual ~Sender() = default;
  virtual SendResult Send(std::stop_token st, const Item& item) = 0;
};

class Pusher {
 public:
  static constexpr Duration kDefaultInterval = std::chrono::seconds(60);

  // `interval` <= 0 means kDefaultInterval; an empty `random` (back-off jitter and the
  // recovery spread) uses SystemRandomDuration().
  Pusher(Spool& spool, Sender& sender, Clock& clock, log::Logger log, Duration interval = {},
         RandomDuration random = {});

  // Drains at start, then on every enqueue, every interval and whenever a held-back kind
  // comes due, until `st` is cancelled.
  void Run(std::stop_token st);

  // One delivery pass over the pending items: sends every item whose kind the plan lets go,
  // until a kind fails (the rest of that kind wait for it, so the order within a kind holds)
  // or a transport error ends the pass.
  void drain(std::stop_token st);

  // When the next pass is due for items held back by the plan; none when nothing is held.
  std::optional<MonoTime> due() const { return due_; }

  // The backend's pacing rate for draining a backlog, items a second (0: the default).
  void SetServerRate(double rate) { server_rate_.store(rate); }

 private:
  Spool& spool_;
  Sender& sender_;
  Clock& clock_;
  log::Logger log_;
  Duration interval_;
  PushPlan plan_;
  std::atomic<double> server_rate_{0};
  std::optional<MonoTime> due_;
};

}  // namespace tavrix::spool
