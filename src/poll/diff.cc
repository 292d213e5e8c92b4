#include "poll/diff.h"

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "poll/key_set_internal.h"
#include "wire/events.h"

namespace tavrix::poll {

namespace {

// An empty new value never clears a known one: RK7 leaves fields out of some replies.
void Refresh(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

// At least one kopeck of sum, or something paid.
bool Active(const rk7::Order& o) { return o.OrderSum >= 1 || o.PaidSum > 0; }

}  // namespace

bool Addressable(const Event& e) { return !e.PosReserveRef.empty() || !e.ReservationCode.empty(); }

std::string DedupKey(const Event& e) {
  std::string key = e.Guid.empty() ? e.Key : e.Guid;
  key += ':';
  key += e.Type;
  if (e.Reannounce) key += ":ACTIVE";
  return key;
}

Event makeEvent(std::string_view type, const std::string& key, const rk7::Order* order,
                const state::Tracked& record) {
  Event e;
  e.Type = std::string(type);
  e.Key = key;
  e.Guid = record.Guid;
  e.PosReserveRef = record.PosReserveRef;
  e.ReservationCode = record.ReservationCode;
  if (order != nullptr) {
    e.Order = std::make_shared<const rk7::Order>(*order);
    Refresh(e.Guid, order->Guid);
    Refresh(e.PosReserveRef, order->PosReserveRef());
    Refresh(e.ReservationCode, order->ReservationCode());
    e.TableCode = order->TableCode;
    e.OrderName = order->OrderName;
    e.Guests = order->GuestCount;
    e.Operator = order->Operator;
  }
  if (e.Operator.Empty() && !record.WaiterCode.empty()) e.Operator.Code = record.WaiterCode;
  return e;
}

Event goneEvent(const std::string& key, const rk7::Order* order, const state::Tracked& record) {
  Event e = makeEvent(wire::kOrderGone, key, nullptr, record);
  e.Reason = std::string(wire::kReasonVanished);
  if (order != nullptr) {
    if (!order->Operator.Empty()) e.Operator = order->Operator;
    if (order->Deleted) {
      // A deletion after money was taken is never reported as a confirmed void.
      if (order->Paid()) {
        e.VoidedButPaid = true;
      } else {
        e.Reason = std::string(wire::kReasonVoided);
      }
    }
  }
  return e;
}

DiffResult Diff(const std::map<std::string, state::Tracked>& tracked,
                const std::vector<OpenOrder>& open,
                const std::map<std::string, std::optional<rk7::Order>>& fetched, SysTime now) {
  return Diff(std::map<std::string, state::Tracked>(tracked), open, fetched, now);
}

DiffResult Diff(std::map<std::string, state::Tracked>&& tracked, const std::vector<OpenOrder>& open,
                const std::map<std::string, std::optional<rk7::Order>>& fetched, SysTime now) {
  DiffResult out;
  std::vector<std::string> keys;
  keys.reserve(open.size());
  // Views of `keys`, which never grows beyond its reserve and whose strings stay in place.
  internal::KeySet present(open.size());
  // A key listed twice starts from its tracked record both times, so only a key listed once
  // can take its record's node over into the next set.
  std::unordered_set<std::string> repeated;
  for (const OpenOrder& oo : open) {
    keys.push_back(oo.Summary.Key());
    if (!present.insert(keys.back())) repeated.insert(keys.back());
  }

  for (size_t i = 0; i < open.size(); ++i) {
    const OpenOrder& oo = open[i];
    const rk7::OrderSummary& row = oo.Summary;
    const std::string& key = keys[i];

    auto it = tracked.find(key);
    bool was_tracked = it != tracked.end();
    std::map<std::string, state::Tracked>::node_type node;
    if (was_tracked && !repeated.contains(key)) node = tracked.extract(it);
    state::Tracked local;
    state::Tracked& rec = node ? node.mapped() : local;
    if (!node && was_tracked) {
      rec = it->second;
    } else if (!node) {
      rec.Key = key;
      rec.Visit = row.Visit;
      rec.OrderIdent = row.OrderIdent;
      rec.FirstSeenAt = now;
    }
    rec.LastSeenAt = now;
    Refresh(rec.Guid, row.Guid);
    Refresh(rec.PosReserveRef, row.PosReserveRef());
    Refresh(rec.WaiterCode, row.WaiterCode);
    Refresh(rec.ReservationCode, row.ReservationCode());

    if (oo.Detail) {
      const rk7::Order& order = *oo.Detail;
      Refresh(rec.Guid, order.Guid);
      Refresh(rec.PosReserveRef, order.PosReserveRef());
      Refresh(rec.ReservationCode, order.ReservationCode());
      Refresh(rec.WaiterCode, order.Operator.Code);
      // Only a successful full read moves the hash, so a failed read is retried next poll.
      rec.SummaryHash = row.AttrsHash;

      if (order.Deleted) {
        if (was_tracked) out.Events.push_back(goneEvent(key, &order, rec));
        continue;
      }
      if (order.Closed) {
        out.Events.push_back(makeEvent(wire::kOrderClosed, key, &order, rec));
        continue;
      }
      if (!rec.PosReserveRef.empty() || !rec.ReservationCode.empty()) {
        bool active = Active(order);
        if (!rec.OpenedSent || (active && !rec.ActiveSent)) {
          Event e = makeEvent(wire::kOrderOpened, key, &order, rec);
          e.Reannounce = rec.OpenedSent;
          out.Events.push_back(std::move(e));
          rec.OpenedSent = true;
          rec.ActiveSent = active;
        }
      }
      if (order.PrintChecks > 0 && !rec.BillPrinted) {
        rec.BillPrinted = true;
        out.Events.push_back(makeEvent(wire::kBillPrinted, key, &order, rec));
      }
    }
    if (node) {
      out.Next.insert(std::move(node));
    } else {
      out.Next[key] = std::move(rec);
    }
  }

  for (auto& [key, old] : tracked) {
    if (present.contains(key)) continue;
    auto f = fetched.find(key);
    if (f == fetched.end()) {
      out.Next[key] = std::move(old);
      continue;
    }
    if (!f->second) {
      out.Events.push_back(goneEvent(key, nullptr, old));
      continue;
    }
    const rk7::Order& order = *f->second;
    // The order now lives under another key (moved to another visit): the open list brings
    // it back under that key, and its events and check go by its guid, so the old record
    // simply goes.
    if (!order.Visit.empty() && !order.OrderIdent.empty() && order.Key() != key) continue;
    state::Tracked rec = old;
    Refresh(rec.PosReserveRef, order.PosReserveRef());
    Refresh(rec.ReservationCode, order.ReservationCode());
    if (order.Deleted) {
      out.Events.push_back(goneEvent(key, &order, rec));
    } else if (order.Closed) {
      out.Events.push_back(makeEvent(wire::kOrderClosed, key, &order, rec));
    } else {
      rec.LastSeenAt = now;
      out.Next[key] = std::move(rec);
    }
  }
  return out;
}

}  // namespace tavrix::poll
