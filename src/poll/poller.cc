#include "poll/poller.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/money.h"
#include "poll/key_set_internal.h"
#include "rk7/commands.h"
#include "rk7/errors.h"
#include "wire/events.h"

namespace tavrix::poll {

namespace {

// A closed check is known by its order's guid, like the order's events: an order moved to
// another visit keeps it, and a visit number the till hands out again never meets it.
std::string CheckID(std::string_view guid, std::string_view key) {
  return "check:" + std::string(guid.empty() ? key : guid);
}
// The id checks were queued under before: still in the spool after an upgrade.
std::string KeyCheckID(std::string_view key) { return "check:" + std::string(key); }

int ClampGuests(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// An order as far as its row of the whole order list tells it, for an order whose GetOrder
// the till refuses: identity, stamps, sums and the finished and deleted flags.
rk7::Order OrderFromRow(const rk7::OrderSummary& row) {
  rk7::Order o;
  o.Guid = row.Guid;
  o.Visit = row.Visit;
  o.OrderIdent = row.OrderIdent;
  o.OrderName = row.OrderName;
  o.OrderSum = row.OrderSum;
  o.UnpaidSum = row.ToPaySum;
  if (!row.Deleted && row.OrderSum > row.ToPaySum) o.PaidSum = row.OrderSum - row.ToPaySum;
  o.Deleted = row.Deleted;
  o.Closed = !row.Deleted;
  o.TableIdent = row.TableIdent;
  o.TableCode = row.TableCode;
  o.GuestCount = row.GuestCnt;
  o.ExternalProps = row.ExternalProps;
  o.Operator.Code = row.WaiterCode;
  return o;
}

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
      sweep_interval_(deps.SweepInterval),
      kinds_({.RK7 = deps.RK7, .Log = log_, .Clock = deps.Clock, .Refresh = deps.KindsRefresh}),
      max_held_(deps.MaxHeldItems) {}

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
      // The data folder's fault is logged where it happened and is no reason to ask RK7 less.
      if (polled.error().As<LocalFailure>() != nullptr) continue;
      if (backoff == Duration::zero()) backoff = interval;
      backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
      log_.Warn("rk7 poll failed", {{"error", polled.error()}, {"backoff", backoff}});
      continue;
    }
    auto started = clock_.Monotonic();
    if (!last_sweep || started - *last_sweep >= sweep_interval_ || sweep_due_) {
      sweep(st);
      last_sweep = started;
    }
    backoff = Duration::zero();
  }
}

