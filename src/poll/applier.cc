#include "poll/applier.h"

#include <algorithm>
#include <utility>

#include "rk7/commands.h"

namespace tavrix::poll {

namespace {

constexpr std::string_view kNoCode =
    "venue has no RK7 discount type configured — the guest's discount CANNOT be applied";
constexpr std::string_view kNoPercentCode =
    "venue is in PERCENT discount mode but has no RK7 percent discount type configured — the "
    "guest's discount CANNOT be applied";
constexpr std::string_view kNoTopUp =
    "RK7 refuses a second discount line of this type, so the guest's discount is stuck below "
    "what was booked — give the venue a discount type that permits repeated application, and "
    "if effective is below onOrder the order also carries a dead discount line that only the "
    "till can remove";
constexpr std::string_view kNoRights =
    "RK7 refuses the configured discount type: the station has no rights for it — NO guest at "
    "this venue will be discounted until the type or its rights are fixed";
constexpr std::string_view kUnlicensed =
    "RK7 refuses SaveOrder: the venue is missing the paid 'XML: Save Order' licence — NO "
    "discount will be applied at this venue until it is installed";

// The order's line of discount type `code`: any at all, or only a live one.
bool HasLine(const rk7::Order& order, std::string_view code, bool live_only) {
  return std::ranges::any_of(order.Discounts, [&](const rk7::Discount& d) {
    return d.Code == code && !(live_only && d.Deleted);
  });
}

}  // namespace

DiscountApplier::DiscountApplier(Deps deps) : deps_(std::move(deps)) {}

void DiscountApplier::EnsureAll(std::stop_token st, const std::vector<OpenOrder>& open,
                                const std::map<std::string, state::Tracked>& tracked, SysTime now) {
  static const state::Tracked kUntracked;
  std::set<std::string> present;
  for (const OpenOrder& oo : open) present.insert(oo.Summary.Key());
  for (const OpenOrder& oo : open) {
    if (!oo.Detail) continue;
    auto it = tracked.find(oo.Summary.Key());
    ensure(st, *oo.Detail, now, it != tracked.end() ? it->second : kUntracked);
  }
  forgetSettled(present);
}

void DiscountApplier::PlacePercent(std::stop_token st, std::string_view guid,
                                   std::string_view posReserveRef,
                                   std::string_view reservationCode) {
  if (deps_.Cfg.DiscountMode() != config::kDiscountModePercent) return;
  std::optional<discount::Terms> terms = deps_.Terms.TermsFor(posReserveRef, reservationCode);
  if (!terms) {
    deps_.Log.Debug(
        "no mirrored discount terms for the new order, the poll will place the percentage",
        {{"guid", guid}, {"posReserveRef", posReserveRef}, {"reservationCode", reservationCode}});
    return;
  }
  auto order = rk7::GetOrderByGuid(st, deps_.RK7, guid);
  if (!order) {
    deps_.Log.Warn(
        "reading the new order back failed, the poll will place the percentage",
        {{"guid", guid}, {"reservationCode", reservationCode}, {"error", order.error()}});
    return;
  }
  if (order->Guid.empty()) order->Guid = std::string(guid);
  ensurePercent(st, *order, *terms);
}

void DiscountApplier::ensure(std::stop_token st, const rk7::Order& order, SysTime now,
                             const state::Tracked& record) {
  if (order.Closed || order.Deleted) return;
  std::string ref = order.PosReserveRef();
  if (ref.empty()) ref = record.PosReserveRef;
  std::string code = order.ReservationCode();
  if (code.empty()) code = record.ReservationCode;
  if (ref.empty() && code.empty()) return;

  const std::string key = order.Key();
  std::optional<discount::Terms> found = deps_.Terms.TermsFor(ref, code);
  if (!found) {
    deps_.Log.Debug("no mirrored discount terms for order",
                    {{"key", key}, {"posReserveRef", ref}, {"reservationCode", code}});
    return;
  }
  const discount::Terms& terms = *found;
  if (deps_.Cfg.DiscountMode() == config::kDiscountModePercent) {
    ensurePercent(st, order, terms);
    return;
  }

  {
    MutexLock lock(mu_);
    once_.Retry.erase(key);
  }
  const Situation s{.Gross = order.GrossSum(),
                    .Effective = order.EffectiveDiscount(),
                    .Written = order.DiscountTotal()};
  discount::Decision decision = discount::Decide(s.Gross, now, terms);
  if (!decision.Apply) {
    // Outside the window or otherwise refused, an order that already shows a discount is
    // left as staff made it, without a word.
    if (s.Effective > 0) return;
    logRefusal(key, decision, terms);
    return;
  }
  const Kopecks booked = decision.Amount;
  const Kopecks top_up = booked - s.Effective;
  if (top_up <= 0) {
    logOncePerOrder(key, "discount already satisfied on order", s.Effective, booked, terms);
    return;
  }
  if (alreadyRefused(key, s)) return;
  const std::string discount_code = deps_.Cfg.DiscountCode();
  // A line of the type that staff deleted is their decision about this guest's bill.
  if (!discount_code.empty() && std::ranges::any_of(order.Discounts, [&](const rk7::Discount& d) {
        return d.Deleted && d.Code == discount_code;
      })) {
    if (firstStaffDeleted(key)) {
      deps_.Log.Info("staff deleted the reservation discount from the order, not topping it up",
                     {{"key", key},
                      {"reservationCode", terms.ReservationCode},
                      {"discountCode", discount_code}});
    }
    return;
  }
  Kopecks asked = 0;
  const Taken taken = lastTopUp(key, s, &asked);
  if (taken == Taken::kShortBefore) return;
  if (taken == Taken::kShortNow) {
    deps_.Log.Warn(
        "RK7 took less of the discount than asked (part of the order is not discountable), "
        "not topping the order up again until its sum changes",
        {{"key", key},
         {"reservationCode", terms.ReservationCode},
         {"asked", Rubles(asked)},
         {"effective", Rubles(s.Effective)},
         {"booked", Rubles(booked)},
         {"grossSum", Rubles(s.Gross)}});
    return;
  }
  if (discount_code.empty()) {
    // Nothing is remembered: the warning (Debug after the first) repeats at every look.
    warnOnce(&Memory::NoCode, kNoCode,
             {{"reservationCode", terms.ReservationCode}, {"discountPercent", terms.Percent}});
    return;
  }

  Status saved = rk7::ApplyOrderDiscount(st, deps_.RK7, order.Guid,
                                         deps_.Cfg.Defaults().StationCode, discount_code, top_up);
  if (saved) {
    {
      MutexLock lock(mu_);
      once_.Placed[key] = Placed{.Gross = s.Gross, .Effective = s.Effective, .Asked = top_up};
    }
    deps_.Log.Info("discount applied to order", {{"key", key},
                                                 {"reservationCode", terms.ReservationCode},
                                                 {"discountPercent", terms.Percent},
                                                 {"grossSum", Rubles(s.Gross)},
                                                 {"effectiveBefore", Rubles(s.Effective)},
                                                 {"applied", Rubles(top_up)},
                                                 {"total", Rubles(booked)}});
    return;
  }
  const Error& err = saved.error();
  if (rk7::IsDiscountAlreadyOnOrder(err)) {
    refuse(key, s);
    warnOnce(&Memory::NoTopUp, kNoTopUp,
             {{"key", key},
              {"reservationCode", terms.ReservationCode},
              {"effective", Rubles(s.Effective)},
              {"onOrder", Rubles(s.Written)},
              {"booked", Rubles(booked)},
              {"grossSum", Rubles(s.Gross)},
              {"error", err}});
  } else if (rk7::IsDiscountNotPermitted(err)) {
    refuse(key, s);
    warnOnce(&Memory::NoRights, kNoRights,
             {{"key", key},
              {"reservationCode", terms.ReservationCode},
              {"discountCode", discount_code},
              {"error", err}});
  } else if (rk7::IsSaveOrderUnlicensed(err)) {
    refuse(key, s);
    warnOnce(&Memory::Unlicensed, kUnlicensed,
             {{"key", key}, {"reservationCode", terms.ReservationCode}, {"error", err}});
  } else {
    {
      MutexLock lock(mu_);
      once_.Retry.insert(key);
    }
    deps_.Log.Warn("applying discount failed, will retry next poll",
                   {{"key", key},
                    {"reservationCode", terms.ReservationCode},
                    {"amount", Rubles(top_up)},
                    {"error", err}});
  }
}

void DiscountApplier::ensurePercent(std::stop_token st, const rk7::Order& order,
                                    const discount::Terms& terms) {
  const std::string key = order.Key();
  if (!claimPercent(key)) return;  // another attempt is running, or the order is settled
  releasePercent(key, settlePercent(st, order, terms));
}

bool DiscountApplier::claimPercent(const std::string& key) {
  MutexLock lock(mu_);
  return once_.Percent.try_emplace(key, PercentState::kClaimed).second;
}

void DiscountApplier::releasePercent(const std::string& key, bool settled) {
  MutexLock lock(mu_);
  if (settled) {
    once_.Percent[key] = PercentState::kSettled;
  } else {
    once_.Percent.erase(key);
  }
}

bool DiscountApplier::settlePercent(std::stop_token st, const rk7::Order& order,
                                    const discount::Terms& terms) {
  // A line of the percent type, even one staff deleted, means the order has had its chance.
  const std::string percent_code = deps_.Cfg.PercentDiscountCode();
  if (!percent_code.empty() && HasLine(order, percent_code, /*live_only=*/false)) return true;
  const std::string amount_code = deps_.Cfg.DiscountCode();
  if (!amount_code.empty() && HasLine(order, amount_code, /*live_only=*/true)) {
    deps_.Log.Info("order carries the amount-mode discount line, not adding the percentage on top",
                   {{"key", order.Key()},
                    {"reservationCode", terms.ReservationCode},
                    {"discountCode", amount_code}});
    return true;
  }
  discount::Decision decision = discount::DecidePercent(terms);
  if (decision.Apply) return placePercent(st, order, terms) != PercentOutcome::kFailed;
  logRefusal(order.Key(), decision, terms);
  return false;
}

DiscountApplier::PercentOutcome DiscountApplier::placePercent(std::stop_token st,
                                                              const rk7::Order& order,
                                                              const discount::Terms& terms) {
  const std::string code = deps_.Cfg.PercentDiscountCode();
  if (code.empty()) {
    warnOnce(&Memory::NoPercentCode, kNoPercentCode,
             {{"guid", order.Guid},
              {"reservationCode", terms.ReservationCode},
              {"discountPercent", terms.Percent}});
    return PercentOutcome::kFailed;
  }
  const int64_t percent = std::clamp<int64_t>(terms.Percent, 0, kMaxDiscountPercent);
  if (percent != terms.Percent) {
    const std::string key = order.Key();
    bool first = false;
    {
      MutexLock lock(mu_);
      first = once_.ClampWarned.insert(key).second;
    }
    if (first) {
      deps_.Log.Warn("discount percent above 100, placing 100 percent",
                     {{"key", key},
                      {"reservationCode", terms.ReservationCode},
                      {"discountPercent", terms.Percent}});
    }
  }

  Status saved = rk7::ApplyPercentDiscount(st, deps_.RK7, order.Guid,
                                           deps_.Cfg.Defaults().StationCode, code, percent);
  if (saved) {
    deps_.Log.Info("percent discount placed on order", {{"guid", order.Guid},
                                                        {"reservationCode", terms.ReservationCode},
                                                        {"discountPercent", terms.Percent},
                                                        {"discountCode", code}});
    return PercentOutcome::kPlaced;
  }
  const Error& err = saved.error();
  if (rk7::IsDiscountAlreadyOnOrder(err)) {
    deps_.Log.Debug(
        "percent discount already on order",
        {{"guid", order.Guid}, {"reservationCode", terms.ReservationCode}, {"discountCode", code}});
    return PercentOutcome::kPlaced;
  }
  if (rk7::IsDiscountNotPermitted(err)) {
    warnOnce(&Memory::NoRights, kNoRights,
             {{"guid", order.Guid},
              {"reservationCode", terms.ReservationCode},
              {"discountCode", code},
              {"error", err}});
    return PercentOutcome::kRefused;
  }
  if (rk7::IsSaveOrderUnlicensed(err)) {
    warnOnce(&Memory::Unlicensed, kUnlicensed,
             {{"guid", order.Guid}, {"reservationCode", terms.ReservationCode}, {"error", err}});
    return PercentOutcome::kRefused;
  }
  deps_.Log.Warn("placing the percent discount failed", {{"guid", order.Guid},
                                                         {"reservationCode", terms.ReservationCode},
                                                         {"discountCode", code},
                                                         {"error", err}});
  return PercentOutcome::kFailed;
}

void DiscountApplier::warnOnce(bool Memory::*flag, std::string_view message, log::Group attrs) {
  bool given = false;
  {
    MutexLock lock(mu_);
    given = std::exchange(once_.*flag, true);
  }
  deps_.Log.LogAttrs(given ? log::kDebug : log::kError, message, std::move(attrs));
}

void DiscountApplier::logRefusal(const std::string& key, const discount::Decision& decision,
                                 const discount::Terms& terms) {
  if (decision.Ordinary && !firstOrdinaryRefusal(key)) return;
  deps_.Log.Debug(
      "discount not applicable",
      {{"key", key}, {"reservationCode", terms.ReservationCode}, {"reason", decision.Reason}});
}

bool DiscountApplier::firstOrdinaryRefusal(const std::string& key) {
  MutexLock lock(mu_);
  return once_.RefusalLogged.insert(key).second;
}

void DiscountApplier::logOncePerOrder(const std::string& key, std::string_view message,
                                      Kopecks effective, Kopecks booked,
                                      const discount::Terms& terms) {
  MutexLock lock(mu_);
  auto it = once_.LastLogged.find(key);
  if (it != once_.LastLogged.end() && it->second == effective) return;
  once_.LastLogged[key] = effective;
  if (booked < effective) {
    deps_.Log.Info("order carries a LARGER discount than booked, leaving it alone",
                   {{"key", key},
                    {"reservationCode", terms.ReservationCode},
                    {"onOrder", Rubles(effective)},
                    {"booked", Rubles(booked)}});
  } else {
    deps_.Log.Debug(
        message,
        {{"key", key}, {"reservationCode", terms.ReservationCode}, {"amount", Rubles(effective)}});
  }
}

bool DiscountApplier::alreadyRefused(const std::string& key, const Situation& s) {
  MutexLock lock(mu_);
  auto it = once_.Refused.find(key);
  return it != once_.Refused.end() && it->second == s;
}

void DiscountApplier::refuse(const std::string& key, const Situation& s) {
  MutexLock lock(mu_);
  once_.Refused[key] = s;
}

bool DiscountApplier::WantsLook(const std::string& key) {
  MutexLock lock(mu_);
  return once_.Retry.contains(key);
}

DiscountApplier::Taken DiscountApplier::lastTopUp(const std::string& key, const Situation& s,
                                                  Kopecks* asked) {
  MutexLock lock(mu_);
  if (auto it = once_.ShortTaken.find(key); it != once_.ShortTaken.end()) {
    if (it->second == s.Gross) return Taken::kShortBefore;
    once_.ShortTaken.erase(it);
  }
  auto it = once_.Placed.find(key);
  if (it == once_.Placed.end()) return Taken::kFully;
  const Placed p = it->second;
  once_.Placed.erase(it);
  if (p.Gross != s.Gross || s.Effective >= p.Effective + p.Asked) return Taken::kFully;
  // Same gross, less taken than asked: asking again would only add another line the till
  // cannot absorb.
  once_.ShortTaken[key] = s.Gross;
  *asked = p.Asked;
  return Taken::kShortNow;
}

bool DiscountApplier::firstStaffDeleted(const std::string& key) {
  MutexLock lock(mu_);
  return once_.StaffDeleted.insert(key).second;
}

void DiscountApplier::forgetSettled(const std::set<std::string>& present) {
  MutexLock lock(mu_);
  auto gone = [&](const auto& entry) { return !present.contains(entry.first); };
  std::erase_if(once_.Refused, gone);
  std::erase_if(once_.LastLogged, gone);
  std::erase_if(once_.Placed, gone);
  std::erase_if(once_.ShortTaken, gone);
  std::erase_if(once_.Retry, [&](const std::string& key) { return !present.contains(key); });
  std::erase_if(once_.StaffDeleted, [&](const std::string& key) { return !present.contains(key); });
  std::erase_if(once_.RefusalLogged,
                [&](const std::string& key) { return !present.contains(key); });
  std::erase_if(once_.Percent, [&](const auto& entry) {
    return entry.second == PercentState::kSettled && !present.contains(entry.first);
  });
  std::erase_if(once_.ClampWarned, [&](const std::string& key) { return !present.contains(key); });
}

}  // namespace tavrix::poll
