/*
 * Keeps a map from discount code to kind and applies it to orders: Refresh replaces the map from
 * RK7 when it is due, and Classify reads it without contacting RK7.
 */
#include "poll/discount_kinds.h"

#include <utility>

#include "rk7/refdata.h"

namespace tavrix::poll {
namespace {

std::string_view KindName(rk7::DiscountKind k) {
  switch (k) {
    case rk7::DiscountKind::kMarkup:
      return "markup";
    case rk7::DiscountKind::kPayAsDiscount:
      return "payment as discount";
    case rk7::DiscountKind::kDiscount:
      break;
  }
  return "discount";
}

}  // namespace

DiscountKinds::DiscountKinds(Deps deps)
    : rk7_(deps.RK7),
      log_(std::move(deps.Log)),
      clock_(deps.Clock),
      refresh_(deps.Refresh > Duration::zero() ? deps.Refresh : kDefaultRefresh) {}

void DiscountKinds::Refresh(std::stop_token st) {
  const auto now = clock_.Monotonic();
  if (read_at_ && now - *read_at_ < refresh_) return;
  // Set before the read, so a failed attempt also starts the waiting time.
  read_at_ = now;
  auto types = rk7::GetDiscounts(std::move(st), rk7_);
  if (!types) {
    log_.Warn("rk7 discount types read failed", {{"error", types.error()}});
    return;
  }
  // Built apart from kinds_ and moved in whole, so codes that left the reference disappear.
  std::map<std::string, rk7::DiscountKind> kinds;
  for (const rk7::DiscountType& t : *types) kinds[t.Code] = t.Kind;
  kinds_ = std::move(kinds);
}

void DiscountKinds::Classify(rk7::Order& order) {
  for (const std::string& code : rk7::ClassifyDiscounts(order, kinds_)) {
    // insert reports false for a code logged earlier, which limits the message to one per code.
    if (!unknown_logged_.insert(code).second) continue;
    rk7::DiscountKind kind = rk7::DiscountKind::kDiscount;
    // When several lines share the code, the kind of the last one is logged.
    for (const rk7::Discount& d : order.Discounts) {
      if (d.Code == code) kind = d.Kind;
    }
    log_.Info("discount line of a type missing from the rk7 discount types, read by its sign",
              {{"code", code}, {"key", order.Key()}, {"kind", KindName(kind)}});
  }
}

}  // namespace tavrix::poll
