/*
 * Keeps a restaurant's reference lists, visits and orders in memory and answers XML commands about
 * them. Staff-side methods such as OpenOrder, AddDish and CloseOrder change orders directly, while
 * Execute dispatches a command element to a handler that returns either an OkReply or a Refusal.
 * Both ways in work on the same visits, so a change made by one shows in the next answer of the
 * other. Edits to dishes and discounts go through Recalculate, which must run before the order's
 * sums are read again. The `shape` flags alter what some replies contain or refuse. Nothing here
 * locks, so callers sharing a restaurant between threads must serialize their calls.
 */
#include "sim/rk7/restaurant.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tavrix::sim::rk7 {

namespace {

std::string B(bool v) { return v ? "1" : "0"; }
std::string N(int64_t v) { return std::to_string(v); }

// Folds only A to Z, so two strings that differ in the case of a Cyrillic letter count as
// different. Guids, reference names and property masks are compared this way; command names in
// Execute are matched exactly.
bool EqFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return l(x) == l(y);
         });
}

// Text made only of blanks gives an empty string; the early return also keeps npos out of the
// substr arithmetic below.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Accepts a whole decimal number with an optional sign and blanks around it: " 12 " gives 12,
// while "12a", "+" and "" give nothing. Callers turn the empty result into a refusal.
std::optional<int64_t> ParseInt(std::string_view s) {
  std::string t = Trim(s);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  // The digits are checked by hand because stoll stops at the first foreign character and would
  // read "12a" as 12.
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  }
  try {
    return std::stoll(t);
  } catch (...) {
    // With the syntax already checked, what remains is a number too large for 64 bits, for which
    // stoll throws; it is reported like any other bad number.
    return std::nullopt;
  }
}

// Formats the system clock's UTC time with milliseconds, with no conversion to local time. The
// part before the dot is exactly 19 characters, which is why callers cut with substr(0, 19) to
// drop the milliseconds.
std::string NowWallClock() {
  using namespace std::chrono;
  auto now = floor<milliseconds>(system_clock::now());
  // Splitting at midnight gives the calendar date from the whole days and the time of day from
  // what is left.
  auto day = floor<days>(now);
  year_month_day ymd(day);
  hh_mm_ss<milliseconds> tod(now - day);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count(), tod.subseconds().count());
}

// "Thh:mm:ss" (hours may pass 24) → the OLE date-time RK7 uses for lengths of time.
std::optional<std::string> OleDuration(std::string_view t) {
  int h = 0, m = 0, s = 0;
  std::string str(t);
  char tail = 0;
  // The extra %c is there to catch trailing text: "T02:30:00x" converts four fields instead of
  // three and is rejected. An empty string converts none and is rejected too.
  if (std::sscanf(str.c_str(), "T%d:%d:%d%c", &h, &m, &s, &tail) != 3) return std::nullopt;
  if (h < 0 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  // Zero length is 1899-12-30, and whole days move the date on: "T02:30:00" becomes
  // 1899-12-30T02:30:00 and "T26:00:00" becomes 1899-12-31T02:00:00. "T48:00:00" would need day 32
  // and gives no value.
  int day = 30 + h / 24;
  int month = 12, year = 1899;
  if (day > 31) {
    // Lengths beyond two days are not worth a calendar here.
    return std::nullopt;
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, h % 24, m, s);
}

// Which item properties a GetRefData mask asks for; empty set with `all` for "Items.(*)".
struct Mask {
  bool all = false;
  std::vector<std::string> names;
  // Names are compared without regard to ASCII case, so a mask asking for "code" still selects
  // "Code". The reply uses the spelling of the handler, not that of the mask.
  bool Wants(std::string_view name) const {
    if (all) return true;
    for (const auto& n : names) {
      if (EqFoldAscii(n, name)) return true;
    }
    return false;
  }
};

// Reads masks such as "Items.(Code, Name)", which yields the names Code and Name. A missing prefix
// or closing bracket gives no value, and GetRefData then refuses the request.
std::optional<Mask> ParseMask(std::string_view mask) {
  std::string m = Trim(mask);
  constexpr std::string_view kPrefix = "Items.(";
  if (m.size() < kPrefix.size() + 1 || !EqFoldAscii(m.substr(0, kPrefix.size()), kPrefix) ||
      m.back() != ')') {
    return std::nullopt;
  }
  std::string inner = m.substr(kPrefix.size(), m.size() - kPrefix.size() - 1);
  Mask out;
  size_t pos = 0;
  // The bound is inclusive so that an empty tail is still visited once; pos ends at inner.size() +
  // 1 after the last name. Empty entries are dropped, so "Code,,Name" reads the same as
  // "Code,Name".
  while (pos <= inner.size()) {
    size_t comma = inner.find(',', pos);
    if (comma == std::string::npos) comma = inner.size();
    std::string name = Trim(std::string_view(inner).substr(pos, comma - pos));
    if (name == "*") {
      out.all = true;
    } else if (!name.empty()) {
      out.names.push_back(name);
    }
    pos = comma + 1;
  }
  // "Items.()" and "Items.(,)" get this far with nothing selected and count as bad masks, rather
  // than as a request for items without properties.
  if (!out.all && out.names.empty()) return std::nullopt;
  return out;
}

// Adds `key` to the item when the mask asks for it.
void Put(XElem& item, const Mask& mask, std::string key, std::string value) {
  if (mask.Wants(key)) item.Set(std::move(key), std::move(value));
}

}  // namespace

// Adds the amounts Recalculate stored, in which discounts and markups are already spread over the
// dishes; the discount lines must therefore not be subtracted again. A deleted dish takes its
// modifiers out of the sum with it, whatever their own flags say.
int64_t SimOrder::OrderSum() const {
  int64_t sum = 0;
  for (const SimDish& d : dishes) {
    if (d.deleted) continue;
    sum += d.amount;
    for (const SimModifier& m : d.modifiers) {
      if (!m.deleted) sum += m.amount;
    }
  }
  return sum;
}

int64_t SimOrder::PaidSum() const {
  int64_t sum = 0;
  for (const SimPayment& p : payments) sum += p.amount;
  return sum;
}

// The same walk as OrderSum, but over list prices, before discounts and markups. With a live dish
// on the order to carry them, OrderSum equals PriceListSum minus DiscountSum.
int64_t SimOrder::PriceListSum() const {
  int64_t sum = 0;
  for (const SimDish& d : dishes) {
    if (d.deleted) continue;
    sum += d.price_list_amount;
    for (const SimModifier& m : d.modifiers) {
      if (!m.deleted) sum += m.price_list_amount;
    }
  }
  return sum;
}

