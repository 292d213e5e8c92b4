// The RK7 order model: open-order rows, fully read orders, their operator, and the facts
// the poller, the command handlers and the discount applier derive from them.
//
// The readers are forgiving: facts are looked up under several attribute names in any letter
// case, unparsable numbers count as zero, repeated lines count once, and a reply of the wrong
// shape gives empty records, never a failure.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/money.h"
#include "rk7/xml.h"

namespace tavrix::rk7 {

// Names of the external properties that tie an order to a reservation.
inline constexpr std::string_view kPosReserveRef = "posReserveRef";
inline constexpr std::string_view kReservationCode = "reservationCode";

// "v" + visit + ":o" + order ident, e.g. "v12:o1": the order's identity everywhere.
std::string orderKey(std::string_view visit, std::string_view orderIdent);

// Who works an order.
struct Operator {
  std::string Code;     // employee code
  std::string Name;     // employee name
  std::string Station;  // station name or code

  bool Empty() const { return Code.empty() && Name.empty() && Station.empty(); }
  // "-" when empty; else the name with spaces as "_", then "#code", then "@station", each
  // part only when present.
  std::string String() const;
};

struct Modi {
  std::string Code, Name;
  bool Deleted = false;
  Kopecks Amount = 0, PriceListAmount = 0;
};

struct Dish {
  std::string Code, Guid, Name, State;
  bool Deleted = false;
  int64_t Quantity = 0;  // RK7's raw quantity number
  Kopecks Price = 0, Amount = 0, PriceListAmount = 0;
  std::vector<Modi> Modifiers;
};

struct Payment {
  std::string Name;
  Kopecks Amount = 0;
};

// What a line of RK7's discount list does to the order, by its discount type (the DISCOUNTS
// reference).
enum class DiscountKind : int {
  kDiscount = 0,       // an ordinary discount
  kMarkup = 1,         // a markup: a service charge raises the sum
  kPayAsDiscount = 2,  // a payment RK7 books as a discount, e.g. bonus points
};

// A discount, markup or payment-as-discount line; Amount is always a magnitude. OrderFromNode
// takes the kind from the sign RK7 gives the line's sum (a discountSum above zero raises the
// order: a markup); ClassifyDiscounts replaces it with the kind of the line's discount type.
struct Discount {
  std::string Code, Name;
  Kopecks Amount = 0;
  bool Deleted = false;
  DiscountKind Kind = DiscountKind::kDiscount;
};

// One order as read by GetOrder or returned by CreateOrder.
struct Order {
  std::string Guid;
  std::string Visit;
  std::string OrderIdent;
  std::string OrderName;
  Kopecks OrderSum = 0;  // after discounts
  Kopecks UnpaidSum = 0;
  Kopecks PaidSum = 0;
  // The till's finished flag when the order element carries one; without it, paid up (a
  // payment line, nothing unpaid, a positive sum).
  bool Closed = false;
  bool Deleted = false;  // voided
  std::string TableIdent, TableCode, TableName;
  int64_t GuestCount = 0;
  std::vector<Dish> Dishes;
  std::vector<Payment> Payments;
  std::vector<Discount> Discounts;
  int64_t PrintChecks = 0;  // distinct bill and check prints
  std::map<std::string, std::string> ExternalProps;
  rk7::Operator Operator;

