#include "poll/holds.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "base/time.h"

namespace tavrix::poll {
namespace {

// The wire carries 32-bit numbers; RK7's 64-bit values are pinned to that range rather than
// wrapped.
int ToWireInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::optional<int> ToWireInt(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  return ToWireInt(*v);
}

wire::TableHoldsRequest MakeRequest(std::optional<int64_t> take, std::optional<int64_t> def,
                                    std::vector<wire::TableHold> holds) {
  wire::TableHoldsRequest req;
  req.take_table_minutes = ToWireInt(take);
  req.default_reserve_minutes = ToWireInt(def);
  // Always a list, so that "no holds" is posted as [] and never as null.
  req.holds = std::move(holds);
  return req;
}

uint64_t HashOf(const wire::TableHoldsRequest& req) { return text::Fnv1a64(wire::ToJSON(req)); }

}  // namespace

std::vector<wire::TableHold> HoldsFromSummaries(const std::vector<rk7::OrderSummary>& rows) {
  std::vector<wire::TableHold> holds;
  for (const rk7::OrderSummary& row : rows) {
    if (row.Finished || row.VisitFinished || row.TableIdent.empty() || row.Guid.empty() ||
        row.CreateTime.empty()) {
      continue;
    }
    wire::TableHold h;
    h.pos_order_ref = row.Guid;
    h.pos_table_ref = row.TableIdent;
    h.kind = row.Reserve ? "RESERVE" : "ORDER";
    h.starts_at = row.CreateTime;
    if (row.Reserve) h.duration_minutes = ToWireInt(row.DurationMinutes);
    h.guest_count = ToWireInt(row.GuestCnt);
    h.pos_reserve_ref = row.PosReserveRef();
    h.reservation_code = row.ReservationCode();
    holds.push_back(std::move(h));
  }
  return holds;
}

uint64_t hashRequest(std::optional<int64_t> takeTableMinutes,
                     std::optional<int64_t> defaultReserveMinutes,
                     const std::vector<wire::TableHold>& holds) {
  return HashOf(MakeRequest(takeTableMinutes, defaultReserveMinutes, holds));
}

HoldsReporter::HoldsReporter(Deps deps)
    : backend_(deps.Backend),
      rk7_(deps.RK7),
      log_(std::move(deps.Log)),
      clock_(deps.Clock),
      refresh_(deps.Refresh > Duration::zero() ? deps.Refresh : kDefaultRefresh),
      params_refresh_(deps.ParamsRefresh > Duration::zero() ? deps.ParamsRefresh
                                                            : kDefaultParamsRefresh),
      wait_("table holds", log_) {}

void HoldsReporter::Offer(const std::vector<rk7::OrderSummary>& rows) {
  std::vector<wire::TableHold> holds = HoldsFromSummaries(rows);
  {
    MutexLock lock(mu_);
    // The same holds again change nothing the loop would do before its own next time, so the
    // loop sleeps on: an idle till wakes it for nothing every poll otherwise.
    if (have_ && holds == latest_) return;
    latest_.swap(holds);
    have_ = true;
  }
  // `holds` now owns the previous list and is freed outside the lock.
  wake_.Notify();
}

std::pair<std::vector<wire::TableHold>, bool> HoldsReporter::snapshot() const {
  MutexLock lock(mu_);
  return {latest_, have_};
}

void HoldsReporter::Run(std::stop_token st) {
  while (true) {
    const MonoTime now = clock_.Monotonic();
    // Every due time a tick meets moves on (a post, a back-off, a parameter read), so a wait
    // of zero never repeats.
    const Duration wait = std::min<Duration>(std::max<Duration>(nextDue(now) - now, {}), refresh_);
    if (clock_.Wait(st, wait, &wake_) == WaitResult::kCancelled) return;
    tick(st, clock_.Monotonic());
  }
}

HoldsReporter::MonoTime HoldsReporter::nextDue(MonoTime now) const {
  // Nothing is timed before the first list; only an offer starts the work.
  {
    MutexLock lock(mu_);
    if (!have_) return now + refresh_;
  }
  // A back-off ends with the newest list posted.
  if (fail_until_ && *fail_until_ > now) return *fail_until_;
  MonoTime due = now + refresh_;
  if (sent_hash_) due = std::min(due, sent_at_ + refresh_);
  if (params_at_) due = std::min(due, *params_at_ + params_refresh_);
  return due;
}

void HoldsReporter::tick(std::stop_token st, MonoTime now) {
  auto [holds, have] = snapshot();
  if (!have || (fail_until_ && now < *fail_until_)) return;

  if (!params_at_ || now - *params_at_ >= params_refresh_) {
    auto params = rk7::GetReserveParams(st, rk7_);
    if (params) {
      params_ = *params;
    } else {
      log_.Warn("rk7 reservation parameters read failed", {{"error", params.error()}});
    }
    params_at_ = now;
  }

  const size_t count = holds.size();
  wire::TableHoldsRequest req =
      MakeRequest(params_.TakeTableMinutes, params_.DefaultReserveMinutes, std::move(holds));
  const uint64_t hash = HashOf(req);
  if (hash == sent_hash_ && now - sent_at_ < refresh_) return;

  if (Status posted = backend_.PostTableHolds(st, req); !posted) {
    if (st.stop_requested()) return;
    backoff_ = backoff_ == Duration::zero() ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
    fail_until_ = now + backoff_;
    wait_.Note(now, RetryAfterOf(posted.error()));
    if (auto nb = wait_.NotBefore(); nb && *nb > *fail_until_) fail_until_ = *nb;
    log_.Warn("table holds report failed",
              {{"holds", count}, {"backoff", FormatDuration(backoff_)}, {"error", posted.error()}});
    return;
  }
  wait_.Note(now, std::nullopt, /*ok=*/true);
  if (hash != sent_hash_) log_.Info("table holds reported", {{"holds", count}});
  sent_hash_ = hash;
  sent_at_ = now;
  backoff_ = Duration::zero();
}

}  // namespace tavrix::poll
