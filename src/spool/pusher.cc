#include "spool/pusher.h"

#include <algorithm>
#include <set>

namespace tavrix::spool {

Pusher::Pusher(Spool& spool, Sender& sender, Clock& clock, log::Logger log, Duration interval,
               RandomDuration random)
    : spool_(spool),
      sender_(sender),
      clock_(clock),
      log_(log),
      interval_(interval > Duration::zero() ? interval : kDefaultInterval),
      plan_(std::move(log), std::move(random)) {}

void Pusher::Run(std::stop_token st) {
  drain(st);
  auto next_tick = clock_.Monotonic() + interval_;
  while (!st.stop_requested()) {
    auto wake_at = next_tick;
    if (due_ && *due_ < wake_at) wake_at = *due_;
    WaitResult r = clock_.Wait(st, wake_at - clock_.Monotonic(), &spool_.Wake());
    if (r == WaitResult::kCancelled) return;
    auto now = clock_.Monotonic();
    if (now >= next_tick) {
      // Like a ticker: keep the rhythm, and drop ticks missed while a pass ran long.
      next_tick += interval_;
      if (next_tick <= now) next_tick = now + interval_;
    }
    drain(st);
  }
}

void Pusher::drain(std::stop_token st) {
  std::vector<std::string> damaged;
  auto items = spool_.Pending(&damaged);
  for (const std::string& name : damaged) {
    log_.Error("spool: damaged pending item moved to dead, it will not be delivered",
               {{"file", name},
                {"lost", "the item's content"},
                {"next",
                 "a closed check is queued again by the next sweep while RK7 still lists the "
                 "order; an order event is not sent again"}});
  }
  if (!items) {
    log_.Error("spool: enumerate pending failed", {{"error", items.error()}});
    return;
  }
  plan_.SetServerRate(server_rate_.load());
  due_.reset();
  std::set<std::string> blocked;
  bool left = false;  // an item stays pending after this pass
  for (const Item& item : *items) {
    if (st.stop_requested()) {
      left = true;
      break;
    }
    if (blocked.contains(item.Kind)) continue;
    if (!plan_.MayGo(item.Kind, clock_.Monotonic())) {
      // Held back by its back-off, the backend's wait or the pacing: the next pass comes
      // when the kind is due, and an enqueue meanwhile does not bring it forward.
      const MonoTime at = plan_.DueFor(item.Kind);
      if (!due_ || at < *due_) due_ = at;
      blocked.insert(item.Kind);
      left = true;
      continue;
    }
    SendResult res = sender_.Send(st, item);
    const MonoTime done = clock_.Monotonic();
    if (!res.Err && res.StatusCode >= 200 && res.StatusCode <= 299) {
      (void)plan_.Record(item.Kind, done, PushPlan::Outcome::kDelivered, std::nullopt);
      if (auto s = spool_.move(Spool::Dir::kSent, std::nullopt, item); !s) {
        log_.Error("spool: mark sent failed", {{"id", item.ID}, {"error", s.error()}});
      } else {
        log_.Info("spool: delivered",
                  {{"id", item.ID}, {"kind", item.Kind}, {"attempts", item.Attempts + 1}});
      }
      continue;
    }
    if (!res.Err && res.StatusCode == 400) {
      (void)plan_.Record(item.Kind, done, PushPlan::Outcome::kRejected, std::nullopt);
      if (auto s = spool_.move(Spool::Dir::kDead, "HTTP 400", item); !s) {
        log_.Error("spool: mark dead failed", {{"id", item.ID}, {"error", s.error()}});
      }
      log_.Error("spool: item rejected by backend (HTTP 400), moved to dead",
                 {{"id", item.ID}, {"kind", item.Kind}});
      continue;
    }
    std::string failure = res.Err               ? res.Err->text()
                          : res.StatusCode == 0 ? std::string("HTTP error")
                                                : fmt::format("HTTP {}", res.StatusCode);
    if (auto s = spool_.MarkRetry(failure, item); !s) {
      log_.Error("spool: mark retry failed", {{"id", item.ID}, {"error", s.error()}});
    }
    const Duration pause =
        plan_.Record(item.Kind, done, PushPlan::Outcome::kFailed, res.RetryAfter);
    log_.Warn("spool: delivery failed, will retry", {{"id", item.ID},
                                                     {"kind", item.Kind},
                                                     {"error", failure},
                                                     {"attempts", item.Attempts + 1},
                                                     {"backoff", pause}});
    left = true;
    const MonoTime at = plan_.DueFor(item.Kind);
    if (!due_ || at < *due_) due_ = at;
    if (res.Err) {
      // The backend is out of reach: the other kinds come at their own time.
      due_ = std::min(*due_, done);
      break;
    }
    blocked.insert(item.Kind);
  }
  if (!left) plan_.Idle();
  if (auto s = spool_.SyncMoves(); !s) {
    log_.Error("spool: flushing moved items failed", {{"error", s.error()}});
  }
}

}  // namespace tavrix::spool
