// What the poller hands on after every successful listing of the open orders.
#pragma once

#include <vector>

#include "rk7/order.h"

namespace tavrix::poll {

// Thread-safety: Offer is called on the poller's loop and must return quickly (no RK7 or
// backend calls inside).
class OrderListSink {
 public:
  virtual ~OrderListSink() = default;
  virtual void Offer(const std::vector<rk7::OrderSummary>& rows) = 0;
};

}  // namespace tavrix::poll