  std::string Key() const { return orderKey(Visit, OrderIdent); }
  std::string PosReserveRef() const;
  std::string ReservationCode() const;
  // Something was paid: PaidSum above 0 or at least one payment line.
  bool Paid() const;
  // Voided and nothing paid.
  bool VoidConfirmed() const { return Deleted && !Paid(); }
  bool HasActivity() const { return OrderSum > 0 || PaidSum > 0; }
  // At least one line, deleted ones included.
  bool HasDishes() const { return !Dishes.empty(); }
  // The live (not deleted) amounts of the discount lines added up; markups and payments
  // booked as discounts are left out.
  Kopecks DiscountTotal() const;
  // The live markup amounts added up.
  Kopecks MarkupTotal() const;
  // The live amounts of payments booked as discounts added up.
  Kopecks PayAsDiscountTotal() const;
  // What the order would cost without discounts and markups: the price-list sums of the live
  // lines (and their live modifiers) when those reconcile with OrderSum (which may carry the
  // markups on top), else OrderSum plus DiscountTotal and PayAsDiscountTotal, less
  // MarkupTotal.
  Kopecks GrossSum() const;
  // The part of GrossSum that discount lines take off: GrossSum + MarkupTotal -
  // PayAsDiscountTotal - OrderSum, never negative. A markup neither counts as a discount nor
  // hides one.
  Kopecks EffectiveDiscount() const;
};

// One row of the order list.
struct OrderSummary {
  std::string Guid;
  std::string Visit;
  std::string OrderIdent;
  std::string OrderName;
  std::string TableIdent;
  std::string TableCode;
  int64_t GuestCnt = 0;
  bool Finished = false;
  bool VisitFinished = false;
  bool Deleted = false;  // the full list shows a deleted order as a finished row so marked
  bool Bill = false;
  Kopecks OrderSum = 0;
  Kopecks ToPaySum = 0;
  std::map<std::string, std::string> ExternalProps;  // ExternalID source -> identifier
  uint64_t AttrsHash = 0;  // fingerprint of everything RK7 said about the row
  std::string WaiterCode;
  std::string CreateTime;  // "YYYY-MM-DDTHH:MM:SS" or empty
  bool Reserve = false;
  int64_t DurationMinutes = 0;

  std::string Key() const { return orderKey(Visit, OrderIdent); }
  std::string PosReserveRef() const;
  std::string ReservationCode() const;

  bool operator==(const OrderSummary&) const = default;
};

// The fingerprints of the rows of the last order list read with it, so that the next read
// of the same list works out AttrsHash only for the rows whose content changed. A row is
// looked up by a second, quicker 64-bit hash of the same content (attribute names and
// values, ExternalIDs, its visit's finished flag), which a different content matches as
// rarely as it matches AttrsHash itself. Holds only the rows of the last list read.
//
// Thread-safety: one reader at a time.
class RowHashMemo {
 public:
  size_t size() const { return last_.size(); }

 private:
  friend class OrderListReader;
  // (content hash, AttrsHash): `last_` sorted and unique, `next_` as the rows come.
  std::vector<std::pair<uint64_t, uint64_t>> last_, next_;
};

// Reads the rows of a GetOrderList reply while it is parsed (ParseXMLInto, Doer::DoInto),
// with no tree of the reply: Take gives what OrderSummariesFromNode gives for the same
// document. With a memo, rows the memo knows take their AttrsHash from it, and the memo
// learns the rows of this reply when Take is called.
class OrderListReader : public XmlHandler {
 public:
  explicit OrderListReader(RowHashMemo* memo = nullptr);
  ~OrderListReader() override;
  OrderListReader(const OrderListReader&) = delete;
  OrderListReader& operator=(const OrderListReader&) = delete;

  void StartElement(size_t depth, std::string_view name, std::span<const XmlAttr> attrs) override;
  void EndElement(size_t depth) override;
  // The rows read; call once, after the whole document.
  std::vector<OrderSummary> Take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// The Order child of a GetOrder/CreateOrder reply, with the identity falling back to the
// root's own attributes. Always returns a record.
Order OrderFromNode(const Node& root);
// Gives every discount line whose code `kinds` knows that code's kind; a line of an unknown
// code keeps the kind its sign gave it. Returns the unknown codes, each once.
std::vector<std::string> ClassifyDiscounts(Order& order,
                                           const std::map<std::string, DiscountKind>& kinds);
// The Waiter (or, when it names nobody, the Creator) and the Station of an order element.
Operator operatorFromNode(const Node& order);

// "YYYY-MM-DDTHH:MM:SS" of a wall-clock text in that form (a fraction after the seconds is
// accepted and dropped); empty for anything else and for years before 1900.
std::string parseWallClock(std::string_view s);
// Whole minutes from the OLE epoch (1899-12-30T00:00:00) to a date-time in the same form;
// 0 when it does not parse or is not after the epoch by at least a minute.
int64_t parseOleDurationMinutes(std::string_view s);
// 64-bit FNV-1a over key, NUL, value, NUL for each key in ascending byte order. `entries` is
// a dictionary given as pairs; a key given twice keeps its later value.
uint64_t hashAttrs(std::vector<std::pair<std::string_view, std::string_view>> entries);

}  // namespace tavrix::rk7
