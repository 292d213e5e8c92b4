// The order diff: compares the orders RK7 lists open now with the orders tracked after the
// previous poll, and produces the order events together with the next tracked set.
//
// Everything here is pure: no RK7, store or spool access. The poller reads, calls Diff once
// per poll, queues the events and stores `next`.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "rk7/order.h"
#include "state/tracked.h"

namespace tavrix::poll {

// One order of the current poll: its list row, and the full order when it was read (only for
// orders that are new or whose row changed, and whose read succeeded).
struct OpenOrder {
  rk7::OrderSummary Summary;
  std::optional<rk7::Order> Detail;
};

// One produced event.
struct Event {
  std::string Type;             // wire::kOrderOpened, kBillPrinted, kOrderClosed or kOrderGone
  std::string Key;              // the order key
  std::string Guid;             // possibly empty
  std::string PosReserveRef;    // possibly empty
  std::string ReservationCode;  // possibly empty
  std::string TableCode;        // only when the full order was at hand
  std::string OrderName;        // likewise
  int64_t Guests = 0;           // likewise
  // The full order the event was made from; null for ORDER_GONE.
  std::shared_ptr<const rk7::Order> Order;
  std::string Reason;          // ORDER_GONE only: wire::kReasonVanished or kReasonVoided
  bool VoidedButPaid = false;  // ORDER_GONE of an order deleted although money was taken
  rk7::Operator Operator;
  bool Reannounce = false;  // an ORDER_OPENED repeated because the order became active
};

// True when the event carries a reservation stamp (only such events reach the backend).
bool Addressable(const Event& e);

// The GUID (or the order key when the GUID is empty), ":" and the type, plus ":ACTIVE" for a
// re-announcement.
std::string DedupKey(const Event& e);

struct DiffResult {
  std::vector<Event> Events;                   // in production order
  std::map<std::string, state::Tracked> Next;  // the tracked set to store
};

// `tracked`: as loaded from the store, by order key. `open`: in RK7's list order.
// `fetched`: for tracked orders missing from the list that the poller tried to resolve; an
// entry holding nullopt means RK7 refused the lookup (the order is gone), no entry means it
// could not be resolved this time (the record is kept unchanged).
DiffResult Diff(const std::map<std::string, state::Tracked>& tracked,
                const std::vector<OpenOrder>& open,
                const std::map<std::string, std::optional<rk7::Order>>& fetched, SysTime now);
// The same, taking the tracked records over into `next` instead of copying them.
DiffResult Diff(std::map<std::string, state::Tracked>&& tracked, const std::vector<OpenOrder>& open,
                const std::map<std::string, std::optional<rk7::Order>>& fetched, SysTime now);

// An event of `type` from the tracked record, refreshed from `order` when one is given.
Event makeEvent(std::string_view type, const std::string& key, const rk7::Order* order,
                const state::Tracked& record);

// ORDER_GONE: "VANISHED", or "VOIDED" for an order RK7 shows deleted with nothing paid.
Event goneEvent(const std::string& key, const rk7::Order* order, const state::Tracked& record);

}  // namespace tavrix::poll