Status Poller::pollOnce(std::stop_token st) {
  refused_ = false;
  flushHeld();
  // The fault ends once what it held back is all in the spool and there is room for more.
  if (spool_full_ && held_.empty() && spool_.Room()) noteSpoolRoom();
  auto rows = rk7::GetOrderList(st, rk7_, /*onlyOpened=*/true, &open_rows_);
  if (!rows) {
    status_.RK7Error(rows.error());
    return Fail(rows.error());
  }
  status_.RK7OK();
  if (holds_ != nullptr) holds_->Offer(*rows);

  if (!tracked_) {
    (void)state_.TakeDeletedTracked();  // the load below goes without them
    auto loaded = state_.TrackedOrders();
    if (!loaded) {
      noteLocalFault(state_.path().parent_path(), loaded.error());
      return Fail(Error(std::move(loaded).error()).WithDetail(LocalFailure{}));
    }
    saved_ = *loaded;
    tracked_ = std::move(*loaded);
    seen_flushed_ = clock_.Monotonic();
  }
  for (const std::string& key : state_.TakeDeletedTracked()) tracked_->erase(key);
  const std::map<std::string, state::Tracked>& tracked = *tracked_;
  kinds_.Refresh(st);

  // One failed read may be one order's trouble (a lock, a reply too slow); a second in the
  // same poll says RK7 itself is in trouble.
  std::optional<Error> read_failure;
  std::vector<OpenOrder> open;
  open.reserve(rows->size());
  // The sets hold views: of `keys`, which never grows beyond its reserve, and of the guids of
  // rows left in `rows` or moved into `open`, which never grows beyond its reserve either.
  std::vector<std::string> keys;
  keys.reserve(rows->size());
  internal::KeySet listed(rows->size());
  internal::KeySet listed_guids(rows->size());
  for (rk7::OrderSummary& row : *rows) {
    const std::string& key = keys.emplace_back(row.Key());
    // A row the till lists twice is one order, looked at once.
    if (!listed.insert(key)) continue;
    if (!row.Guid.empty() && listed_guids.contains(row.Guid)) continue;
    auto it = tracked.find(key);
    bool untracked = it == tracked.end();
    // A finished row the agent never tracked is the sweep's to report; reading it at every
    // poll would only repeat the same answer.
    if (untracked && (row.Finished || row.VisitFinished)) {
      if (!row.Guid.empty()) listed_guids.insert(row.Guid);
      continue;
    }
    OpenOrder& oo = open.emplace_back(OpenOrder{std::move(row), std::nullopt});
    if (!oo.Summary.Guid.empty()) listed_guids.insert(oo.Summary.Guid);
    if (untracked || it->second.SummaryHash != oo.Summary.AttrsHash ||
        (discount_ != nullptr && discount_->WantsLook(key))) {
      auto order = fetchOrder(st, oo.Summary.Guid, oo.Summary.Visit, oo.Summary.OrderIdent);
      if (order) {
        kinds_.Classify(*order);
        oo.Detail = std::move(*order);
      } else if (rk7::KindOf(order.error()) == rk7::ErrKind::kCommand) {
        log_.Warn("rk7 GetOrder rejected for open order", {{"key", key}, {"error", order.error()}});
        // A tracked order the list shows finished or deleted is settled from its row: its
        // lookup may be refused for as long as the row stays.
        const rk7::OrderSummary& r = oo.Summary;
        if (!untracked && (r.Finished || r.VisitFinished || r.Deleted)) {
          oo.Detail = OrderFromRow(r);
        }
      } else if (!read_failure && !st.stop_requested()) {
        log_.Warn("rk7 GetOrder failed for open order, the other orders go on",
                  {{"key", key}, {"error", order.error()}});
        read_failure = order.error();
      } else {
        status_.RK7Error(order.error());
        return Fail(order.error());
      }
    }
  }

  std::map<std::string, std::optional<rk7::Order>> fetched;
  std::optional<std::vector<rk7::OrderSummary>> full;
  bool full_tried = false;
  for (const auto& [key, rec] : tracked) {
    if (listed.contains(key)) continue;
    auto order = fetchOrder(st, rec.Guid, rec.Visit, rec.OrderIdent);
    if (order) {
      kinds_.Classify(*order);
      fetched.emplace(key, std::move(*order));
    } else if (rk7::KindOf(order.error()) == rk7::ErrKind::kCommand) {
      // A refusal does not say why (not found, busy, rights, a lock): the whole order list
      // does.
      if (auto settled = settleRefused(st, rec, &full, &full_tried)) {
        fetched.emplace(key, std::move(*settled));
      } else {
        log_.Warn("rk7 GetOrder rejected for tracked order, keeping tracked",
                  {{"key", key}, {"error", order.error()}});
      }
    } else {
      log_.Warn("rk7 resolve of vanished order failed, keeping tracked",
                {{"key", key}, {"error", order.error()}});
    }
  }

  SysTime now = clock_.Now();
  DiffResult diff = Diff(std::move(*tracked_), open, fetched, now);

  // What cannot be written is held in memory and the diff advances all the same: an order
  // that opens and closes while the disk or the spool is full still yields every event, in
  // order. Only the orders whose events found no room even in memory stay behind.
  std::set<std::string> refused_keys;
  for (const Event& ev : diff.Events) {
    (void)emit(now, ev);
    if (refused_) refused_keys.insert(ev.Key);
  }

  // What cannot be stored stays in memory all the same, and is written by the next poll
  // that can.
  tracked_ = std::move(diff.Next);
  // Their events are produced again from the stored record by a later poll.
  for (const std::string& key : refused_keys) {
    if (auto it = saved_.find(key); it != saved_.end()) {
      (*tracked_)[key] = it->second;
    } else {
      tracked_->erase(key);
    }
  }
  if (!spool_full_ && storeTracked() && held_.empty()) noteLocalOK();
  if (discount_ != nullptr) discount_->EnsureAll(st, open, *tracked_, now);
  status_.SetOpenOrders(static_cast<int64_t>(tracked_->size()));
  status_.SetLastPoll(now);
  return Ok();
}

