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

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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

// Detail on a poll that failed in the data folder rather than at RK7.
struct LocalFailure : ErrorDetail {};

class Poller {
 public:
  static constexpr Duration kDefaultSweepInterval = std::chrono::seconds(300);
  static constexpr Duration kMaxBackoff = std::chrono::seconds(60);
  // How many events and checks are held in memory at most while the data folder cannot be
  // written or the spool is full; beyond it new ones are left to later polls.
  static constexpr size_t kMaxHeldItems = 10000;
  // How often a tracked order whose only change is `LastSeenAt` is written to the store.
  static constexpr Duration kLastSeenFlush = std::chrono::seconds(300);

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
    size_t MaxHeldItems = kMaxHeldItems;
  };

  explicit Poller(Deps deps);

  // Polls every poll interval (read afresh each time; the first poll comes one interval after
  // the start), backing off to twice the interval, doubling up to kMaxBackoff, while polls
  // fail; sweeps after a successful poll when the sweep interval has passed since the last
  // sweep began (so at the first success). A poll that failed only because the data folder
  // cannot be read (a LocalFailure) is no RK7 failure: it sets off no back-off. Returns when
  // `st` is cancelled.
  void Run(std::stop_token st);

  // One poll. First queues, in order, the items earlier polls could not write. Fails,
  // storing nothing, when RK7 cannot list the open orders, when a second full read in the
  // poll fails (a COMMAND refusal, or the first failure of any other kind, only leaves that
  // order to its row), or when the tracked orders cannot be loaded (an error carrying
  // LocalFailure).
  //
  // A full or failing data folder loses nothing and does not fail the poll: an event or
  // check that cannot be written is held in memory (at most kMaxHeldItems) behind those
  // already held, and a tracked set that cannot be stored stays in memory as the base of the
  // next diff until it is. The first such failure logs one Error naming the folder and tells
  // the status sink; the first poll that writes everything again logs that and clears it.
  // The discount applier then looks at the orders read in full.
  //
  // A full spool (its byte cap or its disk's free-space floor reached) holds items in memory
  // the same way, and while it is full the tracked set is not stored, so a restart produces
  // the held events again from the stored set. Beyond kMaxHeldItems nothing is dropped: the
  // orders whose events did not fit keep the record the store holds (an order that opened
  // meanwhile stays untracked), so later polls produce those events again. The first
  // refusal logs one Error and tells the status sink; the first poll that finds room again
  // logs that, clears it and has the next sweep come at once, for the checks of orders that
  // opened and closed while nothing fitted.
  //
  // The tracked set is loaded from the store once and then kept in memory; each poll writes
  // only the rows that changed, after their events were queued or held. A row whose only
  // change is `LastSeenAt` is written with the next other change of its own, or at the latest
  // kLastSeenFlush after the last such write. A tracked order another component deleted from
  // the store (a voided order) leaves the set at the next poll.
  Status pollOnce(std::stop_token st);

  // Queues the event and closed check of every stamped closed order in RK7's whole order
  // list that has no check in the spool yet, then prunes the spool's delivered files. Orders
  // that need no check (unstamped, not closed after all, nothing to charge) are remembered
  // until they leave the list. Failures are logged.
  void sweep(std::stop_token st);

 private:
  // An item to queue, and the record to log once it is queued.
  struct QueuedItem {
    std::string Kind, Id, Payload;
    std::string Msg;
    std::vector<log::Attr> Attrs;
  };
  // Queues the item, or holds it behind the items already held when there are any or it
  // cannot be written. False when it could not be held either (then every later item of the
  // same poll or sweep fails too, so the events of an order never queue out of order).
  bool queue(QueuedItem item);
  // Queues the held items, oldest first, until one cannot be written.
  void flushHeld();
  void noteLocalFault(const std::filesystem::path& folder, const Error& err);
  void noteLocalOK();
  void noteSpoolFull(const Error& err);
  void noteSpoolRoom();
  // Writes the rows of `tracked_` that differ from `saved_`; true when the store holds them.
  bool storeTracked();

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
  const size_t max_held_;
  // Keys of finished orders that need no check; only the poller's thread touches it.
  std::set<std::string> ignoredClosed_;
  // Below: only the poller's thread. Items the spool could not take yet, oldest first.
  std::deque<QueuedItem> held_;
  bool held_full_ = false;  // an item was dropped at the bound during this fault
  // The tracked set after the last poll, loaded from the store at the first poll and the
  // base of every later diff; `saved_` is what the store holds of it, as far as the poller
  // wrote it. A row differs from its stored one only while a write failed, or while its only
  // change is `LastSeenAt` and the next flush of those is not due.
  std::optional<std::map<std::string, state::Tracked>> tracked_;
  std::map<std::string, state::Tracked> saved_;
  std::chrono::steady_clock::time_point seen_flushed_{};  // last write of every `LastSeenAt`
  // The row fingerprints of the last open-order list, for the next.
  rk7::RowHashMemo open_rows_;
  bool local_fault_ = false;
  std::string local_fault_folder_;
  bool spool_full_ = false;  // the spool refused an item and has had no room since
  bool refused_ = false;     // an item found no room in this poll or sweep, not even held
  bool sweep_due_ = false;   // room came back: sweep after the next successful poll
};

}  // namespace tavrix::poll
