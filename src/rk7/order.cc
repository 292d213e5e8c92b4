#include "rk7/order.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/text.h"

namespace tavrix::rk7 {
namespace {

Kopecks MoneyOrZero(std::string_view s) { return ParseKopecks(s).value_or(0); }

int64_t IntOrZero(std::string_view s) {
  int64_t v = 0;
  return ParseInt64(s, &v) ? v : 0;
}

std::string Str(std::string_view s) { return std::string(s); }

// Sums of amounts RK7 sent saturate instead of overflowing: absurd values stay absurd but
// never undefined.
Kopecks Add(Kopecks a, Kopecks b) {
  Kopecks r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}
Kopecks Sub(Kopecks a, Kopecks b) {
  Kopecks r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

std::string PropOf(const std::map<std::string, std::string>& props, std::string_view name) {
  auto it = props.find(std::string(name));
  return it == props.end() ? std::string() : it->second;
}

// A dictionary entry as NUL-terminated strings (XML text never holds U+0000).
struct CEntry {
  const char* Key;
  const char* Value;
};

// A non-empty attribute value from the tree is NUL-terminated in its arena.
const char* CStr(std::string_view tree_value) {
  return tree_value.empty() ? "" : tree_value.data();
}

inline uint64_t FnvZ(uint64_t h, const char* p) {
  for (;; ++p) {
    h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    if (*p == '\0') return h;
  }
}

// hashAttrs over NUL-terminated entries: each string is hashed with its terminator, which is
// the zero byte that follows every key and value. Keys are compared by content; the rows of
// one reply come in a few shapes (the same interned key pointers in the same order, with or
// without reservation stamps), so the sorted order of a recent row of the same shape is
// reused.
class RowHasher {
 public:
  uint64_t Hash(const std::vector<CEntry>& e) {
    const Shape& shape = ShapeOf(e);
    uint64_t h = 14695981039346656037ULL;
    for (size_t i = 0; i < shape.Order.size(); ++i) {
      if (shape.Skip[i]) continue;
      h = FnvZ(h, e[shape.Order[i]].Key);
      h = FnvZ(h, e[shape.Order[i]].Value);
    }
    return h;
  }

 private:
  struct Shape {
    std::vector<const char*> Keys;
    std::vector<size_t> Order;
    std::vector<bool> Skip;  // an earlier one of equal keys: only the last given counts
  };

  const Shape& ShapeOf(const std::vector<CEntry>& e) {
    for (const Shape& s : shapes_) {
      if (s.Keys.size() != e.size()) continue;
      size_t i = 0;
      while (i < e.size() && e[i].Key == s.Keys[i]) ++i;
      if (i == e.size()) return s;
    }
    Shape& s = shapes_[next_];
    next_ = (next_ + 1) % shapes_.size();
    s.Keys.resize(e.size());
    s.Order.resize(e.size());
    for (size_t i = 0; i < e.size(); ++i) {
      s.Keys[i] = e[i].Key;
      s.Order[i] = i;
    }
    // Insertion sort: stable (the later of equal keys stays later), quick for a few dozen.
    for (size_t i = 1; i < s.Order.size(); ++i) {
      size_t cur = s.Order[i];
      size_t j = i;
      while (j > 0 && std::strcmp(e[s.Order[j - 1]].Key, e[cur].Key) > 0) {
        s.Order[j] = s.Order[j - 1];
        --j;
      }
      s.Order[j] = cur;
    }
    s.Skip.assign(s.Order.size(), false);
    for (size_t i = 0; i + 1 < s.Order.size(); ++i) {
      s.Skip[i] = std::strcmp(e[s.Order[i + 1]].Key, e[s.Order[i]].Key) == 0;
    }
    return s;
  }

  std::array<Shape, 4> shapes_;
  size_t next_ = 0;
};

// DistinctDescendants(dish, "Modi") without looking into a dish nested in the dish: those
// modifiers are that dish's own, and walking every nested dish again would make a reply of
// deeply nested dishes quadratic.
std::vector<const Node*> DistinctModifiers(const Node& dish) {
  std::vector<const Node*> out;
  std::unordered_set<std::string_view> seen;
  for (const Node* m : dish.DescendantsOutside("Modi", "Dish")) {
    std::string_view id = firstNonEmpty({m->Attr("line_guid"), m->Attr("uni")});
    if (!id.empty() && !seen.insert(id).second) continue;
    out.push_back(m);
  }
  return out;
}

struct DateTime {
  int Year, Month, Day, Hour, Minute, Second;
};

bool TwoDigits(std::string_view s, size_t at, int* out) {
  char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  *out = (a - '0') * 10 + (b - '0');
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction (".123" or ",123") and nothing after it.
std::optional<DateTime> ParseDateTime(std::string_view s) {
  s = text::TrimSpace(s);
  if (s.size() < 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  DateTime t{};
  int hi, lo;
  if (!TwoDigits(s, 0, &hi) || !TwoDigits(s, 2, &lo)) return std::nullopt;
  t.Year = hi * 100 + lo;
  if (!TwoDigits(s, 5, &t.Month) || !TwoDigits(s, 8, &t.Day) || !TwoDigits(s, 11, &t.Hour) ||
      !TwoDigits(s, 14, &t.Minute) || !TwoDigits(s, 17, &t.Second)) {
    return std::nullopt;
  }
  std::string_view rest = s.substr(19);
  if (!rest.empty()) {
    if ((rest[0] != '.' && rest[0] != ',') || rest.size() < 2) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month) ||
      t.Hour > 23 || t.Minute > 59 || t.Second > 59) {
    return std::nullopt;
  }
  return t;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string orderKey(std::string_view visit, std::string_view orderIdent) {
  std::string k;
  k.reserve(visit.size() + orderIdent.size() + 3);
  k += 'v';
  k += visit;
  k += ":o";
  k += orderIdent;
  return k;
}

std::string Operator::String() const {
  if (Empty()) return "-";
  std::string out = Name;
  std::replace(out.begin(), out.end(), ' ', '_');
  if (!Code.empty()) out += "#" + Code;
  if (!Station.empty()) out += "@" + Station;
  return out;
}

std::string Order::PosReserveRef() const { return PropOf(ExternalProps, kPosReserveRef); }
std::string Order::ReservationCode() const { return PropOf(ExternalProps, kReservationCode); }
std::string OrderSummary::PosReserveRef() const { return PropOf(ExternalProps, kPosReserveRef); }
std::string OrderSummary::ReservationCode() const {
  return PropOf(ExternalProps, kReservationCode);
}

bool Order::Paid() const { return PaidSum > 0 || !Payments.empty(); }

namespace {
Kopecks LiveTotal(const std::vector<Discount>& lines, DiscountKind kind) {
  Kopecks total = 0;
  for (const Discount& d : lines) {
    if (!d.Deleted && d.Kind == kind) total = Add(total, d.Amount);
  }
  return total;
}
}  // namespace

Kopecks Order::DiscountTotal() const { return LiveTotal(Discounts, DiscountKind::kDiscount); }
Kopecks Order::MarkupTotal() const { return LiveTotal(Discounts, DiscountKind::kMarkup); }
Kopecks Order::PayAsDiscountTotal() const {
  return LiveTotal(Discounts, DiscountKind::kPayAsDiscount);
}

std::vector<std::string> ClassifyDiscounts(Order& order,
                                           const std::map<std::string, DiscountKind>& kinds) {
  std::vector<std::string> unknown;
  for (Discount& d : order.Discounts) {
    auto it = kinds.find(d.Code);
    if (it != kinds.end()) {
      d.Kind = it->second;
    } else if (std::ranges::find(unknown, d.Code) == unknown.end()) {
      unknown.push_back(d.Code);
    }
  }
  return unknown;
}

Kopecks Order::GrossSum() const {
  Kopecks a = 0, p = 0, ma = 0, mp = 0;
  bool live = false;
  for (const Dish& d : Dishes) {
    if (d.Deleted) continue;
    live = true;
    a = Add(a, d.Amount);
    p = Add(p, d.PriceListAmount);
    for (const Modi& m : d.Modifiers) {
      if (m.Deleted) continue;
      ma = Add(ma, m.Amount);
      mp = Add(mp, m.PriceListAmount);
    }
  }
  // RK7 spreads a markup over the lines like a discount, so a sum with a service charge may
  // lie above the price list by the markups.
  if (live && OrderSum <= Add(Add(p, mp), MarkupTotal())) {
    if (OrderSum == Add(a, ma)) return Add(p, mp);
    if (OrderSum == a) return p;
  }
  return Sub(Add(Add(OrderSum, DiscountTotal()), PayAsDiscountTotal()), MarkupTotal());
}

Kopecks Order::EffectiveDiscount() const {
  Kopecks d = Sub(Sub(Add(GrossSum(), MarkupTotal()), PayAsDiscountTotal()), OrderSum);
  return d < 0 ? 0 : d;
}

std::string parseWallClock(std::string_view s) {
  auto t = ParseDateTime(s);
  if (!t || t->Year < 1900) return {};
  // Called for every row of an order list; plain digits are cheaper than a format call.
  std::string out = "0000-00-00T00:00:00";
  auto put = [&out](size_t at, int v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, t->Year, 4);
  put(5, t->Month, 2);
  put(8, t->Day, 2);
  put(11, t->Hour, 2);
  put(14, t->Minute, 2);
  put(17, t->Second, 2);
  return out;
}

int64_t parseOleDurationMinutes(std::string_view s) {
  auto t = ParseDateTime(s);
  if (!t) return 0;
  int64_t days = DaysFromCivil(t->Year, t->Month, t->Day) - DaysFromCivil(1899, 12, 30);
  int64_t seconds = days * 86400 + t->Hour * 3600 + t->Minute * 60 + t->Second;
  int64_t minutes = seconds / 60;
  return minutes > 0 ? minutes : 0;
}

uint64_t hashAttrs(std::vector<std::pair<std::string_view, std::string_view>> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  uint64_t h = 14695981039346656037ULL;
  static constexpr std::string_view kZero("\0", 1);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Of equal keys only the last given counts.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    h = text::Fnv1a64(entries[i].first, h);
    h = text::Fnv1a64(kZero, h);
    h = text::Fnv1a64(entries[i].second, h);
    h = text::Fnv1a64(kZero, h);
  }
  return h;
}

namespace {

// The attributes of an order-list row that its summary reads, by their lower-cased names.
struct RowFields {
  enum Field : int {
    kGuid,
    kOrderId,
    kOrderName,
    kTableId,
    kTableCode,
    kFinished,
    kDeleted,
    kBill,
    kWaiterCode,
    kCreateTime,
    kReserve,
    kDuration,
    kOrderSum,
    kToPaySum,
    kCount,
  };
  std::array<std::string_view, kCount> V{};

  // The field an attribute name is, or -1.
  static int FieldOf(std::string_view name) {
    static constexpr std::string_view kNames[kCount] = {
        "guid", "orderid",    "ordername",  "tableid", "tablecode", "finished", "deleted",
        "bill", "waitercode", "createtime", "reserve", "duration",  "ordersum", "topaysum",
    };
    // Length and first letter set nearly every other name aside before strings are compared.
    if (name.empty()) return -1;
    for (int i = 0; i < kCount; ++i) {
      std::string_view f = kNames[i];
      if (name.size() == f.size() && name[0] == f[0] && name == f) return i;
    }
    return -1;
  }

  void Take(std::string_view name, std::string_view value) {
    if (int f = FieldOf(name); f >= 0) V[static_cast<size_t>(f)] = value;
  }
  std::string_view operator[](Field f) const { return V[f]; }
};

// What an order row takes from its visit.
struct VisitFacts {
  std::string_view Id, FinishedRaw;
  bool Finished = false;
  int64_t Guests = 0;

  static VisitFacts Of(std::span<const XmlAttr> attrs) {
    VisitFacts v;
    std::string_view guests_raw;
    for (const XmlAttr& a : attrs) {
      if (a.name() == "visitid") {
        v.Id = a.value();
      } else if (a.name() == "finished") {
        v.FinishedRaw = a.value();
      } else if (a.name() == "guestscount") {
        guests_raw = a.value();
      }
    }
    v.Finished = isTruthy(v.FinishedRaw);
    v.Guests = IntOrZero(guests_raw);
    return v;
  }
};

// The summary of an order row from its fields and its visit; ExternalProps and AttrsHash are
// left to the caller. The tree (and the streaming reader alike) gives attribute names
// lower-cased and unique, so each field is met at most once, as a lookup by name would find
// it.
OrderSummary RowSummary(const VisitFacts& visit, const RowFields& f) {
  using F = RowFields;
  OrderSummary s;
  s.Guid = Str(normalizeGuid(f[F::kGuid]));
  s.Visit = Str(visit.Id);
  s.OrderIdent = Str(f[F::kOrderId]);
  s.OrderName = Str(f[F::kOrderName]);
  s.TableIdent = Str(f[F::kTableId]);
  s.TableCode = Str(f[F::kTableCode]);
  s.GuestCnt = visit.Guests;
  s.Finished = isTruthy(f[F::kFinished]);
  s.Deleted = isTruthy(f[F::kDeleted]);
  s.VisitFinished = visit.Finished;
  s.Bill = isTruthy(f[F::kBill]);
  s.WaiterCode = Str(text::TrimSpace(f[F::kWaiterCode]));
  s.CreateTime = parseWallClock(f[F::kCreateTime]);
  s.Reserve = isTruthy(f[F::kReserve]);
  s.DurationMinutes = parseOleDurationMinutes(f[F::kDuration]);
  s.OrderSum = MoneyOrZero(f[F::kOrderSum]);
  s.ToPaySum = MoneyOrZero(f[F::kToPaySum]);
  return s;
}

// The source and identifier of an ExternalID element below an order row.
std::pair<std::string_view, std::string_view> ExternalIDOf(std::span<const XmlAttr> attrs) {
  std::string_view source, id;
  for (const XmlAttr& a : attrs) {
    if (a.name() == "extsource") {
      source = a.value();
    } else if (a.name() == "extid") {
      id = a.value();
    }
  }
  return {source, id};
}

// "extid:" + source, kept for the whole reply so equal sources give equal key pointers.
class ExtKeys {
 public:
  const char* Of(std::string_view source) {
    auto key = keys_.find(source);
    if (key == keys_.end()) key = keys_.emplace(source, "extid:" + Str(source)).first;
    return key->second.c_str();
  }

 private:
  std::map<std::string, std::string, std::less<>> keys_;
};

constexpr const char* kVisitFinishedKey = "visitFinished";

}  // namespace

std::vector<OrderSummary> OrderSummariesFromNode(const Node& root) {
  std::vector<OrderSummary> out;
  std::vector<CEntry> centries;
  RowHasher hasher;
  ExtKeys ext_keys;
  for (const Node* visit_node : root.Descendants("Visit")) {
    const VisitFacts visit = VisitFacts::Of(visit_node->Attrs());
    // The orders of a nested visit (RK7 never nests them) belong to that visit only.
    for (const Node* order : visit_node->DescendantsOutside("Order", "Visit")) {
      // The fingerprint runs over NUL-terminated strings straight from the tree.
      centries.clear();
      RowFields f;
      for (const XmlAttr& a : order->Attrs()) {
        f.Take(a.name(), a.value());
        centries.push_back({a.name_cstr(), a.value_cstr()});
      }
      OrderSummary s = RowSummary(visit, f);
      for (const Node& child : order->Children()) {
        if (!text::EqualFoldAscii(child.Name(), "ExternalID")) continue;
        auto [source, id] = ExternalIDOf(child.Attrs());
        if (source.empty()) continue;
        s.ExternalProps[Str(source)] = Str(id);
        centries.push_back({ext_keys.Of(source), CStr(id)});
      }
      centries.push_back({kVisitFinishedKey, CStr(visit.FinishedRaw)});
      s.AttrsHash = hasher.Hash(centries);
      out.push_back(std::move(s));
    }
  }
  return out;
}

// The reader follows the tree walk of OrderSummariesFromNode: a row belongs to the nearest
// Visit above it that is not the root; its ExternalIDs are its direct children. A row takes
// its place when its element opens (document order) and is read when it closes, its
// children seen. Attribute values live only as long as their element's call, so an open row
// keeps one copy of its values, which its fields and its fingerprint are read from.
struct OrderListReader::State {
  struct Visit {
    std::string Id, FinishedRaw;
    bool Finished = false;
    int64_t Guests = 0;
  };
  struct Frame {
    int64_t Visit;  // index into visits, or -1 outside any
    int64_t Row;    // index into open of the row this element is, or -1
  };
  // A place in OpenRow::values.
  struct Span {
    uint32_t At = 0, Size = 0;
  };
  // A row whose element is open.
  struct OpenRow {
    size_t Slot = 0;    // its place in rows
    int64_t Visit = 0;  // index into visits
    // NUL-terminated copies of the values read so far.
    std::string Values;
    // The fingerprint entries: keys are names of the document or of ExtKeys (both lasting
    // the whole parse), values places in `values`.
    std::vector<std::pair<const char*, Span>> Entries;
    std::array<Span, RowFields::kCount> Fields{};
    std::vector<std::pair<Span, Span>> External;  // source and identifier, in order

    void Reset(size_t at, int64_t v) {
      Slot = at;
      Visit = v;
      Values.clear();
      Entries.clear();
      Fields.fill(Span{});
      External.clear();
    }
    Span Copy(const char* value) {
      const size_t n = std::strlen(value);
      Span sp{static_cast<uint32_t>(Values.size()), static_cast<uint32_t>(n)};
      Values.append(value, n + 1);  // with its terminator
      return sp;
    }
    std::string_view View(Span sp) const { return {Values.data() + sp.At, sp.Size}; }
  };

  // A quick hash of everything a row's fingerprint covers, to look it up in the memo: the
  // values in order (separated by their terminators), the names in order, and the visit's
  // flag.
  uint64_t ContentHash(const OpenRow& row, const Visit& v) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    auto mix = [](uint64_t h, uint64_t x) {
      h ^= x + kMul + (h << 6) + (h >> 2);
      return h;
    };
    const std::hash<std::string_view> bytes;
    uint64_t h = bytes(row.Values);
    h = mix(h, row.Entries.size());
    for (const auto& [key, value] : row.Entries) {
      auto& slot = NameHash[(reinterpret_cast<uintptr_t>(key) >> 3) % NameHash.size()];
      if (slot.first != key) slot = {key, bytes(key)};
      h = mix(h, slot.second);
    }
    return mix(h, bytes(v.FinishedRaw) * kMul);
  }

  // The field of an attribute name, found once per name of the document: names are unique
  // pointers there, so an address stands for its name.
  int FieldOf(const char* name) {
    auto& slot = FieldCache[(reinterpret_cast<uintptr_t>(name) >> 3) % FieldCache.size()];
    if (slot.first != name) slot = {name, RowFields::FieldOf(name)};
    return slot.second;
  }

  std::vector<Visit> Visits;
  std::vector<Frame> Frames;
  std::vector<OpenRow> Open;  // the first `open_count` are open; the rest are kept for reuse
  size_t OpenCount = 0;
  std::vector<OrderSummary> Rows;
  std::vector<int64_t> RowVisit;
  bool NestedVisits = false;  // a visit inside another: rows must be grouped by visit
  RowHasher Hasher;
  rk7::ExtKeys ExtKeys;
  std::vector<CEntry> Centries;
  std::array<std::pair<const char*, int>, 61> FieldCache{};
  std::array<std::pair<const char*, uint64_t>, 61> NameHash{};
  RowHashMemo* Memo = nullptr;

  void Start(size_t depth, std::string_view name, std::span<const XmlAttr> attrs) {
    const Frame parent = Frames.empty() ? Frame{-1, -1} : Frames.back();
    Frame f{parent.Visit, -1};
    if (depth > 0 && text::EqualFoldAscii(name, "Visit")) {
      if (parent.Visit >= 0) NestedVisits = true;
      VisitFacts facts = VisitFacts::Of(attrs);
      Visits.push_back({Str(facts.Id), Str(facts.FinishedRaw), facts.Finished, facts.Guests});
      f.Visit = static_cast<int64_t>(Visits.size()) - 1;
    } else if (f.Visit >= 0 && text::EqualFoldAscii(name, "Order")) {
      if (OpenCount == Open.size()) Open.emplace_back();
      OpenRow& row = Open[OpenCount];
      f.Row = static_cast<int64_t>(OpenCount++);
      row.Reset(Rows.size(), f.Visit);
      Rows.emplace_back();
      RowVisit.push_back(f.Visit);
      for (const XmlAttr& a : attrs) {
        Span value = row.Copy(a.value_cstr());
        row.Entries.emplace_back(a.name_cstr(), value);
        if (int field = FieldOf(a.name_cstr()); field >= 0) {
          row.Fields[static_cast<size_t>(field)] = value;
        }
      }
    } else if (parent.Row >= 0 && text::EqualFoldAscii(name, "ExternalID")) {
      auto [source, id] = ExternalIDOf(attrs);
      if (!source.empty()) {
        OpenRow& row = Open[static_cast<size_t>(parent.Row)];
        Span src = row.Copy(source.data());
        Span ident = row.Copy(id.empty() ? "" : id.data());
        row.Entries.emplace_back(ExtKeys.Of(source), ident);
        row.External.emplace_back(src, ident);
      }
    }
    Frames.push_back(f);
  }

  void End() {
    if (Frames.empty()) return;
    const Frame f = Frames.back();
    Frames.pop_back();
    if (f.Row < 0) return;
    OpenRow& row = Open[static_cast<size_t>(f.Row)];
    --OpenCount;
    const Visit& v = Visits[static_cast<size_t>(row.Visit)];
    RowFields fields;
    for (size_t i = 0; i < fields.V.size(); ++i) fields.V[i] = row.View(row.Fields[i]);
    OrderSummary& s = Rows[row.Slot];
    s = RowSummary(VisitFacts{v.Id, v.FinishedRaw, v.Finished, v.Guests}, fields);
    for (const auto& [source, id] : row.External) {
      s.ExternalProps[Str(row.View(source))] = Str(row.View(id));
    }
    uint64_t content = 0;
    if (Memo != nullptr) {
      content = ContentHash(row, v);
      auto known = std::lower_bound(Memo->last_.begin(), Memo->last_.end(),
                                    std::pair<uint64_t, uint64_t>{content, 0});
      if (known != Memo->last_.end() && known->first == content) {
        s.AttrsHash = known->second;
        Memo->next_.emplace_back(content, s.AttrsHash);
        return;
      }
    }
    Centries.clear();
    for (const auto& [key, value] : row.Entries) {
      Centries.push_back({key, row.Values.data() + value.At});
    }
    Centries.push_back({kVisitFinishedKey, v.FinishedRaw.c_str()});
    s.AttrsHash = Hasher.Hash(Centries);
    if (Memo != nullptr) Memo->next_.emplace_back(content, s.AttrsHash);
  }

  std::vector<OrderSummary> Take() {
    if (Memo != nullptr) {
      // Equal contents have equal fingerprints, so any one of a repeated content will do.
      std::sort(Memo->next_.begin(), Memo->next_.end());
      Memo->next_.erase(std::unique(Memo->next_.begin(), Memo->next_.end()), Memo->next_.end());
      Memo->last_.swap(Memo->next_);
      Memo->next_.clear();
    }
    if (!NestedVisits) return std::move(Rows);
    // Visits in the order they opened, each with its rows in document order.
    std::vector<size_t> order(Rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return RowVisit[a] < RowVisit[b]; });
    std::vector<OrderSummary> out;
    out.reserve(Rows.size());
    for (size_t i : order) out.push_back(std::move(Rows[i]));
    return out;
  }
};

OrderListReader::OrderListReader(RowHashMemo* memo) : state_(std::make_unique<State>()) {
  state_->Memo = memo;
  // What a read that never reached Take learnt is not kept.
  if (memo != nullptr) memo->next_.clear();
}
OrderListReader::~OrderListReader() = default;

void OrderListReader::StartElement(size_t depth, std::string_view name,
                                   std::span<const XmlAttr> attrs) {
  state_->Start(depth, name, attrs);
}

void OrderListReader::EndElement(size_t) { state_->End(); }

std::vector<OrderSummary> OrderListReader::Take() { return state_->Take(); }

Operator operatorFromNode(const Node& order) {
  Operator op;
  const Node* who = &order.Child("Waiter");
  if (who->Attr("code").empty() && who->Attr("name").empty()) who = &order.Child("Creator");
  op.Code = Str(text::TrimSpace(who->Attr("code")));
  op.Name = Str(text::TrimSpace(who->Attr("name")));
  const Node& station = order.Child("Station");
  op.Station = Str(text::TrimSpace(firstNonEmpty({station.Attr("name"), station.Attr("code")})));
  return op;
}

Order OrderFromNode(const Node& root) {
  Order o;
  const Node& order = root.Child("Order");
  if (order.Exists()) {
    o.Guid = Str(normalizeGuid(order.Attr("guid")));
    o.Visit = Str(firstNonEmpty({order.Attr("visit"), order.Attr("VisitID")}));
    o.OrderIdent =
        Str(firstNonEmpty({order.Attr("orderIdent"), order.Attr("OrderID"), order.Attr("ident")}));
    o.OrderName = Str(order.Attr("orderName"));
    o.OrderSum = MoneyOrZero(firstNonEmpty({order.Attr("orderSum"), order.Attr("totalSum")}));
    o.UnpaidSum = MoneyOrZero(order.Attr("unpaidSum"));
    o.PaidSum = MoneyOrZero(order.Attr("paidSum"));
    o.Deleted = isTruthy(order.Attr("deleted"));

    const Node& table = order.Child("Table");
    o.TableIdent = Str(table.Attr("ident"));
    o.TableCode = Str(table.Attr("code"));
    o.TableName = Str(table.Attr("name"));
    o.GuestCount = IntOrZero(order.Child("Guests").Attr("count"));

    for (const Node* d : order.DistinctDescendants("Dish")) {
      Dish dish;
      dish.Code = Str(d->Attr("code"));
      dish.Guid = Str(normalizeGuid(d->Attr("guid")));
      dish.Name = Str(d->Attr("name"));
      dish.State = Str(d->Attr("state"));
      dish.Deleted = isTruthy(d->Attr("deleted"));
      dish.Quantity = IntOrZero(d->Attr("quantity"));
      dish.Price = MoneyOrZero(d->Attr("price"));
      dish.Amount = MoneyOrZero(d->Attr("amount"));
      dish.PriceListAmount = MoneyOrZero(d->Attr("priceListAmount"));
      for (const Node* m : DistinctModifiers(*d)) {
        Modi modi;
        modi.Code = Str(m->Attr("code"));
        modi.Name = Str(m->Attr("name"));
        modi.Deleted = isTruthy(m->Attr("deleted"));
        modi.Amount = MoneyOrZero(m->Attr("amount"));
        modi.PriceListAmount = MoneyOrZero(m->Attr("priceListAmount"));
        dish.Modifiers.push_back(std::move(modi));
      }
      o.Dishes.push_back(std::move(dish));
    }
    for (const Node* p : order.DistinctDescendants("Pay")) {
      Payment pay;
      pay.Name = Str(firstNonEmpty({p->Attr("name"), p->Attr("Currency")}));
      pay.Amount =
          MoneyOrZero(firstNonEmpty({p->Attr("amount"), p->Attr("sum"), p->Attr("paidSum")}));
      o.Payments.push_back(std::move(pay));
    }
    for (const Node* d : order.DistinctDescendants("Discount")) {
      Discount disc;
      disc.Code = Str(d->Attr("code"));
      disc.Name = Str(d->Attr("name"));
      disc.Deleted = isTruthy(d->Attr("deleted"));
      Kopecks amount = MoneyOrZero(firstNonEmpty(
          {d->Attr("discountSum"), d->Attr("amount"), d->Attr("sum"), d->Attr("value")}));
      // The most negative value has no magnitude in range; it is garbage, not money.
      disc.Amount = amount == INT64_MIN ? 0 : (amount < 0 ? -amount : amount);
      // Only the line's effect on the order is signed (a discount lowers it, a markup raises
      // it); the other attributes give the amount asked for, a magnitude.
      if (MoneyOrZero(d->Attr("discountSum")) > 0) disc.Kind = DiscountKind::kMarkup;
      o.Discounts.push_back(std::move(disc));
    }
    o.Operator = operatorFromNode(order);
    o.PrintChecks = static_cast<int64_t>(order.DistinctDescendants("PrintCheck").size());

    for (const Node& prop : order.Child("ExternalProps").Children()) {
      if (!text::EqualFoldAscii(prop.Name(), "Prop")) continue;
      std::string_view name = prop.Attr("name");
      if (name.empty()) continue;
      std::string_view value = prop.Attr("value");
      o.ExternalProps[Str(name)] = Str(value.empty() ? prop.Text() : value);
    }

    // A deposit that covers the running total pays an order up long before the guest leaves:
    // the till's own flag decides whenever it is given.
    o.Closed = order.HasAttr("finished")
                   ? isTruthy(order.Attr("finished"))
                   : !o.Payments.empty() && o.UnpaidSum == 0 && o.OrderSum > 0;
  }
  if (o.Guid.empty()) o.Guid = Str(normalizeGuid(root.Attr("guid")));
  if (o.Visit.empty()) o.Visit = Str(root.Attr("VisitID"));
  if (o.OrderIdent.empty()) o.OrderIdent = Str(root.Attr("OrderID"));
  return o;
}

}  // namespace tavrix::rk7