bool Poller::storeTracked() {
  const auto mono = clock_.Monotonic();
  const bool flush_seen = mono - seen_flushed_ >= kLastSeenFlush;
  std::map<std::string, state::Tracked> put;
  std::set<std::string> remove;
  bool seen_left = false;  // a row whose only change is LastSeenAt stays unwritten
  // Both sets are ordered by key: one walk through the two side by side pairs every row
  // with its stored one, and finds the stored rows that left.
  auto stored = saved_.begin();
  for (const auto& [key, rec] : *tracked_) {
    while (stored != saved_.end() && stored->first < key)
      remove.insert(remove.end(), (stored++)->first);
    if (stored == saved_.end() || stored->first != key) {
      put.emplace_hint(put.end(), key, rec);
      continue;
    }
    // Compared with the stored row's time set aside, without copying the row.
    state::Tracked& old = (stored++)->second;
    const SysTime stored_seen = std::exchange(old.LastSeenAt, rec.LastSeenAt);
    const bool same_but_seen = old == rec;
    old.LastSeenAt = stored_seen;
    if (same_but_seen && (stored_seen == rec.LastSeenAt || !flush_seen)) {
      seen_left = seen_left || stored_seen != rec.LastSeenAt;
      continue;
    }
    put.emplace_hint(put.end(), key, rec);
  }
  for (; stored != saved_.end(); ++stored) remove.insert(remove.end(), stored->first);
  if (Status stored = state_.UpdateTracked(put, remove); !stored) {
    noteLocalFault(state_.path().parent_path(), stored.error());
    return false;
  }
  for (const std::string& key : remove) saved_.erase(key);
  for (auto& [key, rec] : put) saved_[key] = std::move(rec);
  if (flush_seen || !seen_left) seen_flushed_ = mono;
  return true;
}

std::optional<std::optional<rk7::Order>> Poller::settleRefused(
    std::stop_token st, const state::Tracked& rec,
    std::optional<std::vector<rk7::OrderSummary>>* full, bool* full_tried) {
  if (!*full_tried) {
    *full_tried = true;
    auto all = rk7::GetOrderList(st, rk7_, /*onlyOpened=*/false);
    if (all) {
      *full = std::move(*all);
    } else {
      log_.Warn("rk7 full order list failed, refused lookups settle at a later poll",
                {{"error", all.error()}});
    }
  }
  if (!*full) return std::nullopt;
  const rk7::OrderSummary* found = nullptr;
  for (const rk7::OrderSummary& row : **full) {
    bool same = !rec.Guid.empty() ? row.Guid == rec.Guid : row.Key() == rec.Key;
    if (!same) continue;
    found = &row;
    if (row.Finished || row.VisitFinished || row.Deleted) break;
  }
  if (found == nullptr) return std::optional<rk7::Order>();
  if (!found->Finished && !found->VisitFinished && !found->Deleted) return std::nullopt;
  return std::optional<rk7::Order>(OrderFromRow(*found));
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
    we.order =
        wire::OrderSnapshot{ev.ReservationCode, ev.TableCode, ClampGuests(ev.Guests), ev.OrderName};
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
  queue({.Kind = std::string(wire::kOrdersKind),
         .Id = "orders:" + dedup,
         .Payload = wire::ToJSON(req),
         .Msg = "order event",
         .Attrs = {{"type", ev.Type},
                   {"key", ev.Key},
                   {"posReserveRef", ev.PosReserveRef},
                   {"reason", ev.Reason},
                   {"operator", ev.Operator.String()}}});

  if (ev.Type == wire::kOrderClosed && ev.Order) {
    auto check = enqueueCheck(ev.Key, ev);
    if (!check) return Fail(check.error());
    if (*check == CheckOutcome::kSkipped && check_skipped != nullptr) *check_skipped = true;
  }
  return Ok();
}

bool Poller::queue(QueuedItem item) {
  if (held_.empty()) {
    auto queued = spool_.EnqueueRaw(item.Kind, item.Id, item.Payload);
    if (queued) {
      if (*queued) log_.LogAttrs(log::kInfo, item.Msg, std::move(item.Attrs));
      return true;
    }
    if (queued.error().As<spool::FullDetail>() != nullptr) {
      noteSpoolFull(queued.error());
    } else {
      noteLocalFault(spool_.DirPath(spool::Spool::Dir::kPending), queued.error());
    }
  }
  // Beyond the bound an item is not dropped: its order keeps its stored record, so a later
  // poll produces it again. Every later item of this pass goes the same way, in order.
  if (held_.size() >= max_held_) {
    if (!held_full_) {
      log_.Error(
          "too many events held in memory, leaving new ones to later polls until the spool can "
          "be written",
          {{"limit", static_cast<int64_t>(max_held_)}, {"id", item.Id}});
      held_full_ = true;
    }
    refused_ = true;
    return false;
  }
  log_.Debug("event held in memory until the spool can be written", {{"id", item.Id}});
  held_.push_back(std::move(item));
  return true;
}

