// The simulated restaurant behind the RK7 simulator: reference lists (halls with plans,
// tables, stations, employees, roles, void reasons, discount types, reservation parameters),
// a menu, and visits with orders that the XML commands and the test hooks change.
//
// Money is in kopecks. Quantities are RK7's raw numbers (1000 = one portion).
//
// Thread-safety: none; the Server guards its Restaurant with its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/rk7/xml_doc.h"

namespace tavrix::sim::rk7 {

struct SimHall {
  std::string ident, code, name;
  int64_t width = 0, height = 0;
};

struct SimTable {
  std::string ident, code, name, hall_ident;
  int64_t x = 0, y = 0, width = 0, height = 0, max_guests = 0;
};

struct SimStation {
  std::string code, name, net_name;
  bool cash = true;
  std::set<std::string> forbidden_discounts;  // discount codes this station has no rights for
};

struct SimEmployee {
  std::string code, name, role_ident;
};

struct SimRole {
  std::string ident, code, name;
};

struct SimVoidReason {
  std::string code, name;
  bool write_off = false, order_void = true;
};

struct SimDiscountType {
  std::string code, name;
  std::string object_type = "dotDiscount";  // dotDiscount, dotMarkup, dotPayAsDiscount
  std::string mode = "dmDiscount";          // dmDiscount, dmMarkup
  std::string count_type = "ctAmount";      // ctAmount, ctPercent
  bool manual = true, on_order = true;
  bool repeatable = true;  // false: a second live line of this type is refused (3053)
};

struct SimMenuItem {
  std::string code, name;
  int64_t price = 0;         // per portion
  bool discountable = true;  // false: no discount takes anything off this dish
};

struct SimModifier {
  std::string code, name;
  int64_t amount = 0, price_list_amount = 0;
  bool deleted = false;
};

struct SimDish {
  std::string line_guid, code, name;
  int64_t quantity = 1000;
  int64_t price = 0;              // per portion, from the price list
  int64_t price_list_amount = 0;  // price × quantity
  int64_t amount = 0;             // after the order's discounts are spread over the lines
  bool deleted = false;
  bool discountable = true;
  std::vector<SimModifier> modifiers;
};

struct SimPayment {
  std::string name;
  int64_t amount = 0;
};

struct SimDiscountLine {
  std::string line_guid, code, name;
  int64_t amount = 0;  // requested: kopecks for ctAmount, percent × 100 for ctPercent
  int64_t sum = 0;     // what the line takes off the order (kopecks, positive)
  bool deleted = false;
};

struct SimOrder {
  std::string guid;
  int64_t ident = 1;
  std::string table_ident, station_code, creator_code, waiter_code;
  int64_t guests = 1;
  std::string create_time;  // wall clock, "YYYY-MM-DDTHH:MM:SS"
  bool reserve = false;
  std::string duration;  // OLE date-time of the reservation length, "" when none
  std::string holder;
  bool finished = false, deleted = false, bill = false;
  std::string delete_reason;
  std::vector<SimDish> dishes;
  std::vector<SimPayment> payments;
  std::vector<SimDiscountLine> discounts;
  int print_checks = 0;
  std::vector<std::pair<std::string, std::string>> ext_props;  // in order of first setting
  int64_t version = 1;
  bool listed_twice = false;   // GetOrderList repeats its row, as a till has been seen to
  bool refuse_lookup = false;  // GetOrder refuses it, the till being busy (RK7ErrorN 1040)

  int64_t OrderSum() const;  // after discounts
  int64_t PaidSum() const;
  int64_t PriceListSum() const;
  int64_t DiscountSum() const;
};

struct SimVisit {
  int64_t id = 0;
  bool finished = false;
  std::vector<SimOrder> orders;
};

// Knobs that change the shape of replies (not the model).
struct ReplyShape {
  // CreateOrder's reply carries the new order's identity only as root attributes.
  bool create_reply_root_only = false;
  // GetOrder repeats every dish line once more inside each PrintCheck element, as RK7 does
  // for printed orders; the agent must count each line once.
  bool repeat_lines_in_checks = true;
  // Refuse GetRefData with the full mask "Items.(*)" (RK7ErrorN 2) to exercise fallbacks.
  bool refuse_star_mask = false;
  // Refuse every SaveOrder for want of the licence module (RK7ErrorN 5239).
  bool save_order_unlicensed = false;
  // The till's shift has been open too long: every command but GetSystemInfo is refused
  // (RK7ErrorN 1018, "Shift is opened for too long ...").
  bool shift_too_long = false;
  // The full order list (not the only-opened one) also shows deleted orders, as finished rows
  // with Deleted="1"; by default they are left out of every list and only GetOrder finds them.
  bool list_deleted = false;
  // The only-opened list shows finished orders too, as some tills do for a while.
  bool finished_in_open_list = false;
};

class Restaurant {
 public:
  // An empty restaurant (no references, no orders).
  Restaurant();
  // A small venue: two halls, six tables, two stations, employees and roles, void reasons,
  // discount types, reservation parameters, a menu and two visits (one open, one closed).
  static Restaurant Seed();

