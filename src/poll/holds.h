// The "table-holds" loop: tells the backend which RK7 tables are held by open orders and by
// RK7 reservations, together with RK7's reservation timing parameters.
//
// The reporter never lists orders itself: the poller offers every fresh open-order list
// (Offer), which wakes the loop. A report is posted when the holds or the parameters changed
// since the last accepted one, and repeated unchanged every Refresh otherwise. A failed post
// backs off 15 s, 30 s, ... up to 300 s, and at least the wait a 429 or 503 asked for with
// Retry-After (at most an hour); during the back-off nothing at all is done, and the newest
// offered list is posted once it ends.
//
// Thread-safety: Offer may be called from any thread (it only swaps the latest list under a
// mutex and posts the wake signal). Run, tick and everything they touch belong to the
// reporter's own thread. snapshot may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pacing.h"
#include "poll/holds_sender.h"
#include "poll/order_list_sink.h"
#include "rk7/doer.h"
#include "rk7/order.h"
#include "rk7/refdata.h"
#include "wire/wire.h"

namespace tavrix::poll {

// The holds of an open-order list, in list order: one per row that is neither finished nor in
// a finished visit and has a table ident, a GUID and a create time; other rows are left out.
std::vector<wire::TableHold> HoldsFromSummaries(const std::vector<rk7::OrderSummary>& rows);

// 64-bit FNV-1a over the JSON of the report exactly as it would be posted, so any change of a
// hold, of the order of the holds or of a parameter changes it.
uint64_t hashRequest(std::optional<int64_t> takeTableMinutes,
                     std::optional<int64_t> defaultReserveMinutes,
                     const std::vector<wire::TableHold>& holds);

class HoldsReporter : public OrderListSink {
 public:
  static constexpr Duration kDefaultRefresh = std::chrono::seconds(300);
  static constexpr Duration kDefaultParamsRefresh = std::chrono::seconds(600);
  static constexpr Duration kFirstBackoff = std::chrono::seconds(15);
  static constexpr Duration kMaxBackoff = std::chrono::seconds(300);

  struct Deps {
    HoldsSender& Backend;
    rk7::Doer& RK7;
    log::Logger Log;
    tavrix::Clock& Clock;
    // The longest wait between ticks and the repeat period of an unchanged report;
    // <= 0 means kDefaultRefresh.
    Duration Refresh = kDefaultRefresh;
    // How long RK7's reservation parameters are reused (a failed read too);
    // <= 0 means kDefaultParamsRefresh.
    Duration ParamsRefresh = kDefaultParamsRefresh;
  };

  explicit HoldsReporter(Deps deps);

  // Keeps the holds of `rows` as the latest list and wakes the loop. Never blocks on I/O.
  void Offer(const std::vector<rk7::OrderSummary>& rows) override;

  // Ticks on every offer of changed holds, when a back-off ends, when the unchanged report is
  // due again and when the parameters are due to be read, until `st` is cancelled. An offer
  // of the same holds as the last one does not wake the loop.
  void Run(std::stop_token st);

  // One reporting step at monotonic time `now`: reads the parameters when due, and posts the
  // report unless it is unchanged and recent, or a back-off is running. Does nothing before
  // the first offer. Every timer runs on the monotonic clock, so a wall clock that steps
  // (a time sync, a daylight-saving fault) neither silences the reporter nor hurries it.
  using MonoTime = std::chrono::steady_clock::time_point;
  void tick(std::stop_token st, MonoTime now);

  // The latest offered holds, and whether any list was offered yet.
  std::pair<std::vector<wire::TableHold>, bool> snapshot() const;

 private:
  HoldsSender& backend_;
  rk7::Doer& rk7_;
  log::Logger log_;
  tavrix::Clock& clock_;
  const Duration refresh_;
  const Duration params_refresh_;

  mutable Mutex mu_;
  std::vector<wire::TableHold> latest_ GUARDED_BY(mu_);
  bool have_ GUARDED_BY(mu_) = false;
  WakeSignal wake_;

  // When the loop has something to do of its own accord, seen at `now`.
  MonoTime nextDue(MonoTime now) const;

  // Owned by the reporter's thread.
  rk7::ReserveParams params_;
  std::optional<MonoTime> params_at_;  // last read or attempt; unset before the first
  std::optional<uint64_t> sent_hash_;  // of the last accepted report
  MonoTime sent_at_;
  Duration backoff_{0};  // 0 after a success
  std::optional<MonoTime> fail_until_;
  ServerWait wait_;
};

}  // namespace tavrix::poll
