#include "poll/applier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/clock_testing.h"
#include "base/log.h"
#include "base/log_testing.h"
#include "base/wait_testing.h"
#include "config/bootstrap.h"
#include "config/remote.h"
#include "config/runtime.h"
#include "discount/terms.h"
#include "poll/discount_kinds.h"
#include "rk7/commands.h"
#include "rk7/errors.h"
#include "sim/rk7/doer_testing.h"
#include "sim/rk7/restaurant.h"

namespace tavrix::poll {
namespace {

using sim::rk7::SimDoer;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The mirror: terms by reservation code; a reference match wins, as in the store.
class FakeTerms : public TermsSource {
 public:
  void Put(discount::Terms t) {
    std::lock_guard lock(mu_);
    by_code_[t.ReservationCode] = std::move(t);
  }
  std::optional<discount::Terms> TermsFor(std::string_view ref, std::string_view code) override {
    std::lock_guard lock(mu_);
    ++calls_;
    for (const auto& [c, t] : by_code_) {
      if (!ref.empty() && t.PosReserveRef == ref) return t;
    }
    auto it = by_code_.find(std::string(code));
    if (it == by_code_.end()) return std::nullopt;
    return it->second;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, discount::Terms> by_code_;
  int calls_ = 0;
};

discount::Terms TermsOf(std::string ref, std::string code, int64_t percent) {
  discount::Terms t;
  t.PosReserveRef = std::move(ref);
  t.ReservationCode = std::move(code);
  t.Status = "CONFIRMED";
  t.Eligible = true;
  t.Percent = percent;
  return t;
}

::tavrix::Error Refused(std::string code) {
  return rk7::MakeError(rk7::ErrKind::kCommand, "refused with " + code, std::move(code));
}
const ::tavrix::Error kDown = rk7::MakeError(rk7::ErrKind::kUnreachable, "connection refused");

constexpr std::string_view kApplied = "discount applied to order";
constexpr std::string_view kSatisfied = "discount already satisfied on order";
constexpr std::string_view kLarger =
    "order carries a LARGER discount than booked, leaving it alone";
constexpr std::string_view kNotApplicable = "discount not applicable";
constexpr std::string_view kNoCode =
    "venue has no RK7 discount type configured — the guest's discount CANNOT be applied";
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
constexpr std::string_view kRetry = "applying discount failed, will retry next poll";
constexpr std::string_view kPlaced = "percent discount placed on order";
constexpr std::string_view kNoPercentCode =
    "venue is in PERCENT discount mode but has no RK7 percent discount type configured — the "
    "guest's discount CANNOT be applied";
constexpr std::string_view kClamped = "discount percent above 100, placing 100 percent";

class ApplierTest : public ::testing::Test {
 protected:
  ApplierTest() {
    rk7_.With([](sim::rk7::Restaurant& r) {
      r.menu.push_back({"900", "Ужин", 10000});
      r.menu.push_back({"901", "Десерт", 5000});
      r.menu.push_back({"902", "Вино (без скидки)", 95000, false});
      r.menu.push_back({"903", "Суп", 45000});
      return true;
    });
    Configure(config::kDiscountModeAmount, "10", "11");
    Restart();
  }

  void Configure(std::string_view mode, std::string code, std::string percent_code,
                 std::string station = "") {
    config::Remote r;
    r.DiscountMode = std::string(mode);
    r.DiscountCode = std::move(code);
    r.PercentDiscountCode = std::move(percent_code);
    r.StationCode = std::move(station);
    cfg_.SetRemote(r);
  }
  // A fresh applier: its memory starts empty, as after a process start.
  void Restart() {
    applier_ = std::make_unique<DiscountApplier>(DiscountApplier::Deps{
        .RK7 = rk7_, .Terms = terms_, .Cfg = cfg_, .Log = log::Logger(logs_)});
  }