  std::string code = "512", name = "Тестовый ресторан «Ёлка»";
  std::string server_version = "7.24.4.19", net_name = "MIDSERV";
  std::string shift_date = "2026-12-15";
  std::vector<SimHall> halls;
  std::vector<SimTable> tables;
  std::vector<SimStation> stations;
  std::vector<SimEmployee> employees;
  std::vector<SimRole> roles;
  std::vector<SimVoidReason> void_reasons;
  std::vector<SimDiscountType> discount_types;
  std::vector<SimMenuItem> menu;
  std::vector<SimModifier> modifier_menu;  // code, name, amount used as the price
  std::optional<int64_t> take_table_ms = 900000, default_reserve_ms = 7200000;
  std::vector<SimVisit> visits;
  ReplyShape shape;
  // Wall clock used for new orders; replaceable for deterministic tests.
  std::function<std::string()> now;

  // Runs one command (the parsed RK7CMD element) and returns the reply root.
  XElem Execute(const XElem& cmd);

  // Test hooks acting as the till's staff would. Each returns false when the order (or the
  // menu item) is unknown.
  SimOrder* FindOrder(std::string_view guid);
  SimOrder* FindOrder(int64_t visit, int64_t ident, SimVisit** visit_out = nullptr);
  // Opens an order as a waiter would; returns its guid.
  std::string OpenOrder(std::string_view table_code, int64_t guests,
                        std::string_view waiter_code = "2");
  bool AddDish(std::string_view guid, std::string_view menu_code, int64_t quantity = 1000,
               std::vector<std::string> modifier_codes = {});
  bool DeleteDish(std::string_view guid, size_t index);
  // A discount (or markup) line of type `code` as staff would add it at the till: `amount` is
  // kopecks for an amount type, percent × 100 for a percent type. No rights or repeat checks.
  bool AddDiscount(std::string_view guid, std::string_view code, int64_t amount);
  // Deletes the order's `index`-th discount line (in the order they were added).
  bool DeleteDiscount(std::string_view guid, size_t index);
  bool PrintBill(std::string_view guid);
  bool Pay(std::string_view guid, std::string_view currency, int64_t amount);
  // Pays what is unpaid and closes the order (its visit closes when every order is closed).
  bool CloseOrder(std::string_view guid, std::string_view currency = "Наличные");
  bool SetExtProp(std::string_view guid, std::string_view name, std::string_view value);
  // Deletes the order as a manager at the till would: unlike the XML VoidOrder it also deletes
  // an order that money was already taken for. The order stays in the model: GetOrder answers
  // it with deleted="1" (the payments kept), and its visit closes when every order is done.
  bool DeleteOrder(std::string_view guid, std::string_view reason_code = "1");
  // Removes the order from every list, as if it vanished from the till: GetOrder refuses it.
  bool RemoveOrder(std::string_view guid);
  // Moves the open order to a new visit (as staff moving a guest do): same guid, new visit
  // number, order ident 1.
  bool MoveOrder(std::string_view guid);

  // Every order, for assertions.
  std::vector<const SimOrder*> Orders() const;

 private:
  XElem GetSystemInfo(const XElem& cmd);
  XElem GetOrderList(const XElem& cmd);
  XElem GetOrder(const XElem& cmd);
  XElem CreateOrder(const XElem& cmd);
  XElem UpdateOrder(const XElem& cmd);
  XElem VoidOrder(const XElem& cmd);
  XElem SaveOrder(const XElem& cmd);
  XElem GetRefData(const XElem& cmd);

  XElem OrderElem(const SimVisit& v, const SimOrder& o) const;
  void Recalculate(SimOrder& o);
  std::string NewGuid();
  const SimStation* FindStation(std::string_view code) const;
  const SimEmployee* FindEmployee(std::string_view code) const;
  const SimTable* FindTable(std::string_view ident, std::string_view code) const;

  int64_t next_visit_ = 1;
  int64_t next_guid_ = 1;
};

// A refusal reply: Status "Query Executing Error", RK7ErrorN and ErrorText.
XElem Refusal(std::string_view cmd, std::string_view code, std::string_view text);
// An accepted reply root for `cmd`.
XElem OkReply(std::string_view cmd);

}  // namespace tavrix::sim::rk7
