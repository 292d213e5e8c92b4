// The "rk7-poll" loop: lists RK7's open orders at every poll interval, reads the full order
// where a row changed, resolves tracked orders that left the list, diffs, queues an order
// event for every event of a stamped order and a closed check for every stamped closed order,
// stores the next tracked set, and hands the orders read in full to the discount applier.
// Every few minutes a sweep of the whole order list queues the closed checks the polls missed
// and prunes the spool's delivered files.
//
//   poll::Poller poller({.RK7 = client, .State = store, .Spool = spool, .Cfg = runtime,
//                        .Status = health, .Clock = clock, .Log = log, .Holds = &holds,
//                        .Discount = &applier});
//   poller.Run(stop_token);
//
// Thread-safety: Run, pollOnce and sweep belong to one thread. The objects in Deps are shared
// with other loops and must be safe for concurrent use; they must outlive the poller.
#pragma once

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "config/runtime.h"
#include "poll/applier.h"
#include "poll/diff.h"
#include "poll/discount_kinds.h"
#include "poll/order_list_sink.h"
#include "poll/status_sink.h"
#include "rk7/doer.h"
#include "rk7/order.h"
#include "spool/spool.h"
#include "state/store.h"

namespace tavrix::poll {

class Poller {
 public:
  static constexpr Duration kDefaultSweepInterval = std::chrono::seconds(300);
  static constexpr Duration kMaxBackoff = std::chrono::seconds(60);

  struct Deps {
    rk7::Doer& RK7;
    state::Store& State;
    spool::Spool& Spool;
    config::Runtime& Cfg;
    StatusSink& Status;
    ::tavrix::Clock& Clock;  // every wait, and "now"
    log::Logger Log;
    OrderListSink* Holds = nullptr;       // null: no holds are offered
    Duration SweepInterval{};             // not positive: kDefaultSweepInterval
    DiscountApplier* Discount = nullptr;  // null: no discounts are placed
    // How long the venue's discount types are reused; not positive: 600 seconds.
    Duration KindsRefresh{};
  };

  explicit Poller(Deps deps);

  // Polls every poll interval (read afresh each time; the first poll comes one interval after
  // the start), backing off to twice the interval, doubling up to kMaxBackoff, while polls
  // fail; sweeps after a successful poll when the sweep interval has passed since the last
  // sweep began (so at the first success). Returns when `st` is cancelled.
  void Run(std::stop_token st);

  // One poll. Fails, storing nothing, when RK7 cannot list the open orders or when a second
  // full read in the poll fails (a COMMAND refusal, or the first failure of any other kind,
  // only leaves that order to its row), when the tracked
  // orders cannot be loaded, or when an event or a check cannot be queued: the tracked set
  // then stays as it was, so the next poll repeats the diff and the spool's duplicate check
  // drops what was already queued. Fails also when the next tracked set cannot be stored.
  // Once it is stored, the discount applier looks at the orders read in full.
  Status pollOnce(std::stop_token st);

  // Queues the event and closed check of every stamped closed order in RK7's whole order
  // list that has no check in the spool yet, then prunes the spool's delivered files. Orders
  // that need no check (unstamped, not closed after all, nothing to charge) are remembered
  // until they leave the list. Failures are logged.
  void sweep(std::stop_token st);

 private:
  // What happened to an order's closed check.
  enum class CheckOutcome { kQueued, kSkipped };

  Result<rk7::Order> fetchOrder(std::stop_token st, std::string_view guid, std::string_view visit,
                                std::string_view orderIdent);
  // Queues the event (and for ORDER_CLOSED with a full order, its check) when it is
  // addressable. Gives the first queueing failure; `check_skipped`, when given, is set when
  // the check was left out because the order has no positive sum.
  Status emit(SysTime now, const Event& ev, bool* check_skipped = nullptr);
  Result<CheckOutcome> enqueueCheck(const std::string& key, const Event& ev);
  // What the whole order list says of a tracked order whose lookup RK7 refused: finished (an
  // order made from its row, closed), deleted (likewise, deleted), or absent (none, gone).
  // Unknown (nothing) while the list cannot be read or shows the order still open. The list
  // is read at most once per poll, into `full`.
  std::optional<std::optional<rk7::Order>> settleRefused(
      std::stop_token st, const state::Tracked& rec,
      std::optional<std::vector<rk7::OrderSummary>>* full, bool* full_tried);

  rk7::Doer& rk7_;
  state::Store& state_;
  spool::Spool& spool_;
  config::Runtime& cfg_;
  StatusSink& status_;
  Clock& clock_;
  log::Logger log_;
  OrderListSink* holds_;
  DiscountApplier* discount_;
  Duration sweep_interval_;
  DiscountKinds kinds_;
  // Keys of finished orders that need no check; only the poller's thread touches it.
  std::set<std::string> ignoredClosed_;
};

}  // namespace tavrix::poll