// The result is signed: discounts count as positive and markups as negative, so a service charge
// of 7800 alone gives -7800. OrderElem flips the sign when it writes the reply.
int64_t SimOrder::DiscountSum() const {
  int64_t sum = 0;
  for (const SimDiscountLine& l : discounts) {
    if (!l.deleted) sum += l.sum;
  }
  return sum;
}

// Refusals are ordinary reply elements, not exceptions. A caller tells them from success by a
// Status other than "Ok", then reads the code from RK7ErrorN and the message from ErrorText.
XElem Refusal(std::string_view cmd, std::string_view code, std::string_view text) {
  XElem r("RK7QueryResult");
  r.Set("ServerVersion", "7.24.4.19")
      .Set("XmlVersion", "254")
      .Set("Status", "Query Executing Error")
      .Set("CMD", std::string(cmd))
      .Set("ErrorText", std::string(text))
      .Set("RK7ErrorN", std::string(code))
      .Set("WorkTime", "0")
      .Set("Processed", "1");
  return r;
}

// Handlers start from this root and add their payload to it. DateTime is taken from the system
// clock directly, so replacing the restaurant's `now` changes order times and SystemTime but not
// this attribute.
XElem OkReply(std::string_view cmd) {
  XElem r("RK7QueryResult");
  r.Set("ServerVersion", "7.24.4.19")
      .Set("XmlVersion", "254")
      .Set("NetName", "MIDSERV")
      .Set("Status", "Ok")
      .Set("CMD", std::string(cmd))
      .Set("ErrorText", "")
      .Set("DateTime", NowWallClock().substr(0, 19))
      .Set("WorkTime", "0")
      .Set("Processed", "1");
  return r;
}

// The clock is held as a callable member, so a different time source can be put in its place for
// order times.
Restaurant::Restaurant() : now(NowWallClock) {}

// Reference lists are filled before any order is opened, because OpenOrder, AddDish and
// Recalculate look up tables, stations, dishes and discount types in them.
Restaurant Restaurant::Seed() {
  Restaurant r;
  r.halls = {{"1001", "1", "Основной зал", 1200, 800}, {"1002", "2", "Веранда", 600, 400}};
  r.tables = {
      {"2001", "1", "Стол 1", "1001", 100, 100, 80, 80, 4},
      {"2002", "2", "Стол 2", "1001", 300, 100, 80, 80, 4},
      {"2003", "3", "Стол 3", "1001", 500, 100, 120, 80, 6},
      {"2004", "4", "Диван у окна", "1001", 100, 400, 160, 80, 8},
      {"2005", "11", "Веранда 1", "1002", 50, 50, 60, 60, 2},
      {"2006", "12", "Веранда 2", "1002", 200, 50, 60, 60, 2},
  };
  // Station 2 carries "14" in its forbidden discounts, so SaveOrder refuses that discount there
  // and accepts it from station 1.
  r.stations = {{"1", "Касса 1", "CASH1", true, {}},
                {"2", "Планшет официанта", "PAD2", false, {"14"}}};
  r.employees = {{"1", "Администратор", "301"},
                 {"2", "Иванова Анна", "302"},
                 {"9999", "XML интерфейс", "301"}};
  r.roles = {{"301", "1", "Менеджер"}, {"302", "2", "Официант"}};
  r.void_reasons = {{"1", "Ошибка официанта", false, true}, {"2", "Порча продукта", true, false}};
  r.discount_types = {
      {"10", "Бронь: сумма", "dotDiscount", "dmDiscount", "ctAmount", true, true, true},
      {"11", "Бронь: процент", "dotDiscount", "dmDiscount", "ctPercent", true, true, false},
      {"12", "Обслуживание 10%", "dotMarkup", "dmMarkup", "ctPercent", false, true, false},
      {"13", "Разовая скидка", "dotDiscount", "dmDiscount", "ctAmount", true, true, false},
      {"14", "Скидка директора", "dotDiscount", "dmDiscount", "ctPercent", true, true, false},
      {"15", "Оплата бонусами", "dotPayAsDiscount", "dmDiscount", "ctAmount", true, false, true},
  };
  r.menu = {{"101", "Борщ", 45000},
            {"102", "Пельмени", 52000},
            {"103", "Чай чёрный", 15000},
            {"104", "Морс клюквенный", 18000},
            {"105", "Вино «Шато» (без скидки)", 300000, false}};
  r.modifier_menu = {{"201", "Сметана", 3000, 3000, false}, {"202", "Без лука", 0, 0, false}};

  // One open order on table 1 with a dish, and a closed, paid order on table 2.
  std::string open = r.OpenOrder("1", 2);
  // Quantities are in thousandths of a portion: 1000 is one borscht and 2000 is two teas. The
  // order comes to 45000 + 3000 for the modifier + 2 * 15000 = 78000.
  r.AddDish(open, "101", 1000, {"201"});
  r.AddDish(open, "103", 2000);
  std::string closed = r.OpenOrder("2", 3);
  r.AddDish(closed, "102", 1000);
  r.PrintBill(closed);
  r.CloseOrder(closed);
  return r;
}

// Guids come from a counter, so the same sequence of calls yields the same guids, for orders and
// for their lines alike. The first group holds just the low 16 bits of the counter and repeats
// after 65536 values; the last group adds the whole counter and keeps the guids distinct. For n =
// 1 the result is {5E1A0001-7C2B-4D3E-9F10-A0B0C0D00001}.
std::string Restaurant::NewGuid() {
  int64_t n = next_guid_++;
  return fmt::format("{{5E1A{:04X}-7C2B-4D3E-9F10-{:012X}}}", static_cast<unsigned>(n & 0xFFFF),
                     static_cast<uint64_t>(0xA0B0C0D00000ULL + static_cast<uint64_t>(n)));
}

const SimStation* Restaurant::FindStation(std::string_view code) const {
  for (const auto& s : stations) {
    if (s.code == code) return &s;
  }
  return nullptr;
}

