// The discount applier: puts the discount booked with a reservation on the guest's RK7 order.
//
// After every successful poll the poller hands it the open orders whose full order was read in
// that poll (EnsureAll). For each order stamped with a reservation it looks up the mirrored
// terms and, by the venue's discount mode:
//   - AMOUNT (the default): tops the order's discount up to the booked amount with a line of
//     the configured amount discount type;
//   - PERCENT: places one line of the configured percent discount type carrying the booked
//     percentage (capped at 100), once per order; RK7 computes the amount as the order grows.
// CREATE_ORDER asks for the percent line right after opening the order (PlacePercent); a claim
// per order keeps the poller and the command from placing it at the same time.
//
// The applier remembers, in memory only, what RK7 refused (so the same situation is not sent
// again until the order changes), what it already logged per order, and five venue-wide
// misconfiguration warnings given at Error once per process and at Debug afterwards.
//
//   poll::DiscountApplier applier({.RK7 = client, .Terms = terms, .Cfg = runtime, .Log = log});
//   applier.EnsureAll(st, open, tracked, now);   // poller thread
//   applier.PlacePercent(st, guid, ref, code);   // check-in thread, inside CREATE_ORDER
//
// Thread-safety: EnsureAll and PlacePercent may run at the same time on different threads.
// One mutex guards the memory; it is never held during an RK7 call.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/money.h"
#include "base/mutex.h"
#include "config/runtime.h"
#include "discount/terms.h"
#include "poll/diff.h"
#include "rk7/doer.h"
#include "rk7/order.h"
#include "state/tracked.h"

namespace tavrix::poll {

// Where the applier finds a reservation's discount terms (the state store's mirror).
// Thread-safety: called from the poller's and the check-in loop's threads.
class TermsSource {
 public:
  virtual ~TermsSource() = default;
  virtual std::optional<discount::Terms> TermsFor(std::string_view posReserveRef,
                                                  std::string_view reservationCode) = 0;
};

// The highest percentage a percent line carries; terms above it are placed at this.
inline constexpr int64_t kMaxDiscountPercent = 100;

class DiscountApplier {
 public:
  struct Deps {
    rk7::Doer& RK7;
    TermsSource& Terms;
    // DiscountCode, PercentDiscountCode, DiscountMode and Defaults().StationCode are read at
    // every use, so a configuration change takes effect at the next order.
    config::Runtime& Cfg;
    log::Logger Log;
  };

  // What placing the percent line gave.
  enum class PercentOutcome { kPlaced = 0, kRefused = 1, kFailed = 2 };

  explicit DiscountApplier(Deps deps);

  // The poller's look after a poll: every open order with a full order is handled (ensure),
  // with its tracked record from `tracked` (an empty record when there is none); then the
  // memory of orders that left the list is dropped (forgetSettled).
  void EnsureAll(std::stop_token st, const std::vector<OpenOrder>& open,
                 const std::map<std::string, state::Tracked>& tracked, SysTime now);

  // After CREATE_ORDER opened (or found) the order: in percent mode, reads the order back and
  // places the percentage when the terms are mirrored. A no-op in amount mode. Never fails:
  // whatever goes wrong is logged and left to the poller's next look.
  void PlacePercent(std::stop_token st, std::string_view guid, std::string_view posReserveRef,
                    std::string_view reservationCode);

  // One order; does nothing for a closed, deleted or unstamped one.
  void ensure(std::stop_token st, const rk7::Order& order, SysTime now,
              const state::Tracked& record);

  // True when the order's last SaveOrder failed for a passing reason (RK7 unreachable, busy,
  // a time-out): the poller reads it in full at the next poll even if its row did not change,
  // so the top-up is tried again.
  bool WantsLook(const std::string& key);

 private:
  // The amounts that describe an order when RK7 refused a line for it.
  struct Situation {
    Kopecks Gross = 0, Effective = 0, Written = 0;
    bool operator==(const Situation&) const = default;
  };
  struct Placed {
    Kopecks Gross = 0, Effective = 0, Asked = 0;
  };
  enum class PercentState { kClaimed = 1, kSettled = 2 };
  struct Memory {
    bool NoCode = false, NoPercentCode = false, Unlicensed = false, NoTopUp = false,
         NoRights = false;
    std::map<std::string, Kopecks> LastLogged;
    std::set<std::string> RefusalLogged;  // orders whose ordinary refusal was logged
    std::map<std::string, Situation> Refused;
    std::map<std::string, PercentState> Percent;
    std::set<std::string> ClampWarned;  // orders whose percentage was capped and said so
    std::set<std::string> Retry;        // orders whose top-up failed for a passing reason
    // The last top-up saved per order: the gross and effective discount it was asked on and
    // the amount asked. A later look at the same gross that finds less taken is a refusal.
    std::map<std::string, poll::DiscountApplier::Placed> Placed;
    // Orders whose till took less than asked, with the gross it did so at: not topped up
    // again until the gross changes.
    std::map<std::string, Kopecks> ShortTaken;
    std::set<std::string> StaffDeleted;  // orders whose deleted discount line was logged
  };

  void ensurePercent(std::stop_token st, const rk7::Order& order, const discount::Terms& terms);
  bool claimPercent(const std::string& key);
  void releasePercent(const std::string& key, bool settled);
  bool settlePercent(std::stop_token st, const rk7::Order& order, const discount::Terms& terms);
  PercentOutcome placePercent(std::stop_token st, const rk7::Order& order,
                              const discount::Terms& terms);

  void warnOnce(bool Memory::*flag, std::string_view message, log::Group attrs);
  void logRefusal(const std::string& key, const discount::Decision& decision,
                  const discount::Terms& terms);
  bool firstOrdinaryRefusal(const std::string& key);
  void logOncePerOrder(const std::string& key, std::string_view message, Kopecks effective,
                       Kopecks booked, const discount::Terms& terms);
  bool alreadyRefused(const std::string& key, const Situation& s);
  void refuse(const std::string& key, const Situation& s);
  // Whether the order's last top-up was taken in full. kShortNow (and the shortfall noted,
  // `asked` set) when a look at the same gross finds less taken than asked; kShortBefore at
  // every later look at that gross. A top-up whose gross changed is forgotten.
  enum class Taken { kFully, kShortNow, kShortBefore };
  Taken lastTopUp(const std::string& key, const Situation& s, Kopecks* asked);
  bool firstStaffDeleted(const std::string& key);
  void forgetSettled(const std::set<std::string>& present);

  Deps deps_;
  Mutex mu_;
  Memory once_ GUARDED_BY(mu_);
};

}  // namespace tavrix::poll
