#include "spool/pusher.h"

#include <set>

namespace tavrix::spool {

Pusher::Pusher(Spool& spool, Sender& sender, Clock& clock, log::Logger log, Duration interval)
    : spool_(spool),
      sender_(sender),
      clock_(clock),
      log_(std::move(log)),
      interval_(interval > Duration::zero() ? interval : kDefaultInterval) {}

void Pusher::Run(std::stop_token st) {
  drain(st);
  auto next_tick = clock_.Monotonic() + interval_;
  while (!st.stop_requested()) {
    WaitResult r = clock_.Wait(st, next_tick - clock_.Monotonic(), &spool_.Wake());
    if (r == WaitResult::kCancelled) return;
    if (r == WaitResult::kElapsed) {
      // Like a ticker: keep the rhythm, and drop ticks missed while a pass ran long.
      next_tick += interval_;
      auto now = clock_.Monotonic();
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
  std::set<std::string> blocked;
  for (const Item& item : *items) {
    if (st.stop_requested()) break;
    if (blocked.contains(item.Kind)) continue;
    SendResult res = sender_.Send(st, item);
    if (!res.Err && res.StatusCode >= 200 && res.StatusCode <= 299) {
      if (auto s = spool_.move(Spool::Dir::kSent, std::nullopt, item); !s) {
        log_.Error("spool: mark sent failed", {{"id", item.ID}, {"error", s.error()}});
      } else {
        log_.Info("spool: delivered",
                  {{"id", item.ID}, {"kind", item.Kind}, {"attempts", item.Attempts + 1}});
      }
      continue;
    }
    if (!res.Err && res.StatusCode == 400) {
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
    log_.Warn("spool: delivery failed, will retry", {{"id", item.ID},
                                                     {"kind", item.Kind},
                                                     {"error", failure},
                                                     {"attempts", item.Attempts + 1}});
    if (res.Err) break;
    blocked.insert(item.Kind);
  }
  if (auto s = spool_.SyncMoves(); !s) {
    log_.Error("spool: flushing moved items failed", {{"error", s.error()}});
  }
}

}  // namespace tavrix::spool
