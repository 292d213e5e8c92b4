// The RK7 commands about the server itself and about orders.
//
// Each command builds its request, wraps it with envelope(), calls Doer::Do once and reads
// the reply; no retries, no caching, no state. Failures are the Doer's rk7 errors unchanged,
// plus a COMMAND error from envelope() for text windows-1251 cannot carry (nothing is sent
// then). Callers put free text through SanitizeText first.
//
// Thread-safety: stateless; safe to call from any number of threads with a shared Doer.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/money.h"
#include "rk7/doer.h"
#include "rk7/order.h"
#include "rk7/xml.h"

namespace tavrix::rk7 {

// The server's identity, copied from the reply as written.
struct SystemInfo {
  std::string ServerVersion;
  std::string NetName;
  std::string RestCode;
  std::string SystemTime;
  std::string ShiftDate;
  std::string RestaurantName;
  std::string RestaurantCode;
};

// Reads a GetSystemInfo reply; missing elements leave fields empty.
SystemInfo SystemInfoFromNode(const Node& root);

Result<SystemInfo> GetSystemInfo(std::stop_token st, Doer& doer);

// All orders, or only the open ones (onlyOpened="1"). A memo, when given, is the one kept
// from the last read of the same list (see RowHashMemo).
Result<std::vector<OrderSummary>> GetOrderList(std::stop_token st, Doer& doer, bool onlyOpened,
                                               RowHashMemo* memo = nullptr);

// One order by its guid, or by visit number and order ident.
Result<Order> GetOrderByGuid(std::stop_token st, Doer& doer, std::string_view guid);
Result<Order> GetOrderByVisit(std::stop_token st, Doer& doer, std::string_view visit,
                              std::string_view orderIdent);

// What CreateOrder needs. openTime, duration and holder are left out of the request when
// empty; the table's ident and code are always sent.
struct NewOrder {
  std::string TableIdent;
  std::string TableCode;
  std::string StationCode;
  std::string CreatorCode;
  int64_t Guests = 0;  // 0 or less sends 1
  std::string OpenTime;
  std::string Duration;
  std::string Holder;
};

// Opens an order. Fails with a COMMAND error "CreateOrder response carried no order
// identifiers" when RK7 said Ok but the reply names neither a guid nor a visit.
Result<Order> CreateOrder(std::stop_token st, Doer& doer, const NewOrder& order);

// Stamps an order with external properties: posReserveRef first, reservationCode second,
// the rest after them; empty values are never sent. With nothing to send it fails with
// "rk7: UpdateOrderExternalProps: no props to set" without contacting RK7.
Status UpdateOrderExternalProps(std::stop_token st, Doer& doer, std::string_view orderGuid,
                                std::string_view stationCode,
                                const std::map<std::string, std::string>& props);

// Voids an order, addressed by visit and order ident (never by guid).
Status VoidOrder(std::stop_token st, Doer& doer, std::string_view visit,
                 std::string_view orderIdent, std::string_view stationCode,
                 std::string_view managerCode, std::string_view deleteReasonCode);

// Adds the discount `discountCode` to an order with SaveOrder, for an amount in kopecks.
Status ApplyOrderDiscount(std::stop_token st, Doer& doer, std::string_view orderGuid,
                          std::string_view stationCode, std::string_view discountCode,
                          Kopecks amount);
// The same for a whole percent (sent as percent x 100: 10 % is 1000).
Status ApplyPercentDiscount(std::stop_token st, Doer& doer, std::string_view orderGuid,
                            std::string_view stationCode, std::string_view discountCode,
                            int64_t percent);

// Makes free text sendable: text that windows-1251 carries is returned unchanged; otherwise
// every character it cannot carry (invalid UTF-8 included) is dropped, the rest trimmed and
// stripped of trailing spaces, "·", "-" and ",". Returns the text and the number of
// characters dropped.
std::pair<std::string, int> SanitizeText(std::string_view text);

// RK7's refusals of SaveOrder that the discount applier tells apart; each is false for an
// error that carries no rk7::Error.
bool IsSaveOrderUnlicensed(const ::tavrix::Error& err);     // code 5239
bool IsDiscountAlreadyOnOrder(const ::tavrix::Error& err);  // code 3053
bool IsDiscountNotPermitted(const ::tavrix::Error& err);    // code 3149

}  // namespace tavrix::rk7
