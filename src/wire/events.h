// Order events and closed checks: the bodies the poller (and RECONCILE) hand to the spool
// for delivery to the backend.
//
// Plain data; the writers produce compact JSON with the keys in wire order. Money is written
// as a bare number of roubles with two decimals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/money.h"

namespace tavrix::wire {

// Order event types.
inline constexpr std::string_view kOrderOpened = "ORDER_OPENED";
inline constexpr std::string_view kBillPrinted = "BILL_PRINTED";
inline constexpr std::string_view kOrderClosed = "ORDER_CLOSED";
inline constexpr std::string_view kOrderGone = "ORDER_GONE";

// Why an order is gone (ORDER_GONE's reason).
inline constexpr std::string_view kReasonVanished = "VANISHED";
inline constexpr std::string_view kReasonVoided = "VOIDED";

// The spool kinds of the queued bodies, each posted to its own backend endpoint: order events
// (an OrderEventsRequest) and closed checks (a Check).
inline constexpr std::string_view kOrdersKind = "orders";
inline constexpr std::string_view kCheckKind = "check";

// Order facts carried by an event; each key is omitted when empty.
struct OrderSnapshot {
  std::string reservation_code;
  std::string table_code;
  int guests = 0;
  std::string order_name;
};

// Who acted on an order (the backend's form); each key is omitted when empty.
struct Operator {
  std::string code;
  std::string name;
  std::string station;
};

struct OrderEvent {
  std::string dedup_key;
  std::string type;
  std::string order_guid;           // omitted when empty
  std::string pos_reserve_ref;      // omitted when empty
  std::optional<Kopecks> sum;       // written whenever present, zero included
  std::optional<Kopecks> paid_sum;  // written whenever present, zero included
  SysTime occurred_at;
  std::optional<OrderSnapshot> order;  // omitted when absent
  std::string reason;                  // omitted when empty
  std::optional<Operator> op;          // "operator"; omitted when absent
};

struct OrderEventsRequest {
  std::optional<std::vector<OrderEvent>> events;  // null when absent
};

struct CheckPayment {
  Kopecks amount = 0;
  std::string type_name;  // always written
  std::string kind;       // omitted when empty
};

struct CheckDiscount {
  Kopecks amount = 0;
  std::string type_name;  // omitted when empty
  std::string type_code;  // omitted when empty
};

struct CheckRequest {
  std::string pos_reserve_ref;   // omitted when empty
  std::string reservation_code;  // omitted when empty
  Kopecks amount = 0;
  Kopecks gross_amount = 0;  // omitted when zero
  std::string external_ref;
  std::string occurred_on;                            // omitted when empty
  std::optional<std::vector<CheckPayment>> payments;  // null when absent
  std::vector<CheckDiscount> discounts;               // discount lines; omitted when empty
  std::vector<CheckDiscount> markups;                 // markup lines; omitted when empty
  std::optional<Operator> op;                         // "operator"; omitted when absent
};

std::string ToJSON(const OrderEvent& e);
std::string ToJSON(const OrderEventsRequest& r);
std::string ToJSON(const CheckRequest& r);

}  // namespace tavrix::wire
