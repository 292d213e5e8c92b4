// One tracked open order: the poller's memory of an order between two polls.
//
// Thread-safety: a plain value; the functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavrix::state {

struct Tracked {
  std::string Key;              // "key": the order key, equal to the store key
  std::string Guid;             // "guid": RK7 order GUID; kept once known
  std::string Visit;            // "visit"
  std::string OrderIdent;       // "orderIdent"
  std::string PosReserveRef;    // "posReserveRef", left out when empty
  std::string ReservationCode;  // "reservationCode", left out when empty
  bool OpenedSent = false;      // "openedSent", left out when false
  bool BillPrinted = false;     // "billPrinted", always written
  uint64_t SummaryHash = 0;     // "summaryHash": order-list row hash at the last full read
  std::string WaiterCode;       // "waiterCode", left out when empty
  SysTime FirstSeenAt{};        // "firstSeenAt"
  SysTime LastSeenAt{};         // "lastSeenAt"
  bool ActiveSent = false;      // "activeSent", left out when false

  bool operator==(const Tracked&) const = default;
};

// The stored JSON object, members in the order above.
std::string MarshalTracked(const Tracked& t);
// Reads a stored object; unknown members are ignored, a member of the wrong type is an error.
Result<Tracked> ParseTracked(std::string_view text);

}  // namespace tavrix::state
