#include "wire/events.h"

#include "base/json.h"
#include "wire/wire_internal.h"

namespace tavrix::wire {
namespace {

using json::Writer;
using namespace internal;

void WriteMoney(Writer& w, std::string_view key, Kopecks k) {
  w.Key(key).Raw(MarshalKopecksJSON(k));
}

void Write(Writer& w, const Operator& op) {
  w.BeginObject();
  OptString(w, "code", op.code);
  OptString(w, "name", op.name);
  OptString(w, "station", op.station);
  w.EndObject();
}

void Write(Writer& w, const OrderSnapshot& s) {
  w.BeginObject();
  OptString(w, "reservationCode", s.reservation_code);
  OptString(w, "tableCode", s.table_code);
  OptInt(w, "guests", s.guests);
  OptString(w, "orderName", s.order_name);
  w.EndObject();
}

void Write(Writer& w, const OrderEvent& e) {
  w.BeginObject();
  w.Key("dedupKey").String(e.dedup_key);
  w.Key("type").String(e.type);
  OptString(w, "orderGuid", e.order_guid);
  OptString(w, "posReserveRef", e.pos_reserve_ref);
  if (e.sum) WriteMoney(w, "sum", *e.sum);
  if (e.paid_sum) WriteMoney(w, "paidSum", *e.paid_sum);
  w.Key("occurredAt").Time(e.occurred_at);
  if (e.order) {
    w.Key("order");
    Write(w, *e.order);
  }
  OptString(w, "reason", e.reason);
  if (e.op) {
    w.Key("operator");
    Write(w, *e.op);
  }
  w.EndObject();
}

void Write(Writer& w, const CheckPayment& p) {
  w.BeginObject();
  WriteMoney(w, "amount", p.amount);
  w.Key("typeName").String(p.type_name);
  OptString(w, "kind", p.kind);
  w.EndObject();
}

void Write(Writer& w, const CheckDiscount& d) {
  w.BeginObject();
  WriteMoney(w, "amount", d.amount);
  OptString(w, "typeName", d.type_name);
  OptString(w, "typeCode", d.type_code);
  w.EndObject();
}

}  // namespace

std::string ToJSON(const OrderEvent& e) {
  Writer w;
  Write(w, e);
  return w.Take();
}

std::string ToJSON(const OrderEventsRequest& r) {
  Writer w;
  w.BeginObject();
  WriteList(w, "events", r.events, [](Writer& w, const OrderEvent& e) { Write(w, e); });
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const CheckRequest& r) {
  Writer w;
  w.BeginObject();
  OptString(w, "posReserveRef", r.pos_reserve_ref);
  OptString(w, "reservationCode", r.reservation_code);
  WriteMoney(w, "amount", r.amount);
  if (r.gross_amount != 0) WriteMoney(w, "grossAmount", r.gross_amount);
  w.Key("externalRef").String(r.external_ref);
  OptString(w, "occurredOn", r.occurred_on);
  WriteList(w, "payments", r.payments, [](Writer& w, const CheckPayment& p) { Write(w, p); });
  if (!r.discounts.empty()) {
    w.Key("discounts").BeginArray();
    for (const auto& d : r.discounts) Write(w, d);
    w.EndArray();
  }
  if (!r.markups.empty()) {
    w.Key("markups").BeginArray();
    for (const auto& d : r.markups) Write(w, d);
    w.EndArray();
  }
  if (r.op) {
    w.Key("operator");
    Write(w, *r.op);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace tavrix::wire