  // Opens an order on table 3 with the dishes given (menu codes), stamped when ref or code is
  // not empty; its guid.
  std::string Open(std::string ref, std::string code, std::vector<std::string> dishes = {"900"}) {
    return rk7_.With([&](sim::rk7::Restaurant& r) {
      std::string guid = r.OpenOrder("3", 2);
      if (!ref.empty()) r.SetExtProp(guid, "posReserveRef", ref);
      if (!code.empty()) r.SetExtProp(guid, "reservationCode", code);
      for (const std::string& d : dishes) r.AddDish(guid, d);
      return guid;
    });
  }
  void AddDish(const std::string& guid, std::string code) {
    ASSERT_TRUE(rk7_.With([&](sim::rk7::Restaurant& r) { return r.AddDish(guid, code); }));
  }
  // A discount line added at the till (which needs no licence for the XML interface).
  void StaffDiscount(const std::string& guid, std::string code, Kopecks amount) {
    bool unlicensed = rk7_.With([](sim::rk7::Restaurant& r) {
      return std::exchange(r.shape.save_order_unlicensed, false);
    });
    Status saved = rk7::ApplyOrderDiscount(stop_.get_token(), rk7_, guid, "1", code, amount);
    rk7_.With([&](sim::rk7::Restaurant& r) { return r.shape.save_order_unlicensed = unlicensed; });
    ASSERT_TRUE(saved) << saved.error().text();
  }
  std::vector<sim::rk7::SimDiscountLine> Lines(const std::string& guid) {
    return rk7_.With([&](sim::rk7::Restaurant& r) { return r.FindOrder(guid)->discounts; });
  }
  rk7::Order Read(const std::string& guid) {
    auto order = rk7::GetOrderByGuid(stop_.get_token(), rk7_, guid);
    EXPECT_TRUE(order) << order.error().text();
    return order ? *order : rk7::Order{};
  }

  // The poller's look: every open order read in full, handed over; the requests the applier
  // made.
  std::vector<std::string> Look(const std::map<std::string, state::Tracked>& tracked = {}) {
    std::vector<OpenOrder> open;
    auto rows = rk7::GetOrderList(stop_.get_token(), rk7_, /*onlyOpened=*/true);
    EXPECT_TRUE(rows) << rows.error().text();
    kinds_.Refresh(stop_.get_token());
    for (rk7::OrderSummary& row : rows.value_or(std::vector<rk7::OrderSummary>{})) {
      std::string guid = row.Guid;
      rk7::Order order = Read(guid);
      kinds_.Classify(order);  // as the poller does with every order it reads
      open.push_back({std::move(row), std::move(order)});
    }
    rk7_.TakeRequests();
    applier_->EnsureAll(stop_.get_token(), open, tracked, now_);
    return rk7_.TakeRequests();
  }

  std::vector<log::Record> Records(std::string_view msg) { return logs_->WithMessage(msg); }
  size_t Logged(std::string_view msg) { return Records(msg).size(); }
  std::vector<int> Levels(std::string_view msg) {
    std::vector<int> levels;
    for (const log::Record& r : Records(msg)) levels.push_back(r.level);
    return levels;
  }
  std::string Attr(std::string_view msg, std::string_view key, size_t i = 0) {
    auto records = Records(msg);
    if (i >= records.size()) return "<no record>";
    const log::Value* v = log::FindAttr(records[i], key);
    return v == nullptr ? "<no attr>" : v->Text();
  }