const SimEmployee* Restaurant::FindEmployee(std::string_view code) const {
  for (const auto& e : employees) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

// A non-empty ident decides alone and the code is then ignored; the code is used only when the
// ident is empty. A caller that is given both has to compare the code itself, as CreateOrder does.
const SimTable* Restaurant::FindTable(std::string_view ident, std::string_view code) const {
  for (const auto& t : tables) {
    if (!ident.empty() ? t.ident == ident : t.code == code) return &t;
  }
  return nullptr;
}

// Blanks around the guid and its letter case do not matter. The pointer goes into the stored
// visits, so do not keep it across a call that opens, moves or removes an order.
SimOrder* Restaurant::FindOrder(std::string_view guid) {
  std::string g = Trim(guid);
  for (auto& v : visits) {
    for (auto& o : v.orders) {
      if (EqFoldAscii(o.guid, g)) return &o;
    }
  }
  return nullptr;
}

// Both numbers are needed because idents start again at 1 in each new visit. visit_out is written
// only on success, so callers initialize it to null themselves.
SimOrder* Restaurant::FindOrder(int64_t visit, int64_t ident, SimVisit** visit_out) {
  for (auto& v : visits) {
    if (v.id != visit) continue;
    for (auto& o : v.orders) {
      if (o.ident == ident) {
        if (visit_out != nullptr) *visit_out = &v;
        return &o;
      }
    }
  }
  return nullptr;
}

// Includes finished and deleted orders, in visit order. The pointers refer to the stored orders
// and can be invalidated when an order is opened, moved or removed.
std::vector<const SimOrder*> Restaurant::Orders() const {
  std::vector<const SimOrder*> out;
  for (const auto& v : visits) {
    for (const auto& o : v.orders) out.push_back(&o);
  }
  return out;
}

// Opens a visit of its own for the order, so it always gets ident 1. An unknown table does not
// stop it: the order is stored with an empty table ident, and replies then show no table. A guest
// count below 1 becomes 1.
std::string Restaurant::OpenOrder(std::string_view table_code, int64_t guests,
                                  std::string_view waiter_code) {
  const SimTable* t = FindTable("", table_code);
  SimVisit v;
  v.id = next_visit_++;
  SimOrder o;
  o.guid = NewGuid();
  o.ident = 1;
  o.table_ident = t != nullptr ? t->ident : "";
  o.station_code = stations.empty() ? std::string() : stations.front().code;
  o.creator_code = std::string(waiter_code);
  o.waiter_code = std::string(waiter_code);
  o.guests = guests > 0 ? guests : 1;
  o.create_time = now();
  // The order is copied in rather than moved, because its guid is still read for the return value
  // below.
  v.orders.push_back(o);
  visits.push_back(std::move(v));
  return o.guid;
}

// Rebuilds all derived amounts of the order from prices, quantities and discount lines, so
// repeated runs give the same sums. Callers change the lines first and then call this once; none
// of the stored amounts should be edited by hand, as the next run overwrites them.
void Restaurant::Recalculate(SimOrder& o) {
  int64_t dish_gross = 0;    // every live dish
  int64_t discountable = 0;  // the live dishes a discount may take from
  int64_t gross = 0;         // with the modifiers
  int64_t fixed_gross = 0;   // the dishes no discount takes from
  for (SimDish& d : o.dishes) {
    // Price is per 1000 units of quantity, so 52000 at 3000 gives 156000, and a fraction is cut
    // off. It is worked out before the deleted check so that deleted lines still show their list
    // price in replies.
    d.price_list_amount = d.price * d.quantity / 1000;
    if (d.deleted) continue;
    dish_gross += d.price_list_amount;
    gross += d.price_list_amount;
    (d.discountable ? discountable : fixed_gross) += d.price_list_amount;
    // Modifiers count once per dish line, not per portion: two portions with a 3000 modifier still
    // add 3000.
    for (const SimModifier& m : d.modifiers) {
      if (!m.deleted) gross += m.price_list_amount;
    }
  }
  // Lines in the order they were added. A markup raises the total and is worked out on the
  // whole order; a discount takes at most what is left of the discountable dishes.
  int64_t left = discountable;
  int64_t discount_total = 0, markup_total = 0;
  for (SimDiscountLine& l : o.discounts) {
    if (l.deleted) {
      l.sum = 0;
      continue;
    }
    const SimDiscountType* type = nullptr;
    for (const auto& t : discount_types) {
      if (t.code == l.code) type = &t;
    }
    // A line whose type is no longer in discount_types falls through as a fixed-amount discount.
    bool percent = type != nullptr && type->count_type == "ctPercent";
    bool markup = type != nullptr && (type->object_type == "dotMarkup" || type->mode == "dmMarkup");
    // Percentages are taken on modifiers as well as dishes, but a discount leaves out the dishes
    // marked as not discountable. On the seeded open order the base is 78000 for both kinds;
    // adding the 300000 wine raises it only for markups.
    int64_t base = markup ? gross : gross - fixed_gross;
    // Percent amounts are in hundredths of a percent, so 1000 is 10% and 10000 is the whole base.
    // Adding 5000 before dividing rounds to the nearest unit: 10% of 78000 is 7800.
    int64_t want = percent ? (base * l.amount + 5000) / 10000 : l.amount;
    if (markup) {
      // Stored negative so that DiscountSum can add both kinds of line together.
      l.sum = -want;
      markup_total += want;
    } else {
      // The cap covers dishes only, never modifiers. A 100% discount on the seeded open order
      // wants 78000 but gets 75000, and the 3000 modifier remains to be paid.
      l.sum = std::min(want, std::max<int64_t>(left, 0));
      left -= l.sum;
      discount_total += l.sum;
    }
  }
  // The discounts are spread over the discountable lines and the markups over every line, in
  // proportion to their price, each remainder on the last such line, as the till prints it.
  const SimDish* last = nullptr;
  const SimDish* last_discountable = nullptr;
  for (const SimDish& d : o.dishes) {
    if (d.deleted) continue;
    last = &d;
    if (d.discountable) last_discountable = &d;
  }
  int64_t spread_d = 0, spread_m = 0;
  for (SimDish& d : o.dishes) {
    if (d.deleted) {
      d.amount = 0;
      continue;
    }
    int64_t dshare = 0;
    if (d.discountable) {
      // Shares are cut to whole units, so they may add up to less than the total. A discount of
      // 1000 over dishes of 52000 and 45000 gives 536 to the first; the second would get 463, but
      // as the last line it takes 1000 - 536 = 464. The zero check avoids a division by zero when
      // the discountable dishes cost nothing.
      dshare = discountable > 0 ? discount_total * d.price_list_amount / discountable : 0;
      if (&d == last_discountable) dshare = discount_total - spread_d;
      spread_d += dshare;
    }
    // A markup is figured on dishes and modifiers but carried by the dishes alone. With 10% on the
    // seeded open order, 7800 splits into 4680 on the borscht and 3120 on the tea, and the
    // modifier stays at 3000, for a total of 85800.
    int64_t mshare = dish_gross > 0 ? markup_total * d.price_list_amount / dish_gross : 0;
    if (&d == last) mshare = markup_total - spread_m;
    spread_m += mshare;
    d.amount = d.price_list_amount - dshare + mshare;
  }
  for (SimDish& d : o.dishes) {
    for (SimModifier& m : d.modifiers) m.amount = m.deleted ? 0 : m.price_list_amount;
  }
  // Since the version rises here, callers that end in Recalculate do not raise it themselves;
  // those that skip it, such as Pay and PrintBill, do.
  ++o.version;
}

// Returns false and changes nothing when the order is unknown, finished or deleted, or the menu
// code is unknown. Unknown modifier codes are passed over silently and the dish is still added.
bool Restaurant::AddDish(std::string_view guid, std::string_view menu_code, int64_t quantity,
                         std::vector<std::string> modifier_codes) {
  SimOrder* o = FindOrder(guid);
  if (o == nullptr || o->finished || o->deleted) return false;
  const SimMenuItem* item = nullptr;
  for (const auto& m : menu) {
    if (m.code == menu_code) item = &m;
  }
  if (item == nullptr) return false;
  // Name, price and the discountable flag are copied from the menu, so a later menu change leaves
  // dishes already ordered as they were.
  SimDish d;
  d.line_guid = NewGuid();
  d.code = item->code;
  d.name = item->name;
  d.quantity = quantity;
  d.price = item->price;
  d.discountable = item->discountable;
  for (const auto& code : modifier_codes) {
    for (const auto& m : modifier_menu) {
      if (m.code == code) d.modifiers.push_back(m);
    }
  }
  o->dishes.push_back(std::move(d));
  Recalculate(*o);
  return true;
}

// The dish is flagged rather than erased, so the indexes of the other dishes stay valid and
// replies can still show the line as deleted.
bool Restaurant::DeleteDish(std::string_view guid, size_t index) {
  SimOrder* o = FindOrder(guid);
  if (o == nullptr || index >= o->dishes.size()) return false;
  o->dishes[index].deleted = true;
  Recalculate(*o);
  return true;
}

// Leaves the order open. Each bill adds one to print_checks, and closing adds another, so an order
// billed once and then closed is returned by GetOrder with two PrintCheck elements.
bool Restaurant::PrintBill(std::string_view guid) {
  SimOrder* o = FindOrder(guid);
  if (o == nullptr) return false;
  o->bill = true;
  ++o->print_checks;
  ++o->version;
  return true;
}

// Records the payment without comparing it with the sum due and without closing the order;
// CloseOrder later takes what was paid here into account.
bool Restaurant::Pay(std::string_view guid, std::string_view currency, int64_t amount) {
  SimOrder* o = FindOrder(guid);
  if (o == nullptr || o->finished || o->deleted) return false;
  o->payments.push_back({std::string(currency), amount});
  ++o->version;
  return true;
}

// The meaning of amount depends on the type: money for a fixed discount, hundredths of a percent
// for "ctPercent". Unlike SaveOrder, this path checks neither station rights nor repeats.
bool Restaurant::AddDiscount(std::string_view guid, std::string_view code, int64_t amount) {
  SimOrder* o = FindOrder(guid);
  if (o == nullptr || o->finished || o->deleted || amount <= 0) return false;
  const SimDiscountType* type = nullptr;
  for (const auto& t : discount_types) {
    if (t.code == code) type = &t;
  }
  if (type == nullptr) return false;
  SimDiscountLine l;
  l.line_guid = NewGuid();
  l.code = type->code;
  l.name = type->name;
  l.amount = amount;
  o->discounts.push_back(std::move(l));
  Recalculate(*o);
  return true;
}

// The line stays in the list with its flag set, and Recalculate zeroes its sum and gives the money
// back to the dishes. Deleting the same line twice returns false the second time.
bool Restaurant::DeleteDiscount(std::string_view guid, size_t index) {
  SimOrder* o = FindOrder(guid);
  if (o == nullptr || o->finished || o->deleted || index >= o->discounts.size()) return false;
  if (o->discounts[index].deleted) return false;
  o->discounts[index].deleted = true;
  Recalculate(*o);
  return true;
}

bool Restaurant::CloseOrder(std::string_view guid, std::string_view currency) {
  SimOrder* o = FindOrder(guid);
  if (o == nullptr || o->finished || o->deleted) return false;
  // Only the missing part is paid here: an order of 156000 with 100000 paid gets one more payment
  // of 56000. With nothing left to pay, no payment line is added.
  int64_t unpaid = o->OrderSum() - o->PaidSum();
  if (unpaid > 0) o->payments.push_back({std::string(currency), unpaid});
  o->finished = true;
  ++o->print_checks;
  ++o->version;
  for (auto& v : visits) {
    bool all = true;
    // A visit is finished once each of its orders is finished or deleted. The check for an empty
    // visit is needed because `all` would otherwise stay true with no orders to look at.
    for (const auto& x : v.orders) all = all && (x.finished || x.deleted);
    if (all && !v.orders.empty()) v.finished = true;
  }
  return true;
}

// Replaces the value of an existing property or adds a new one, so a name occurs once per order.
// Names are case-sensitive here, the version rises even if the value is unchanged, and finished
// orders are accepted too.
bool Restaurant::SetExtProp(std::string_view guid, std::string_view name, std::string_view value) {
  SimOrder* o = FindOrder(guid);
  if (o == nullptr) return false;
  for (auto& [k, v] : o->ext_props) {
    if (k == name) {
      v = std::string(value);
      ++o->version;
      return true;
    }
  }
  o->ext_props.emplace_back(std::string(name), std::string(value));
  ++o->version;
  return true;
}

// The reason code is stored as given, without a lookup in void_reasons; VoidOrder is the path that
// checks it. Returns false if the order is already finished or deleted.
bool Restaurant::DeleteOrder(std::string_view guid, std::string_view reason_code) {
  SimOrder* o = FindOrder(guid);
  if (o == nullptr || o->finished || o->deleted) return false;
  o->deleted = true;
  o->delete_reason = std::string(reason_code);
  // Lines are flagged along with the order so that Recalculate brings the sums to zero. Payments
  // are left in place, so PaidSum keeps its value.
  for (SimDish& d : o->dishes) d.deleted = true;
  for (SimDiscountLine& l : o->discounts) l.deleted = true;
  Recalculate(*o);
  for (auto& v : visits) {
    bool mine = false, all = true;
    for (const auto& x : v.orders) {
      mine = mine || &x == o;
      all = all && (x.finished || x.deleted);
    }
    if (mine) v.finished = all;
  }
  return true;
}

// Puts an open order into a new visit under ident 1. The guid stays the same, so a lookup by guid
// still finds the order, while the old pair of visit and ident no longer does.
bool Restaurant::MoveOrder(std::string_view guid) {
  for (auto& v : visits) {
    for (auto it = v.orders.begin(); it != v.orders.end(); ++it) {
      if (!EqFoldAscii(it->guid, guid)) continue;
      if (it->finished || it->deleted) return false;
      // The order has to be moved out before the erase destroys its slot. Both the erase and the
      // push_back below disturb the containers being walked, so the function returns without
      // continuing the loops.
      SimOrder o = std::move(*it);
      v.orders.erase(it);
      o.ident = 1;
      ++o.version;
      SimVisit nv;
      nv.id = next_visit_++;
      nv.orders.push_back(std::move(o));
      visits.push_back(std::move(nv));
      return true;
    }
  }
  return false;
}

// Erases the order without a trace, open or not, so later lookups answer "Order not found".
// DeleteOrder, by contrast, keeps the order and marks it.
bool Restaurant::RemoveOrder(std::string_view guid) {
  for (auto& v : visits) {
    for (auto it = v.orders.begin(); it != v.orders.end(); ++it) {
      if (EqFoldAscii(it->guid, guid)) {
        v.orders.erase(it);
        return true;
      }
    }
  }
  return false;
}

// Entry point for XML commands; errors come back as Refusal elements. GetSystemInfo is handled
// before the shift check, so it still answers when an overlong shift makes all other commands fail
// with 1018.
XElem Restaurant::Execute(const XElem& cmd) {
  std::string name = cmd.At("CMD");
  if (name == "GetSystemInfo") return GetSystemInfo(cmd);
  if (shape.shift_too_long) {
    return Refusal(name, "1018", "Shift is opened for too long, close the shift first");
  }
  if (name == "GetOrderList") return GetOrderList(cmd);
  if (name == "GetOrder") return GetOrder(cmd);
  if (name == "CreateOrder") return CreateOrder(cmd);
  if (name == "UpdateOrder") return UpdateOrder(cmd);
  if (name == "VoidOrder") return VoidOrder(cmd);
  if (name == "SaveOrder") return SaveOrder(cmd);
  if (name == "GetRefData") return GetRefData(cmd);
  return Refusal(name, "1", fmt::format("Unknown command \"{}\"", name));
}

XElem Restaurant::GetSystemInfo(const XElem&) {
  XElem r = OkReply("GetSystemInfo");
  XElem& si = r.AddChild("SystemInfo");
  si.Set("SystemTime", now().substr(0, 19))
      .Set("ShiftDate", shift_date)
      .Set("RestCode", code)
      .Set("ProcessID", "4242")
      .Set("NetName", net_name);
  si.AddChild("CashGroup").Set("id", "1").Set("code", "1").Set("name", "Основная группа");
  si.AddChild("Restaurant").Set("id", "1").Set("code", code).Set("name", name);
  return r;
}

XElem Restaurant::GetOrderList(const XElem& cmd) {
  std::string only = Trim(cmd.At("onlyOpened"));
  bool only_opened = only == "1" || EqFoldAscii(only, "true");
  XElem r = OkReply("GetOrderList");
  for (const SimVisit& v : visits) {
    XElem ve("Visit");
    int64_t guests = 0;
    // The guest count is the largest among all orders of the visit, including those the filters
    // below leave out of the list.
    for (const SimOrder& o : v.orders) guests = std::max(guests, o.guests);
    ve.Set("VisitID", N(v.id)).Set("Finished", B(v.finished)).Set("GuestsCount", N(guests));
    XElem& orders = ve.AddChild("Orders");
    for (const SimOrder& o : v.orders) {
      // Deleted orders never appear in the open list, and appear in the full list only if
      // `shape.list_deleted` is set. Finished ones are left out of the open list unless
      // `shape.finished_in_open_list` lets them through.
      if (o.deleted && (only_opened || !shape.list_deleted)) continue;
      if (only_opened && o.finished && !shape.finished_in_open_list) continue;
      const SimTable* t = FindTable(o.table_ident, "");
      int64_t sum = o.OrderSum();
      XElem& oe = orders.AddChild("Order");
      oe.Set("OrderID", N(o.ident))
          .Set("OrderName", fmt::format("{}.{}", v.id, o.ident))
          .Set("Version", N(o.version))
          .Set("guid", o.guid)
          .Set("TableID", o.table_ident)
          .Set("TableCode", t != nullptr ? t->code : "")
          .Set("WaiterCode", o.waiter_code)
          .Set("OrderSum", N(sum))
          .Set("ToPaySum", N(std::max<int64_t>(sum - o.PaidSum(), 0)))
          .Set("PriceListSum", N(o.PriceListSum()))
          .Set("TotalPieces", N(static_cast<int64_t>(o.dishes.size())))
          .Set("Finished", B(o.finished || o.deleted))
          .Set("Bill", B(o.bill))
          .Set("CreateTime", o.create_time)
          .Set("reserve", B(o.reserve));
      if (!o.duration.empty()) oe.Set("duration", o.duration);
      if (o.deleted) oe.Set("Deleted", "1");
      for (const auto& [k, val] : o.ext_props) {
        oe.AddChild("ExternalID").Set("ExtSource", k).Set("ExtID", val);
      }
      if (o.listed_twice) {
        // `oe` refers to an element inside `orders`, so it is copied before the list it lives in
        // is changed.
        XElem copy = oe;
        orders.Add(std::move(copy));
      }
    }
    // A visit whose orders were all filtered out, or moved or removed, is not listed at all.
    if (!orders.children.empty()) r.Add(std::move(ve));
  }
  return r;
}

// Builds the full order element shared by GetOrder, CreateOrder and UpdateOrder. Creator, Waiter,
// Table and Station are left out when their code or ident is not in the reference lists, so
// readers must expect them to be absent.
XElem Restaurant::OrderElem(const SimVisit& v, const SimOrder& o) const {
  const SimTable* t = FindTable(o.table_ident, "");
  const SimStation* st = FindStation(o.station_code);
  const SimEmployee* creator = FindEmployee(o.creator_code);
  const SimEmployee* waiter = FindEmployee(o.waiter_code);
  int64_t sum = o.OrderSum();
  XElem e("Order");
  e.Set("visit", N(v.id))
      .Set("orderIdent", N(o.ident))
      .Set("guid", o.guid)
      .Set("orderName", fmt::format("{}.{}", v.id, o.ident))
      .Set("version", N(o.version))
      .Set("orderSum", N(sum))
      .Set("unpaidSum", N(std::max<int64_t>(sum - o.PaidSum(), 0)))
      .Set("paidSum", N(o.PaidSum()))
      .Set("discountSum", N(-o.DiscountSum()))
      .Set("totalPieces", N(static_cast<int64_t>(o.dishes.size())))
      .Set("finished", B(o.finished))
      .Set("deleted", B(o.deleted))
      .Set("openTime", o.create_time);
  if (creator != nullptr) {
    e.AddChild("Creator")
        .Set("id", creator->code)
        .Set("code", creator->code)
        .Set("name", creator->name);
  }
  if (waiter != nullptr) {
    e.AddChild("Waiter")
        .Set("id", waiter->code)
        .Set("code", waiter->code)
        .Set("name", waiter->name);
  }
  if (t != nullptr)
    e.AddChild("Table").Set("id", t->ident).Set("code", t->code).Set("name", t->name);
  if (st != nullptr)
    e.AddChild("Station").Set("id", st->code).Set("code", st->code).Set("name", st->name);
  e.AddChild("Guests").Set("count", N(o.guests));
  XElem& props = e.AddChild("ExternalProps");
  for (const auto& [k, val] : o.ext_props) props.AddChild("Prop").Set("name", k).Set("value", val);

  // A lambda because the same dish may be written twice, in the session and inside each check. The
  // caller passes the line number, so both copies carry the same uni and line_guid.
  auto dish_elem = [](const SimDish& d, int64_t uni) {
    XElem de("Dish");
    de.Set("uni", N(uni))
        .Set("line_guid", d.line_guid)
        .Set("id", d.code)
        .Set("code", d.code)
        .Set("name", d.name)
        .Set("price", N(d.price))
        .Set("amount", N(d.amount))
        .Set("priceListAmount", N(d.price_list_amount))
        .Set("quantity", N(d.quantity))
        .Set("state", d.deleted ? "Deleted" : "Ordered")
        .Set("deleted", B(d.deleted));
    // Modifier numbers derive from the dish's: dish 11 has modifiers 1101, 1102 and so on.
    int64_t mu = uni * 100;
    for (const SimModifier& m : d.modifiers) {
      de.AddChild("Modi")
          .Set("uni", N(++mu))
          .Set("code", m.code)
          .Set("name", m.name)
          .Set("amount", N(m.amount))
          .Set("priceListAmount", N(m.price_list_amount))
          .Set("deleted", B(m.deleted));
    }
    return de;
  };

  XElem& session = e.AddChild("Session");
  session.Set("uni", "1").Set("sessionID", "1").Set("isDraft", "0");
  // Each kind of line counts from its own start: dishes from 11, discounts from 1001, payments
  // from 2001 and checks from 3001. The numbers follow list positions, and since deleted lines
  // stay in the lists, deleting one does not renumber the rest.
  int64_t uni = 10;
  for (const SimDish& d : o.dishes) session.Add(dish_elem(d, ++uni));
  uni = 1000;
  for (const SimDiscountLine& l : o.discounts) {
    session.AddChild("Discount")
        .Set("uni", N(++uni))
        .Set("line_guid", l.line_guid)
        .Set("code", l.code)
        .Set("name", l.name)
        .Set("amount", N(l.amount))
        .Set("discountSum", N(-l.sum))
        .Set("deleted", B(l.deleted));
  }
  uni = 2000;
  for (const SimPayment& p : o.payments) {
    session.AddChild("Pay")
        .Set("uni", N(++uni))
        .Set("id", "1")
        .Set("code", "1")
        .Set("name", p.name)
        .Set("amount", N(p.amount));
  }
  for (int i = 0; i < o.print_checks; ++i) {
    XElem& pc = e.AddChild("PrintCheck");
    pc.Set("uni", N(3001 + i)).Set("printed", "1").Set("checkNum", N(100 + i));
    // With this flag the dishes occur again under each PrintCheck, so a reader that adds up all
    // Dish elements of the order, not just those of the Session, counts them more than once.
    if (shape.repeat_lines_in_checks) {
      int64_t u = 10;
      for (const SimDish& d : o.dishes) pc.Add(dish_elem(d, ++u));
    }
  }
  return e;
}

XElem Restaurant::GetOrder(const XElem& cmd) {
  const XElem* ref = cmd.Child("Order");
  if (ref == nullptr) return Refusal("GetOrder", "4", "Order reference is missing");
  SimVisit* visit = nullptr;
  SimOrder* o = nullptr;
  std::string guid = ref->At("guid");
  if (!guid.empty()) {
    o = FindOrder(guid);
    // The guid lookup does not report the visit, so it is found by comparing addresses. When no
    // order was found, nothing matches and visit stays null, which the check below turns into a
    // refusal.
    for (auto& v : visits) {
      for (auto& x : v.orders) {
        if (&x == o) visit = &v;
      }
    }
  } else {
    // Visit and ident are used only when no guid is given. A missing or malformed number ends in
    // "Order not found", not in an error of its own.
    auto v = ParseInt(ref->At("visit"));
    auto id = ParseInt(ref->At("orderIdent"));
    if (v && id) o = FindOrder(*v, *id, &visit);
  }
  if (o == nullptr || visit == nullptr) return Refusal("GetOrder", "3", "Order not found");
  if (o->refuse_lookup) return Refusal("GetOrder", "1040", "Server is busy");
  XElem r = OkReply("GetOrder");
  r.Add(OrderElem(*visit, *o));
  return r;
}

// All checks come before the visit is stored, so a refused request leaves no order behind. The new
// order has no dishes; the creator is also its waiter.
XElem Restaurant::CreateOrder(const XElem& cmd) {
  constexpr std::string_view kCmd = "CreateOrder";
  const XElem* table = cmd.Child("Table");
  const XElem* station = cmd.Child("Station");
  const XElem* creator = cmd.Child("Creator");
  const XElem* guests = cmd.Child("Guests");
  if (table == nullptr) return Refusal(kCmd, "20", "Table is not given");
  const SimTable* t = FindTable(table->At("ident"), table->At("code"));
  if (t == nullptr) return Refusal(kCmd, "21", "Table not found");
  // When both ident and code are given, FindTable went by the ident alone. Ident 2003 with code
  // "4" finds the table with code "3" and is refused here.
  if (!table->At("code").empty() && table->At("code") != t->code) {
    return Refusal(kCmd, "22", "Table code does not match the table");
  }
  if (station == nullptr || FindStation(station->At("code")) == nullptr) {
    return Refusal(kCmd, "23", "Cash station not found");
  }
  if (creator == nullptr || FindEmployee(creator->At("code")) == nullptr) {
    return Refusal(kCmd, "24", "Employee not found");
  }
  auto count = guests != nullptr ? ParseInt(guests->At("count")) : std::nullopt;
  if (!count || *count < 1) return Refusal(kCmd, "25", "Guest count must be positive");

  SimOrder o;
  o.guid = NewGuid();
  o.ident = 1;
  o.table_ident = t->ident;
  o.station_code = station->At("code");
  o.creator_code = creator->At("code");
  o.waiter_code = o.creator_code;
  o.guests = *count;
  o.holder = cmd.At("holder");
  std::string open_time = cmd.At("openTime");
  if (!open_time.empty()) {
    // An opening time is what makes the order a reservation. It is stored as sent, without being
    // parsed, and an empty attribute counts as none.
    o.reserve = true;
    o.create_time = open_time;
  } else {
    o.create_time = now();
  }
  // Tested with Has, so an attribute that is present but empty reaches OleDuration and is refused,
  // unlike an empty openTime.
  if (cmd.Has("duration")) {
    auto d = OleDuration(cmd.At("duration"));
    if (!d) return Refusal(kCmd, "26", "Bad duration");
    o.duration = *d;
  }
  SimVisit v;
  v.id = next_visit_++;
  v.orders.push_back(std::move(o));
  visits.push_back(std::move(v));
  // Both locals were moved from above, so the reply is built from the stored visit and order.
  const SimVisit& nv = visits.back();
  const SimOrder& no = nv.orders.back();

  XElem r = OkReply(kCmd);
  r.Set("VisitID", N(nv.id)).Set("OrderID", N(no.ident)).Set("guid", no.guid);
  if (!shape.create_reply_root_only) r.Add(OrderElem(nv, no));
  return r;
}

XElem Restaurant::UpdateOrder(const XElem& cmd) {
  constexpr std::string_view kCmd = "UpdateOrder";
  const XElem* ref = cmd.Child("Order");
  const XElem* station = cmd.Child("Station");
  if (station == nullptr || FindStation(station->At("code")) == nullptr) {
    return Refusal(kCmd, "23", "Cash station not found");
  }
  // Finds the order by guid only; a visit and ident pair is not looked at.
  SimOrder* o = ref != nullptr ? FindOrder(ref->At("guid")) : nullptr;
  if (o == nullptr) return Refusal(kCmd, "3", "Order not found");
  if (o->finished || o->deleted) return Refusal(kCmd, "30", "Order is closed");
  const XElem* props = cmd.Child("ExternalProps");
  if (props == nullptr || props->ChildrenNamed("Prop").empty()) {
    return Refusal(kCmd, "31", "Nothing to update");
  }
  // Names are all checked before the first property is set, so a refused request changes nothing.
  for (const XElem* p : props->ChildrenNamed("Prop")) {
    if (p->At("name").empty()) return Refusal(kCmd, "32", "External property without a name");
  }
  for (const XElem* p : props->ChildrenNamed("Prop")) {
    // Raises the version once per property: a request with two properties adds 2.
    SetExtProp(o->guid, p->At("name"), p->At("value"));
  }
  XElem r = OkReply(kCmd);
  for (auto& v : visits) {
    for (auto& x : v.orders) {
      if (&x == o) r.Add(OrderElem(v, x));
    }
  }
  return r;
}

// Finds the order by visit and ident, not by guid. Station, manager and reason are checked before
// the order's own state, so a request with several errors is answered with the first in that
// sequence.
XElem Restaurant::VoidOrder(const XElem& cmd) {
  constexpr std::string_view kCmd = "VoidOrder";
  const XElem* ref = cmd.Child("Order");
  SimVisit* visit = nullptr;
  SimOrder* o = nullptr;
  if (ref != nullptr) {
    auto v = ParseInt(ref->At("visit"));
    auto id = ParseInt(ref->At("orderIdent"));
    if (v && id) o = FindOrder(*v, *id, &visit);
  }
  if (o == nullptr) return Refusal(kCmd, "3", "Order not found");
  const XElem* station = cmd.Child("Station");
  if (station == nullptr || FindStation(station->At("code")) == nullptr) {
    return Refusal(kCmd, "23", "Cash station not found");
  }
  const XElem* manager = cmd.Child("Manager");
  if (manager == nullptr || FindEmployee(manager->At("code")) == nullptr) {
    return Refusal(kCmd, "24", "Employee not found");
  }
  const XElem* reason = cmd.Child("DeleteReason");
  const SimVoidReason* vr = nullptr;
  for (const auto& x : void_reasons) {
    if (reason != nullptr && x.code == reason->At("code")) vr = &x;
  }
  if (vr == nullptr) return Refusal(kCmd, "40", "Void reason not found");
  // A reason may exist in the list and still not be allowed for whole orders, which gets its own
  // code, 41 instead of 40.
  if (!vr->order_void) return Refusal(kCmd, "41", "Void reason cannot void an order");
  if (o->deleted) return Refusal(kCmd, "42", "Order is already voided");
  if (o->finished) return Refusal(kCmd, "30", "Order is closed");
  // Like the till, the XML void takes an open order with a prepayment on it: the order is
  // deleted and its payments stay behind on it.
  o->deleted = true;
  o->delete_reason = vr->code;
  for (SimDish& d : o->dishes) d.deleted = true;
  for (SimDiscountLine& l : o->discounts) l.deleted = true;
  Recalculate(*o);
  bool all = true;
  // `visit` cannot be null here, since FindOrder sets it whenever it returns an order.
  for (const auto& x : visit->orders) all = all && (x.finished || x.deleted);
  visit->finished = all;
  return OkReply(kCmd);
}

// Adds discount lines to an open order, all or none. New lines are collected in `add` and reach
// the order only after the last one has passed its checks.
XElem Restaurant::SaveOrder(const XElem& cmd) {
  constexpr std::string_view kCmd = "SaveOrder";
  if (shape.save_order_unlicensed) {
    return Refusal(kCmd, "5239",
                   "License check failed: Save Order via XML interface is not licensed");
  }
  const XElem* station_ref = cmd.Child("Station");
  const SimStation* station =
      station_ref != nullptr ? FindStation(station_ref->At("code")) : nullptr;
  if (station == nullptr) return Refusal(kCmd, "23", "Cash station not found");
  const XElem* ref = cmd.Child("Order");
  SimOrder* o = ref != nullptr ? FindOrder(ref->At("guid")) : nullptr;
  if (o == nullptr) return Refusal(kCmd, "3", "Order not found");
  if (o->finished || o->deleted) return Refusal(kCmd, "30", "Order is closed");
  const XElem* session = cmd.Child("Session");
  std::vector<const XElem*> lines;
  if (session != nullptr) lines = session->ChildrenNamed("Discount");
  if (lines.empty()) return Refusal(kCmd, "50", "Nothing to save");
  std::vector<SimDiscountLine> add;
  for (const XElem* d : lines) {
    const SimDiscountType* type = nullptr;
    for (const auto& t : discount_types) {
      if (t.code == d->At("code")) type = &t;
    }
    if (type == nullptr)
      return Refusal(kCmd, "51", fmt::format("Discount code {} not found", d->At("code")));
    if (station->forbidden_discounts.contains(type->code)) {
      return Refusal(kCmd, "3149",
                     fmt::format("No rights for item \"{}\" (discount) on station {}", type->name,
                                 station->code));
    }
    auto amount = ParseInt(d->At("amount"));
    if (!amount || *amount <= 0) return Refusal(kCmd, "52", "Discount amount must be positive");
    // Amounts for percent types are in hundredths of a percent, so 10000 is the full 100% and
    // still accepted.
    if (type->count_type == "ctPercent" && *amount > 10000) {
      return Refusal(kCmd, "53", "Discount percent above 100");
    }
    if (!type->repeatable) {
      bool present = false;
      // Deleted lines do not count, so a non-repeatable discount can be added again after it was
      // removed. The second loop catches the same code given twice within one request.
      for (const auto& l : o->discounts) present = present || (!l.deleted && l.code == type->code);
      for (const auto& l : add) present = present || l.code == type->code;
      if (present) {
        return Refusal(kCmd, "3053",
                       fmt::format("Discount \"{}\" already exists in order", type->name));
      }
    }
    SimDiscountLine l;
    l.line_guid = NewGuid();
    l.code = type->code;
    l.name = type->name;
    l.amount = *amount;
    add.push_back(std::move(l));
  }
  for (auto& l : add) o->discounts.push_back(std::move(l));
  Recalculate(*o);
  XElem r = OkReply(kCmd);
  return r;
}

// Answers one reference list, with each item cut down to the properties in the mask. The mask is
// checked before the name, so a bad mask on an unknown reference gives 60, not 62.
XElem Restaurant::GetRefData(const XElem& cmd) {
  constexpr std::string_view kCmd = "GetRefData";
  std::string ref = cmd.At("RefName");
  std::string mask_text = cmd.At("PropMask");
  auto mask = ParseMask(mask_text);
  if (!mask) return Refusal(kCmd, "60", fmt::format("Bad property mask \"{}\"", mask_text));
  if (mask->all && shape.refuse_star_mask) {
    return Refusal(kCmd, "61", "Property mask \"Items.(*)\" is not allowed for this reference");
  }
  XElem r = OkReply(kCmd);
  XElem& refe = r.AddChild("RK7Reference");
  refe.Set("DataVersion", "1").Set("Name", ref);
  XElem& items = refe.AddChild("Items");
  const Mask& m = *mask;
  if (EqFoldAscii(ref, "Tables")) {
    for (const auto& t : tables) {
      XElem& it = items.AddChild("Item");
      Put(it, m, "Ident", t.ident);
      Put(it, m, "Code", t.code);
      Put(it, m, "Name", t.name);
      Put(it, m, "MainParentIdent", t.hall_ident);
      Put(it, m, "Status", "rsActive");
      Put(it, m, "Left", N(t.x));
      Put(it, m, "Top", N(t.y));
      Put(it, m, "Width", N(t.width));
      Put(it, m, "Height", N(t.height));
      Put(it, m, "UseMaxGuests", "1");
      Put(it, m, "MaxGuests", N(t.max_guests));
    }
  } else if (EqFoldAscii(ref, "HallPlans")) {
    for (const auto& h : halls) {
      XElem& it = items.AddChild("Item");
      Put(it, m, "Ident", h.ident);
      Put(it, m, "Code", h.code);
      Put(it, m, "Name", h.name);
      Put(it, m, "MainParentIdent", "0");
      Put(it, m, "PlanWidth", N(h.width));
      Put(it, m, "PlanHeight", N(h.height));
      // The nested table places come only with "Items.(*)"; naming TablesPlaces in the mask does
      // not bring them. Each hall lists just the tables whose hall_ident matches its own.
      if (m.all) {
        XElem& places = it.AddChild("TablesPlaces");
        for (const auto& t : tables) {
          if (t.hall_ident != h.ident) continue;
          places.AddChild("Item")
              .Set("Ident", t.ident)
              .Set("SchemeLeft", N(t.x))
              .Set("SchemeTop", N(t.y));
        }
      }
    }
  } else if (EqFoldAscii(ref, "CASHES")) {
    for (const auto& s : stations) {
      XElem& it = items.AddChild("Item");
      // The ident is the code with a prefix, so station "1" becomes "501" and differs from its
      // code; employees below get "60" in the same way.
      Put(it, m, "Ident", "50" + s.code);
      Put(it, m, "Code", s.code);
      Put(it, m, "Name", s.name);
      Put(it, m, "NetName", s.net_name);
      Put(it, m, "STType", s.cash ? "sttCash" : "sttWaiterPad");
    }
  } else if (EqFoldAscii(ref, "EMPLOYEES")) {
    for (const auto& e : employees) {
      XElem& it = items.AddChild("Item");
      Put(it, m, "Ident", "60" + e.code);
      Put(it, m, "Code", e.code);
      Put(it, m, "Name", e.name);
      Put(it, m, "MainParentIdent", e.role_ident);
    }
  } else if (EqFoldAscii(ref, "ROLES")) {
    for (const auto& ro : roles) {
      XElem& it = items.AddChild("Item");
      Put(it, m, "Ident", ro.ident);
      Put(it, m, "Code", ro.code);
      Put(it, m, "Name", ro.name);
    }
  } else if (EqFoldAscii(ref, "ORDERVOIDS")) {
    for (const auto& v : void_reasons) {
      XElem& it = items.AddChild("Item");
      Put(it, m, "Code", v.code);
      Put(it, m, "Name", v.name);
      Put(it, m, "WriteOffOnStore", B(v.write_off));
      Put(it, m, "ImplOnCheckVoid", B(v.order_void));
    }
  } else if (EqFoldAscii(ref, "DISCOUNTS")) {
    for (const auto& d : discount_types) {
      XElem& it = items.AddChild("Item");
      Put(it, m, "Code", d.code);
      Put(it, m, "Name", d.name);
      Put(it, m, "Mode", d.mode);
      Put(it, m, "DiscountObjectType", d.object_type);
      Put(it, m, "CountType", d.count_type);
      Put(it, m, "ManualEnterMode", B(d.manual));
      Put(it, m, "OnOrder", B(d.on_order));
    }
  } else if (EqFoldAscii(ref, "PARAMETERS")) {
    struct P {
      std::string ident, name, type, value;
    };
    std::vector<P> params = {
        {"7001", "UseReservation", "ptBoolean", ""},
        {"7002", "ReservTakeTableTime", "ptTime", take_table_ms ? N(*take_table_ms) : ""},
        {"7003", "DefaultReservDuration", "ptTime",
         default_reserve_ms ? N(*default_reserve_ms) : ""},
    };
    for (const auto& p : params) {
      XElem& it = items.AddChild("Item");
      Put(it, m, "Ident", p.ident);
      Put(it, m, "Parameter", p.name);
      Put(it, m, "ParType", p.type);
      // A parameter with no value has no TimeValue attribute at all, instead of an empty one, even
      // if the mask asks for it.
      if (!p.value.empty()) Put(it, m, "TimeValue", p.value);
    }
  } else {
    return Refusal(kCmd, "62", fmt::format("Reference \"{}\" not found", ref));
  }
  // Set last, when the items are complete. It counts top-level items, not the places nested in a
  // hall, and includes items for which the mask selected no property.
  refe.Set("TotalItemCount", N(static_cast<int64_t>(items.children.size())));
  return r;
}

}  // namespace tavrix::sim::rk7
