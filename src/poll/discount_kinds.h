// The kinds of the venue's discount types (discount, markup, payment booked as a discount),
// read from RK7's DISCOUNTS reference and kept for a while, so that the lines of an order can
// be told apart: a service charge is not a discount already given, and neither is a bonus
// payment.
//
//   poll::DiscountKinds kinds({.RK7 = client, .Log = log, .Clock = clock});
//   kinds.Refresh(st);        // reads the reference when due
//   kinds.Classify(order);    // every order read in full
//
// Thread-safety: none; one thread (the poller's) uses it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "rk7/doer.h"
#include "rk7/order.h"

namespace tavrix::poll {

class DiscountKinds {
 public:
  static constexpr Duration kDefaultRefresh = std::chrono::seconds(600);

  struct Deps {
    rk7::Doer& RK7;
    log::Logger Log;
    tavrix::Clock& Clock;
    // How long a read (or a failed attempt) is reused; <= 0 means kDefaultRefresh.
    Duration Refresh = kDefaultRefresh;
  };

  explicit DiscountKinds(Deps deps);

  // Reads the reference when it was never read or Refresh has passed on the monotonic clock
  // since the last read or attempt. A failed read is logged at Warn and keeps the kinds read
  // before (none at first); it is not retried before Refresh has passed.
  void Refresh(std::stop_token st);

  // Gives each discount line of `order` the kind of its type. A line whose code the reference
  // does not hold keeps the kind its sign gave it; that is logged once per code.
  void Classify(rk7::Order& order);

 private:
  rk7::Doer& rk7_;
  log::Logger log_;
  tavrix::Clock& clock_;
  const Duration refresh_;
  std::map<std::string, rk7::DiscountKind> kinds_;
  std::optional<std::chrono::steady_clock::time_point> read_at_;
  std::set<std::string> unknown_logged_;
};

}  // namespace tavrix::poll