  std::stop_source stop_;
  SysTime now_{seconds(1'780'000'000)};
  SimDoer rk7_;
  FakeTerms terms_;
  config::Runtime cfg_{config::Bootstrap{}, config::Remote{}};
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  std::unique_ptr<DiscountApplier> applier_;
  ManualClock clock_;
  DiscountKinds kinds_{{.RK7 = rk7_, .Log = log::Logger(logs_), .Clock = clock_}};
};

// ---- amount mode ----

TEST_F(ApplierTest, AmountModeTopsTheOrderUpToTheBookedAmountAsItGrows) {
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  const std::string guid = Open("R-1", "RC-1");  // gross 100.00

  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
  ASSERT_EQ(Lines(guid).size(), 1u);
  EXPECT_EQ(Lines(guid)[0].code, "10");
  EXPECT_EQ(Lines(guid)[0].amount, 1000);
  EXPECT_EQ(Attr(kApplied, "key"), Read(guid).Key());
  EXPECT_EQ(Attr(kApplied, "reservationCode"), "RC-1");
  EXPECT_EQ(Attr(kApplied, "discountPercent"), "10");
  EXPECT_EQ(Attr(kApplied, "grossSum"), "100.00");
  EXPECT_EQ(Attr(kApplied, "effectiveBefore"), "0.00");
  EXPECT_EQ(Attr(kApplied, "applied"), "10.00");
  EXPECT_EQ(Attr(kApplied, "total"), "10.00");

  // The line took effect: satisfied, said once at Debug, then silence.
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Levels(kSatisfied), ElementsAre(log::kDebug));
  EXPECT_EQ(Attr(kSatisfied, "amount"), "10.00");

  // A 50.00 dessert: booked 15.00, 10.00 already on it, a second line of 5.00.
  AddDish(guid, "901");
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
  ASSERT_EQ(Lines(guid).size(), 2u);
  EXPECT_EQ(Lines(guid)[1].amount, 500);
  EXPECT_EQ(Attr(kApplied, "grossSum", 1), "150.00");
  EXPECT_EQ(Attr(kApplied, "effectiveBefore", 1), "10.00");
  EXPECT_EQ(Attr(kApplied, "applied", 1), "5.00");
  EXPECT_EQ(Attr(kApplied, "total", 1), "15.00");
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(Logged(kApplied), 2u);
}

TEST_F(ApplierTest, LargerDiscountFromTheTillIsLeftAloneAndSaidOnce) {
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  const std::string guid = Open("R-1", "RC-1");
  StaffDiscount(guid, "13", 3000);
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Levels(kLarger), ElementsAre(log::kInfo));
  EXPECT_EQ(Attr(kLarger, "onOrder"), "30.00");
  EXPECT_EQ(Attr(kLarger, "booked"), "10.00");
  EXPECT_EQ(Lines(guid).size(), 1u);
}

// Each refusal RK7 gives for a discount line, as the till produces it.
TEST_F(ApplierTest, ClassifiedRefusalsAreRememberedPerSituationAndWarnedOncePerProcess) {
  struct Case {
    std::string Name;
    std::string Message;
    std::function<void()> Arrange;
    std::vector<std::string> Attrs;  // besides key and reservationCode
  };
  const std::vector<Case> cases = {
      {"second line of a type that is not repeatable",
       std::string(kNoTopUp),
       [this] { Configure(config::kDiscountModeAmount, "13", "11"); },
       {"effective", "onOrder", "booked", "grossSum", "error"}},
      {"station without rights for the type",
       std::string(kNoRights),
       [this] { Configure(config::kDiscountModeAmount, "14", "11", "2"); },
       {"discountCode", "error"}},
      {"SaveOrder not licensed",
       std::string(kUnlicensed),
       [this] {
         rk7_.With([](sim::rk7::Restaurant& r) { return r.shape.save_order_unlicensed = true; });
       },
       {"error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Restart();
    logs_->Clear();
    Configure(config::kDiscountModeAmount, "10", "11");
    rk7_.With([](sim::rk7::Restaurant& r) { return r.shape.save_order_unlicensed = false; });
    terms_.Put(TermsOf("R-1", "RC-1", 10));
    terms_.Put(TermsOf("R-2", "RC-2", 10));
    // 5.00 of type 13 taken off at the till: 5.00 more are due.
    const std::string first = Open("R-1", "RC-1");
    StaffDiscount(first, "13", 500);
    c.Arrange();

    EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
    EXPECT_THAT(Levels(c.Message), ElementsAre(log::kError));
    EXPECT_EQ(Attr(c.Message, "key"), Read(first).Key());
    EXPECT_EQ(Attr(c.Message, "reservationCode"), "RC-1");
    for (const std::string& a : c.Attrs) EXPECT_NE(Attr(c.Message, a), "<no attr>") << a;
    // The same situation is not sent again.
    EXPECT_THAT(Look(), IsEmpty());

    // Another order meets the same refusal: sent, and said at Debug.
    const std::string second = Open("R-2", "RC-2");
    StaffDiscount(second, "13", 500);
    EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
    EXPECT_THAT(Levels(c.Message), ElementsAre(log::kError, log::kDebug));

    // The first order changed: tried once more.
    AddDish(first, "901");
    EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
    EXPECT_THAT(Look(), IsEmpty());
    EXPECT_EQ(Lines(first).size(), 1u) << "only the till's line";

    rk7_.With([&](sim::rk7::Restaurant& r) { return r.CloseOrder(first) && r.CloseOrder(second); });
  }
}

TEST_F(ApplierTest, OtherFailuresAreRetriedAtEveryLookAndDoNotStopTheNextOrder) {
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  terms_.Put(TermsOf("R-2", "RC-2", 20));
  const std::string first = Open("R-1", "RC-1");
  const std::string second = Open("R-2", "RC-2");
  rk7_.FailNext("SaveOrder", kDown);
  EXPECT_THAT(Look(), ElementsAre("SaveOrder", "SaveOrder"));
  EXPECT_THAT(Levels(kRetry), ElementsAre(log::kWarn));
  EXPECT_EQ(Attr(kRetry, "key"), Read(first).Key());
  EXPECT_EQ(Attr(kRetry, "amount"), "10.00");
  EXPECT_THAT(Lines(first), IsEmpty());
  ASSERT_EQ(Lines(second).size(), 1u);
  EXPECT_EQ(Lines(second)[0].amount, 2000);

  // The poller is asked to read the unchanged first order again, and it is sent again.
  EXPECT_TRUE(applier_->WantsLook(Read(first).Key()));
  EXPECT_FALSE(applier_->WantsLook(Read(second).Key()));
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
  EXPECT_EQ(Lines(first).size(), 1u);
  EXPECT_FALSE(applier_->WantsLook(Read(first).Key()));
}

// A 450.00 dish booked at 10 %, with a 10 % service charge or bonus points paid as a discount:
// the booked 45.00 is placed once, whichever came first, and the guest pays 450.00 less the
// booked discount plus the charge.
TEST_F(ApplierTest, MarkupsAndBonusPaymentsNeitherCountAsNorHideTheBookedDiscount) {
  struct Case {
    std::string Name;
    std::string Code;  // the line added at the till
    Kopecks Amount;
    bool Before;   // added before the agent's first look
    Kopecks Pays;  // the order sum at the end
  };
  const Case cases[] = {
      {"service charge first", "12", 1000, true, 45000},
      {"service charge after the booked line", "12", 1000, false, 45000},
      {"bonus points first", "15", 10000, true, 45000 - 4500 - 10000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string ref = "R-" + std::to_string(++n);
    terms_.Put(TermsOf(ref, "RC-" + ref, 10));
    const std::string guid = Open(ref, "RC-" + ref, {"903"});
    if (c.Before) StaffDiscount(guid, c.Code, c.Amount);
    Look();
    if (!c.Before) {
      StaffDiscount(guid, c.Code, c.Amount);
      for (int i = 0; i < 3; ++i) EXPECT_THAT(Look(), IsEmpty());
    }
    EXPECT_THAT(Look(), IsEmpty());
    std::vector<Kopecks> placed;
    for (const auto& l : Lines(guid)) {
      if (l.code == "10") placed.push_back(l.amount);
    }
    EXPECT_THAT(placed, ElementsAre(4500));
    EXPECT_EQ(Read(guid).OrderSum, c.Pays);
    rk7_.With([&](sim::rk7::Restaurant& r) { return r.CloseOrder(guid); });
  }
}

// A top-up the till cannot absorb (part of the order is not discountable) is asked once per
// gross of the order, not at every look.
TEST_F(ApplierTest, ATopUpTheTillTakesOnlyInPartIsNotRepeatedUntilTheOrderChanges) {
  constexpr std::string_view kShort =
      "RK7 took less of the discount than asked (part of the order is not discountable), not "
      "topping the order up again until its sum changes";
  terms_.Put(TermsOf("R-1", "RC-1", 20));
  // 1050.00 of which 100.00 may be discounted; 20 % booked is 210.00.
  const std::string guid = Open("R-1", "RC-1", {"900", "902"});
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
  std::vector<std::string> later;
  for (int i = 0; i < 20; ++i) {
    for (const std::string& r : Look()) later.push_back(r);
  }
  EXPECT_THAT(later, IsEmpty());
  EXPECT_EQ(Lines(guid).size(), 1u);
  EXPECT_THAT(Levels(kShort), ElementsAre(log::kWarn));
  EXPECT_EQ(Attr(kShort, "asked"), "210.00");
  EXPECT_EQ(Attr(kShort, "effective"), "100.00");

  // A dessert changes the gross: one more try, and the till again takes what it can.
  AddDish(guid, "901");
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
  for (int i = 0; i < 5; ++i) EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(Lines(guid).size(), 2u);
  EXPECT_EQ(Logged(kShort), 2u);
  EXPECT_EQ(Read(guid).OrderSum, 95000);
}

TEST_F(ApplierTest, ADiscountLineStaffDeletedIsNotToppedUpAgain) {
  constexpr std::string_view kDeleted =
      "staff deleted the reservation discount from the order, not topping it up";
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  const std::string guid = Open("R-1", "RC-1");
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
  ASSERT_TRUE(rk7_.With([&](sim::rk7::Restaurant& r) { return r.DeleteDiscount(guid, 0); }));
  for (int i = 0; i < 3; ++i) EXPECT_THAT(Look(), IsEmpty());
  AddDish(guid, "901");
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(Read(guid).OrderSum, 15000);
  EXPECT_THAT(Levels(kDeleted), ElementsAre(log::kInfo));
  EXPECT_EQ(Attr(kDeleted, "key"), Read(guid).Key());
}

TEST_F(ApplierTest, MissingAmountTypeNeverReachesRK7AndIsAnErrorOnlyOnce) {
  Configure(config::kDiscountModeAmount, "", "11");
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  Open("R-1", "RC-1");
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Levels(kNoCode), ElementsAre(log::kError, log::kDebug));
  EXPECT_EQ(Attr(kNoCode, "reservationCode"), "RC-1");
  EXPECT_EQ(Attr(kNoCode, "discountPercent"), "10");

  // Configured meanwhile: the next look applies it.
  Configure(config::kDiscountModeAmount, "10", "11");
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
}

TEST_F(ApplierTest, RefusedTermsAreLoggedByKindAndNotAtAllOnADiscountedOrder) {
  struct Case {
    std::string Name;
    std::function<void(discount::Terms&)> Terms;
    Kopecks AtTill;  // discount already on the order
    std::string Reason;
    size_t Logged;  // "discount not applicable" lines over three looks
  };
  const std::vector<Case> cases = {
      {"no discount: once per order", [](discount::Terms& t) { t.Percent = 0; }, 0,
       std::string(discount::kReasonNoDiscount), 1},
      {"after the window: every look", [this](discount::Terms& t) { t.ValidTo = now_ - hours(1); },
       0, std::string(discount::kReasonAfterWindow), 3},
      {"after the window on a discounted order: silent",
       [this](discount::Terms& t) { t.ValidTo = now_ - hours(1); }, 500, "", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    logs_->Clear();
    const std::string ref = "R-" + std::to_string(++n);
    discount::Terms t = TermsOf(ref, "RC-" + ref, 10);
    c.Terms(t);
    terms_.Put(t);
    const std::string guid = Open(ref, "RC-" + ref);
    if (c.AtTill > 0) StaffDiscount(guid, "13", c.AtTill);
    for (int i = 0; i < 3; ++i) EXPECT_THAT(Look(), IsEmpty());
    EXPECT_EQ(Logged(kNotApplicable), c.Logged);
    if (c.Logged > 0) {
      EXPECT_EQ(Attr(kNotApplicable, "reason"), c.Reason);
    } else {
      EXPECT_THAT(logs_->Records(), IsEmpty());
    }
    rk7_.With([&](sim::rk7::Restaurant& r) { return r.CloseOrder(guid); });
  }
}

TEST_F(ApplierTest, StampFromTheTrackedRecordFindsTheTermsAndUnstampedOrdersAreNotLookedAt) {
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  // Only the seeded order, which carries no stamp: not even the mirror is asked.
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(terms_.Calls(), 0);
  EXPECT_THAT(logs_->Records(), IsEmpty());

  const std::string guid = Open("", "");
  const std::string key = Read(guid).Key();
  state::Tracked rec;
  rec.Key = key;
  rec.PosReserveRef = "R-1";
  EXPECT_THAT(Look({{key, rec}}), ElementsAre("SaveOrder"));
  EXPECT_EQ(Attr(kApplied, "reservationCode"), "RC-1");

  // Stamped for a reservation the mirror does not know yet.
  Open("R-404", "RC-404");
  EXPECT_THAT(Look({{key, rec}}), IsEmpty());
  EXPECT_THAT(Levels("no mirrored discount terms for order"), ElementsAre(log::kDebug));
  EXPECT_EQ(Attr("no mirrored discount terms for order", "posReserveRef"), "R-404");
}

TEST_F(ApplierTest, ClosedOrDeletedOrdersAreLeftAlone) {
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  const std::string guid = Open("R-1", "RC-1");
  for (bool closed : {true, false}) {
    rk7::Order order = Read(guid);
    order.Closed = closed;
    order.Deleted = !closed;
    rk7_.TakeRequests();
    applier_->ensure(stop_.get_token(), order, now_, state::Tracked{});
    EXPECT_THAT(rk7_.TakeRequests(), IsEmpty());
  }
  EXPECT_EQ(terms_.Calls(), 0);
}

// ---- percent mode ----

class PercentTest : public ApplierTest {
 protected:
  PercentTest() { Configure(config::kDiscountModePercent, "10", "11"); }
  void Place(const std::string& guid, std::string ref = "R-1", std::string code = "RC-1") {
    rk7_.TakeRequests();
    applier_->PlacePercent(stop_.get_token(), guid, ref, code);
  }
};

TEST_F(PercentTest, PlacedOnceAtCreationAndThePollLeavesTheOrderAlone) {
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  const std::string guid = Open("R-1", "RC-1", {});
  Place(guid);
  EXPECT_THAT(rk7_.TakeRequests(), ElementsAre("GetOrder", "SaveOrder"));
  ASSERT_EQ(Lines(guid).size(), 1u);
  EXPECT_EQ(Lines(guid)[0].code, "11");
  EXPECT_EQ(Lines(guid)[0].amount, 1000);
  EXPECT_THAT(Levels(kPlaced), ElementsAre(log::kInfo));
  EXPECT_EQ(Attr(kPlaced, "guid"), guid);
  EXPECT_EQ(Attr(kPlaced, "discountPercent"), "10");
  EXPECT_EQ(Attr(kPlaced, "discountCode"), "11");

  AddDish(guid, "900");
  EXPECT_THAT(Look(), IsEmpty());
  // Even after a restart the line on the order keeps a second one off.
  Restart();
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(Lines(guid).size(), 1u);
}

TEST_F(PercentTest, TermsMirroredAfterCreationArePlacedByThePoll) {
  const std::string guid = Open("R-1", "RC-1", {});
  Place(guid);
  EXPECT_THAT(rk7_.TakeRequests(), IsEmpty());
  EXPECT_EQ(Attr("no mirrored discount terms for the new order, the poll will place the percentage",
                 "guid"),
            guid);

  terms_.Put(TermsOf("R-1", "RC-1", 10));
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
  EXPECT_EQ(Lines(guid).size(), 1u);
}

TEST_F(PercentTest, FailedReadBackLeavesTheOrderToThePoll) {
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  const std::string guid = Open("R-1", "RC-1", {});
  rk7_.FailNext("GetOrder", kDown);
  Place(guid);
  EXPECT_THAT(rk7_.TakeRequests(), ElementsAre("GetOrder"));
  EXPECT_EQ(Attr("reading the new order back failed, the poll will place the percentage", "error"),
            kDown.text());
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
}

TEST_F(PercentTest, LinesAlreadyOnTheOrderSettleIt) {
  struct Case {
    std::string Name;
    std::function<void(const std::string&)> Arrange;
    size_t Info;  // "order carries the amount-mode discount line ..." lines
  };
  const std::vector<Case> cases = {
      {"percent line deleted at the till",
       [this](const std::string& guid) {
         StaffDiscount(guid, "11", 1000);
         rk7_.With([&](sim::rk7::Restaurant& r) {
           return r.FindOrder(guid)->discounts[0].deleted = true;
         });
       },
       0},
      {"amount-mode line", [this](const std::string& guid) { StaffDiscount(guid, "10", 700); }, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    logs_->Clear();
    const std::string ref = "R-" + std::to_string(++n);
    terms_.Put(TermsOf(ref, "RC-" + ref, 10));
    const std::string guid = Open(ref, "RC-" + ref);
    c.Arrange(guid);
    EXPECT_THAT(Look(), IsEmpty());
    AddDish(guid, "901");
    EXPECT_THAT(Look(), IsEmpty());
    const std::string info =
        "order carries the amount-mode discount line, not adding the percentage on top";
    EXPECT_EQ(Logged(info), c.Info) << "settled at the first look";
    if (c.Info > 0) {
      EXPECT_EQ(Attr(info, "discountCode"), "10");
    }
    EXPECT_EQ(Lines(guid).size(), 1u);
    rk7_.With([&](sim::rk7::Restaurant& r) { return r.CloseOrder(guid); });
  }
}

TEST_F(PercentTest, TermsWithoutDiscountAreSaidOnceAndLookedAtAgain) {
  discount::Terms t = TermsOf("R-1", "RC-1", 0);
  terms_.Put(t);
  const std::string guid = Open("R-1", "RC-1");
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Levels(kNotApplicable), ElementsAre(log::kDebug));
  EXPECT_EQ(Attr(kNotApplicable, "reason"), discount::kReasonNoDiscount);

  // Not settled: terms that now carry a discount are placed.
  t.Percent = 15;
  t.Revision = 2;
  terms_.Put(t);
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
  EXPECT_EQ(Lines(guid).at(0).amount, 1500);
}

TEST_F(PercentTest, MissingPercentTypeIsAnErrorOnceAndTheOrderIsTriedAgain) {
  Configure(config::kDiscountModePercent, "10", "");
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  const std::string guid = Open("R-1", "RC-1");
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Levels(kNoPercentCode), ElementsAre(log::kError, log::kDebug));
  EXPECT_EQ(Attr(kNoPercentCode, "guid"), guid);
  EXPECT_EQ(Attr(kNoPercentCode, "discountPercent"), "10");

  Configure(config::kDiscountModePercent, "10", "11");
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
}

TEST_F(PercentTest, RK7AnswersDecideWhetherTheOrderIsSettled) {
  struct Case {
    std::string Name;
    ::tavrix::Error Err;
    std::string Message;
    int Level;
    bool Settled;
  };
  const std::vector<Case> cases = {
      {"already on the order", Refused("3053"), "percent discount already on order", log::kDebug,
       true},
      {"no rights", Refused("3149"), std::string(kNoRights), log::kError, true},
      {"not licensed", Refused("5239"), std::string(kUnlicensed), log::kError, true},
      {"anything else", kDown, "placing the percent discount failed", log::kWarn, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    logs_->Clear();
    const std::string ref = "R-" + std::to_string(++n);
    terms_.Put(TermsOf(ref, "RC-" + ref, 10));
    const std::string guid = Open(ref, "RC-" + ref);
    rk7_.FailNext("SaveOrder", c.Err);
    EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
    EXPECT_THAT(Levels(c.Message), ElementsAre(c.Level));
    EXPECT_EQ(Attr(c.Message, "guid"), guid);
    EXPECT_EQ(Attr(c.Message, "reservationCode"), "RC-" + ref);
    AddDish(guid, "901");
    if (c.Settled) {
      EXPECT_THAT(Look(), IsEmpty());
    } else {
      EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
    }
    rk7_.With([&](sim::rk7::Restaurant& r) { return r.CloseOrder(guid); });
  }
}

TEST_F(PercentTest, AboveOneHundredPercentIsPlacedAsOneHundredWithOneWarning) {
  terms_.Put(TermsOf("R-1", "RC-1", 150));
  const std::string guid = Open("R-1", "RC-1");
  rk7_.FailNext("SaveOrder", kDown);
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
  AddDish(guid, "901");
  EXPECT_THAT(Look(), ElementsAre("SaveOrder"));
  ASSERT_EQ(Lines(guid).size(), 1u);
  EXPECT_EQ(Lines(guid)[0].amount, 10000);
  EXPECT_THAT(Levels(kClamped), ElementsAre(log::kWarn));
  EXPECT_EQ(Attr(kClamped, "discountPercent"), "150");
  EXPECT_EQ(Attr(kClamped, "key"), Read(guid).Key());
  EXPECT_EQ(Attr(kClamped, "reservationCode"), "RC-1");
}

TEST_F(PercentTest, AmountModeMakesPlacePercentANoOp) {
  Configure(config::kDiscountModeAmount, "10", "11");
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  const std::string guid = Open("R-1", "RC-1");
  Place(guid);
  EXPECT_THAT(rk7_.TakeRequests(), IsEmpty());
  EXPECT_EQ(terms_.Calls(), 0);
  EXPECT_THAT(logs_->Records(), IsEmpty());
}

// CREATE_ORDER's placement is held inside SaveOrder while the poller looks at the same order:
// the poller's look must not send a line of its own.
TEST_F(PercentTest, PlacementAtCreationAndThePollersLookNeverBothPlace) {
  terms_.Put(TermsOf("R-1", "RC-1", 10));
  const std::string guid = Open("R-1", "RC-1");
  std::atomic<int> saves{0};
  std::atomic<bool> held{false}, go{false};
  rk7_.BeforeAnswer([&](const std::string& cmd) {
    if (cmd != "SaveOrder" || saves.fetch_add(1) != 0) return;
    held = true;
    EXPECT_TRUE(WaitUntil([&] { return go.load(); })) << "the first placement was never let go";
  });
  std::jthread creation([&] { applier_->PlacePercent(stop_.get_token(), guid, "R-1", "RC-1"); });
  ASSERT_TRUE(WaitUntil([&] { return held.load(); })) << "the placement never reached SaveOrder";
  Look();
  go = true;
  creation.join();
  rk7_.BeforeAnswer(nullptr);

  EXPECT_EQ(saves.load(), 1);
  EXPECT_EQ(Lines(guid).size(), 1u);
  EXPECT_THAT(Look(), IsEmpty()) << "settled by the placement";
}

}  // namespace
}  // namespace tavrix::poll
