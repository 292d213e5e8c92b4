// Reservation discount terms and the two pure decisions the discount applier relies on.
//
// Terms are what the backend sends for one reservation (inside CREATE_ORDER and through the
// terms mirror); their JSON form is the wire form of both channels and the stored form in
// the state database.
//
// Thread-safety: plain values and pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/money.h"

namespace tavrix::discount {

// The discount terms of one reservation.
struct Terms {
  std::string PosReserveRef;         // "posReserveRef", left out when empty
  std::string ReservationCode;       // "reservationCode"; the key of the terms in the store
  std::string Status;                // "status"; only quoted in a refusal reason
  bool Eligible = false;             // "discountEligible": the backend's verdict
  int64_t Percent = 0;               // "discountPercent"; 0 or less means no discount
  std::optional<int64_t> CapAmount;  // "discountCapAmount", whole roubles; nullopt = no cap
  // Bounds of the discount window; nullopt is an open bound. On the wire an open bound is
  // null, absent or the zero time 0001-01-01T00:00:00Z (which is what we write).
  std::optional<SysTime> ValidFrom;  // "validFrom"
  std::optional<SysTime> ValidTo;    // "validTo"
  int64_t Revision = 0;              // "revision"; a newer revision replaces an older one

  bool operator==(const Terms&) const = default;
};

// Compact JSON text of `t`, members in wire order.
std::string MarshalTerms(const Terms& t);

// Parses JSON text of one terms object. Unknown members are ignored, missing ones keep their
// zero value; a member of the wrong type or an unreadable timestamp is an error.
Result<Terms> ParseTerms(std::string_view text);

// Refusal reasons.
inline constexpr std::string_view kReasonNoDiscount = "reservation carries no discount";
inline constexpr std::string_view kReasonNotLive = "reservation is no longer live";
inline constexpr std::string_view kReasonBeforeWindow = "before the discount window";
inline constexpr std::string_view kReasonAfterWindow = "after the discount window";
inline constexpr std::string_view kReasonNoSum = "order has no positive sum yet";
inline constexpr std::string_view kReasonZero = "computed discount rounds to zero";

// Whether and how much discount an order gets.
struct Decision {
  bool Apply = false;
  Kopecks Amount = 0;     // the discount when apply is true (Decide only), else 0
  std::string Reason;     // why not, for a refusal; empty when apply is true
  bool Ordinary = false;  // the normal refusal of a reservation without discount

  bool operator==(const Decision&) const = default;
};

// Whether the terms entitle an order to a discount at all (percent mode). Amount is 0.
Decision DecidePercent(const Terms& terms);

// The full decision with the amount for an order of gross sum `gross` at time `now`.
Decision Decide(Kopecks gross, SysTime now, const Terms& terms);

}  // namespace tavrix::discount