void Poller::flushHeld() {
  while (!held_.empty()) {
    QueuedItem& item = held_.front();
    auto queued = spool_.EnqueueRaw(item.Kind, item.Id, item.Payload);
    if (!queued) {
      if (queued.error().As<spool::FullDetail>() != nullptr) noteSpoolFull(queued.error());
      return;
    }
    if (*queued) log_.LogAttrs(log::kInfo, item.Msg, std::move(item.Attrs));
    held_.pop_front();
  }
  held_full_ = false;
}

void Poller::noteLocalFault(const std::filesystem::path& folder, const Error& err) {
  if (local_fault_) return;
  local_fault_ = true;
  local_fault_folder_ = folder.string();
  const bool full = state::DiskFull(err);
  log_.Error(full ? "the data folder is full: events are held in memory until there is space"
                  : "cannot write to the data folder: events are held in memory until it works",
             {{"folder", folder.string()}, {"error", err}});
  status_.LocalFault(folder.string(), err, full);
}

void Poller::noteLocalOK() {
  if (!local_fault_) return;
  local_fault_ = false;
  log_.Info("writing to the data folder works again", {{"folder", local_fault_folder_}});
  status_.LocalOK();
}

void Poller::noteSpoolFull(const Error& err) {
  // The pusher is woken as the enqueue would have woken it: its deliveries make the room.
  spool_.Wake().Notify();
  if (spool_full_) return;
  spool_full_ = true;
  const auto* full = err.As<spool::FullDetail>();
  const bool floor = full != nullptr && full->Limit == spool::FullDetail::Limit::kFloor;
  log_.Error("the spool is full: new events are held in memory until there is room",
             {{"folder", spool_.DirPath(spool::Spool::Dir::kPending).string()},
              {"error", err},
              {"limit", floor ? "FLOOR" : "CAP"}});
  status_.SpoolFull(err, floor);
}

void Poller::noteSpoolRoom() {
  spool_full_ = false;
  sweep_due_ = true;
  log_.Info("the spool has room again",
            {{"folder", spool_.DirPath(spool::Spool::Dir::kPending).string()}});
  status_.SpoolRoom();
}

Result<Poller::CheckOutcome> Poller::enqueueCheck(const std::string& key, const Event& ev) {
  const rk7::Order& order = *ev.Order;
  // A payment booked as a discount (bonus points) lowers the order sum but is paid money of
  // the check: it counts in the amount and is listed among the payments.
  Kopecks amount =
      (order.OrderSum != 0 ? order.OrderSum : order.PaidSum) + order.PayAsDiscountTotal();
  if (amount <= 0) {
    log_.Warn("closed order has no positive sum, skipping check push",
              {{"key", key}, {"guid", ev.Guid}});
    return CheckOutcome::kSkipped;
  }
  // gross - discounts + markups = amount, whatever the lines' rounding.
  Kopecks gross = amount + order.DiscountTotal() - order.MarkupTotal();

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
    if (d.Deleted) continue;
    switch (d.Kind) {
      case rk7::DiscountKind::kDiscount:
        check.discounts.push_back({d.Amount, d.Name, d.Code});
        break;
      case rk7::DiscountKind::kMarkup:
        check.markups.push_back({d.Amount, d.Name, d.Code});
        break;
      case rk7::DiscountKind::kPayAsDiscount:
        if (d.Amount != 0) check.payments->push_back({d.Amount, d.Name, ""});
        break;
    }
  }
  if (!ev.Operator.Empty()) check.op = WireOperator(ev.Operator);

  queue({.Kind = std::string(wire::kCheckKind),
         .Id = CheckID(ev.Guid, key),
         .Payload = wire::ToJSON(check),
         .Msg = "closed check spooled",
         .Attrs = {{"key", key},
                   {"guid", ev.Guid},
                   {"amount", Rubles(amount)},
                   {"operator", ev.Operator.String()}}});
  return CheckOutcome::kQueued;
}

void Poller::sweep(std::stop_token st) {
  refused_ = false;
  sweep_due_ = false;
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
    if (ignoredClosed_.contains(key) || spool_.Has(CheckID(row.Guid, key)) ||
        spool_.Has(KeyCheckID(key))) {
      continue;
    }
    if (row.PosReserveRef().empty() && row.ReservationCode().empty()) {
      ignoredClosed_.insert(key);
      continue;
    }
    auto order = fetchOrder(st, row.Guid, row.Visit, row.OrderIdent);
    if (!order) {
      log_.Warn("sweep: GetOrder failed", {{"key", key}, {"error", order.error()}});
      continue;
    }
    kinds_.Classify(*order);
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
    Event ev = makeEvent(wire::kOrderClosed, key, &*order, rec);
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
