#include "poll/poller.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/money.h"
#include "rk7/commands.h"
#include "rk7/errors.h"
#include "wire/events.h"

namespace tavrix::poll {

namespace {

constexpr std::string_view kOrdersKind = "orders";
constexpr std::string_view kCheckKind = "check";

std::string CheckID(std::string_view key) { return "check:" + std::string(key); }

wire::Operator WireOperator(const rk7::Operator& op) { return {op.Code, op.Name, op.Station}; }

}  // namespace

Poller::Poller(Deps deps)
    : rk7_(deps.RK7),
      state_(deps.State),
      spool_(deps.Spool),
      cfg_(deps.Cfg),
      status_(deps.Status),
      clock_(deps.Clock),
      log_(std::move(deps.Log)),
      holds_(deps.Holds),
      discount_(deps.Discount),
      sweep_interval_(deps.SweepInterval) {}

void Poller::Run(std::stop_token st) {
  if (sweep_interval_ <= Duration::zero()) sweep_interval_ = kDefaultSweepInterval;
  ignoredClosed_.clear();
  Duration backoff{};
  std::optional<std::chrono::steady_clock::time_point> last_sweep;
  while (true) {
    Duration interval = cfg_.PollInterval();
    Duration wait = backoff > Duration::zero() ? backoff : interval;
    if (clock_.Wait(st, wait) == WaitResult::kCancelled) return;

    if (auto polled = pollOnce(st); !polled) {
      if (backoff == Duration::zero()) backoff = interval;
      backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
      log_.Warn("rk7 poll failed", {{"error", polled.error()}, {"backoff", backoff}});
      continue;
    }
    auto started = clock_.Monotonic();
    if (!last_sweep || started - *last_sweep >= sweep_interval_) {
      sweep(st);
      last_sweep = started;
    }
    backoff = Duration::zero();
  }
}

Status Poller::pollOnce(std::stop_token st) {
  auto rows = rk7::GetOrderList(st, rk7_, /*onlyOpened=*/true);
  if (!rows) {
    status_.RK7Error(rows.error());
    return Fail(rows.error());
  }
  status_.RK7OK();
  if (holds_ != nullptr) holds_->Offer(*rows);

  TAVRIX_ASSIGN_OR_RETURN(auto tracked, state_.TrackedOrders());

  std::vector<OpenOrder> open;
  open.reserve(rows->size());
  for (rk7::OrderSummary& row : *rows) {
    OpenOrder oo{std::move(row), std::nullopt};
    std::string key = oo.Summary.Key();
    auto it = tracked.find(key);
    if (it == tracked.end() || it->second.SummaryHash != oo.Summary.AttrsHash) {
      auto order = fetchOrder(st, oo.Summary.Guid, oo.Summary.Visit, oo.Summary.OrderIdent);
      if (order) {
        oo.Detail = std::move(*order);
      } else if (rk7::KindOf(order.error()) == rk7::ErrKind::kCommand) {
        log_.Warn("rk7 GetOrder rejected for open order", {{"key", key}, {"error", order.error()}});
      } else {
        status_.RK7Error(order.error());
        return Fail(order.error());
      }
    }
    open.push_back(std::move(oo));
  }

  std::set<std::string> listed;
  for (const OpenOrder& oo : open) listed.insert(oo.Summary.Key());
  std::map<std::string, std::optional<rk7::Order>> fetched;
  for (const auto& [key, rec] : tracked) {
    if (listed.contains(key)) continue;
    auto order = fetchOrder(st, rec.Guid, rec.Visit, rec.OrderIdent);
    if (order) {
      fetched.emplace(key, std::move(*order));
    } else if (rk7::KindOf(order.error()) == rk7::ErrKind::kCommand) {
      fetched.emplace(key, std::nullopt);
    } else {
      log_.Warn("rk7 resolve of vanished order failed, keeping tracked",
                {{"key", key}, {"error", order.error()}});
    }
  }

  SysTime now = clock_.Now();
  DiffResult diff = Diff(tracked, open, fetched, now);

  // Every event is offered to the spool even after a failure, but a failure keeps the old
  // tracked set: the next poll produces the same events again and the spool's duplicate check
  // drops those already queued, so nothing the diff produced is lost to a full disk.
  Status queued = Ok();
  for (const Event& ev : diff.events) {
    if (auto s = emit(now, ev); !s && queued) queued = std::move(s);
  }
  TAVRIX_RETURN_IF_ERROR(std::move(queued));

  // Nothing tracked before or after: no transaction, no flush of the database.
  if (!tracked.empty() || !diff.next.empty()) {
    TAVRIX_RETURN_IF_ERROR(state_.ReplaceTracked(diff.next));
  }
  if (discount_ != nullptr) discount_->EnsureAll(st, open, diff.next, now);
  status_.SetOpenOrders(static_cast<int64_t>(diff.next.size()));
  status_.SetLastPoll(now);
  return Ok();
}

Result<rk7::Order> Poller::fetchOrder(std::stop_token st, std::string_view guid,
                                      std::string_view visit, std::string_view orderIdent) {
  if (!guid.empty()) return rk7::GetOrderByGuid(st, rk7_, guid);
  return rk7::GetOrderByVisit(st, rk7_, visit, orderIdent);
}

Status Poller::emit(SysTime now, const Event& ev, bool* check_skipped) {
  if (!Addressable(ev)) {
    log_.Debug("skipping event for unaddressable order (no reservation stamp)",
               {{"key", ev.Key}, {"type", ev.Type}});
    return Ok();
  }
  std::string dedup = DedupKey(ev);
  wire::OrderEvent we;
  we.dedup_key = dedup;
  we.type = ev.Type;
  we.order_guid = ev.Guid;
  we.pos_reserve_ref = ev.PosReserveRef;
  if (ev.Order) {
    we.sum = ev.Order->OrderSum;
    we.paid_sum = ev.Order->PaidSum;
  }
  we.occurred_at = now;
  if (!ev.ReservationCode.empty() || !ev.TableCode.empty() || !ev.OrderName.empty() ||
      ev.Guests > 0) {
    we.order = wire::OrderSnapshot{ev.ReservationCode, ev.TableCode, static_cast<int>(ev.Guests),
                                   ev.OrderName};
  }
  we.reason = ev.Reason;
  if (!ev.Operator.Empty()) we.op = WireOperator(ev.Operator);

  if (ev.VoidedButPaid) {
    log_.Warn("rk7 deleted an already-paid order, reporting VANISHED rather than a confirmed void",
              {{"key", ev.Key},
               {"guid", ev.Guid},
               {"posReserveRef", ev.PosReserveRef},
               {"operator", ev.Operator.String()}});
  }

  wire::OrderEventsRequest req;
  req.events = std::vector<wire::OrderEvent>{std::move(we)};
  Status result = Ok();
  auto queued = spool_.EnqueueRaw(kOrdersKind, "orders:" + dedup, wire::ToJSON(req));
  if (!queued) {
    log_.Error("spool enqueue failed for order event", {{"id", dedup}, {"error", queued.error()}});
    result = Fail(queued.error());
  } else if (*queued) {
    log_.Info("order event", {{"type", ev.Type},
                              {"key", ev.Key},
                              {"posReserveRef", ev.PosReserveRef},
                              {"reason", ev.Reason},
                              {"operator", ev.Operator.String()}});
  }

  if (ev.Type == kOrderClosed && ev.Order) {
    auto check = enqueueCheck(ev.Key, ev);
    if (!check) {
      if (result) result = Fail(check.error());
    } else if (*check == CheckOutcome::kSkipped && check_skipped != nullptr) {
      *check_skipped = true;
    }
  }
  return result;
}

Result<Poller::CheckOutcome> Poller::enqueueCheck(const std::string& key, const Event& ev) {
  const rk7::Order& order = *ev.Order;
  Kopecks amount = order.OrderSum != 0 ? order.OrderSum : order.PaidSum;
  if (amount <= 0) {
    log_.Warn("closed order has no positive sum, skipping check push",
              {{"key", key}, {"guid", ev.Guid}});
    return CheckOutcome::kSkipped;
  }
  Kopecks gross = order.GrossSum();
  if (gross < amount) gross = amount + order.DiscountTotal();

  wire::CheckRequest check;
  check.pos_reserve_ref = ev.PosReserveRef;
  if (check.pos_reserve_ref.empty()) check.reservation_code = ev.ReservationCode;
  check.amount = amount;
  check.gross_amount = gross;
  check.external_ref = ev.Guid;
  check.payments.emplace();
  for (const rk7::Payment& p : order.Payments) {
    if (p.Amount != 0) check.payments->push_back({p.Amount, p.Name, ""});
  }
  for (const rk7::Discount& d : order.Discounts) {
    if (!d.Deleted) check.discounts.push_back({d.Amount, d.Name, d.Code});
  }
  if (!ev.Operator.Empty()) check.op = WireOperator(ev.Operator);

  auto queued = spool_.EnqueueRaw(kCheckKind, CheckID(key), wire::ToJSON(check));
  if (!queued) {
    log_.Error("spool enqueue failed for closed check", {{"key", key}, {"error", queued.error()}});
    return Fail(queued.error());
  }
  if (*queued) {
    log_.Info("closed check spooled", {{"key", key},
                                       {"guid", ev.Guid},
                                       {"amount", Rubles(amount)},
                                       {"operator", ev.Operator.String()}});
  }
  return CheckOutcome::kQueued;
}

void Poller::sweep(std::stop_token st) {
  auto rows = rk7::GetOrderList(st, rk7_, /*onlyOpened=*/false);
  if (!rows) {
    log_.Warn("sweep: GetOrderList failed", {{"error", rows.error()}});
    return;
  }
  std::set<std::string> listed;
  for (const rk7::OrderSummary& row : *rows) listed.insert(row.Key());

  for (const rk7::OrderSummary& row : *rows) {
    if (!row.Finished) continue;
    std::string key = row.Key();
    if (ignoredClosed_.contains(key) || spool_.Has(CheckID(key))) continue;
    if (row.PosReserveRef().empty() && row.ReservationCode().empty()) {
      ignoredClosed_.insert(key);
      continue;
    }
    auto order = fetchOrder(st, row.Guid, row.Visit, row.OrderIdent);
    if (!order) {
      log_.Warn("sweep: GetOrder failed", {{"key", key}, {"error", order.error()}});
      continue;
    }
    if (order->Deleted || !order->Closed) {
      ignoredClosed_.insert(key);
      continue;
    }
    state::Tracked rec;
    rec.Key = key;
    rec.Guid = order->Guid;
    rec.Visit = row.Visit;
    rec.OrderIdent = row.OrderIdent;
    rec.PosReserveRef = row.PosReserveRef();
    rec.ReservationCode = row.ReservationCode();
    Event ev = makeEvent(kOrderClosed, key, &*order, rec);
    log_.Info("sweep: found missed closed check", {{"key", key}, {"guid", ev.Guid}});
    bool check_skipped = false;
    // A failure here was logged by emit; the next sweep tries again, as no check is queued.
    Status emitted = emit(clock_.Now(), ev, &check_skipped);
    // Nothing to charge: no check will ever be queued, so looking again at every sweep would
    // only repeat the warning. Kept for another look when the event itself failed to queue.
    if (emitted && check_skipped) ignoredClosed_.insert(key);
  }

  std::erase_if(ignoredClosed_, [&](const std::string& key) { return !listed.contains(key); });
  spool_.PruneSent(cfg_.SentRetention());
}

}  // namespace tavrix::poll
