// The order list read from a parsed tree: the reference the streaming OrderListReader is held
// to by the tests, the fuzz target and the benchmark (the agent itself reads the list while it
// is parsed).
#pragma once

#include <vector>

#include "rk7/order.h"
#include "rk7/xml.h"

namespace tavrix::rk7 {

// Every Order below every Visit of a GetOrderList reply: visits in document order (a visit
// inside another comes after it), and within each the orders that no nested visit holds, in
// document order.
std::vector<OrderSummary> OrderSummariesFromNode(const Node& root);

}  // namespace tavrix::rk7
