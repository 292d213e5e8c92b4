// The "spool-pusher" loop: delivers pending spool items to the backend, oldest first, and
// moves each to "sent" (2xx) or "dead" (400); everything else is retried at the next pass.
//
// Thread-safety: Run and drain belong to one thread; the spool they use is shared.
#pragma once

#include <stop_token>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "spool/spool.h"

namespace tavrix::spool {

// What one delivery attempt produced.
struct SendResult {
  int StatusCode = 0;        // the HTTP status; 0 when there was no response
  std::optional<Error> Err;  // a transport failure, if any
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

  // `interval` <= 0 means kDefaultInterval.
  Pusher(Spool& spool, Sender& sender, Clock& clock, log::Logger log, Duration interval = {});

  // Drains at start, then on every enqueue and every interval, until `st` is cancelled.
  void Run(std::stop_token st);

  // One delivery pass over the pending items.
  void drain(std::stop_token st);

 private:
  Spool& spool_;
  Sender& sender_;
  Clock& clock_;
  log::Logger log_;
  Duration interval_;
};

}  // namespace tavrix::spool
