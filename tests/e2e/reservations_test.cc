// Reservations on the till, end to end: the built `tavrix`, enrolled with its own verb, takes
// CREATE_ORDER, VOID_ORDER and RECONCILE from the backend simulator in this process, opens and
// voids orders on the RK7 simulator, and places the booked discount in either discount mode.
//
// The first command of a test is queued before the agent starts, so its first check-in takes
// it; after that the backend holds each check-in (long polling), so a queued command reaches
// the agent at once. The agent polls the till every 2 seconds. Every wait is a bounded poll,
// never a fixed sleep.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/wait_testing.h"
#include "sim/backend/server.h"
#include "sim/rk7/server.h"
#include "tests/e2e/agent_fixture.h"

namespace tavrix::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sim::rk7::Restaurant;
using sim::rk7::SimOrder;
using testing::HasSubstr;

constexpr char kToken[] = "tok-reservations-e2e";
// Enough for a few check-ins and polls, with a back-off or a restart, on a loaded machine.
constexpr std::chrono::seconds kLong(60);

// The venue's codes that the seeded till knows; `extra` adds members to the configuration.
std::string Config(const std::string& extra) {
  return R"({"revision":1,"pollIntervalSeconds":2,"checkinIntervalSeconds":5,)"
         R"("defaultStationCode":"1","defaultCreatorCode":"1","defaultManagerCode":"1",)"
         R"("defaultDeleteReasonCode":"1",)" +
         extra + "}";
}
const std::string kAmountMode = Config(R"("discountMode":"AMOUNT","discountCode":"10")");
const std::string kPercentMode =
    Config(R"("discountMode":"PERCENT","percentDiscountCode":"11","discountCode":"10")");

// A CREATE_ORDER payload for reference `ref` on table `table` (an RK7 table identifier).
json CreatePayload(const std::string& ref, const std::string& table, int percent = 0) {
  json p = {{"posReserveRef", ref},
            {"tableIdent", table},
            {"reservationCode", "RC-" + ref},
            {"guests", 4},
            {"holder", "Анна"}};
  if (percent > 0) {
    p["discountTerms"] = {{"reservationCode", "RC-" + ref},
                          {"discountEligible", true},
                          {"discountPercent", percent},
                          {"revision", 1}};
  }
  return p;
}

// An order as the till holds it, copied out under the simulator's lock.
struct TillOrder {
  std::string guid, table, ref, open_time, duration;
  int64_t guests = 0, sum = 0, paid = 0;
  bool deleted = false, reserve = false;
  std::vector<sim::rk7::SimDiscountLine> discounts;
};

class ReservationsTest : public AgentFixture {
 protected:
  // Enrolls with `config`; the agent is started by the test (or by the first Book).
  void Prepare(const std::string& config) {
    Enroll(kToken, config);
    // The check-in is held for up to 20 s; a queued command ends the hold at once.
    backend_->SetDirectives(R"({"checkinWaitSeconds":20})");
    rk7_->WithRestaurant([](Restaurant& r) {
      r.menu.push_back({"901", "Банкетный сет", 10000});
      r.menu.push_back({"902", "Десерт", 5000});
      return 0;
    });
  }

  std::vector<TillOrder> Till() {
    return rk7_->WithRestaurant([](Restaurant& r) {
      std::vector<TillOrder> out;
      for (const SimOrder* o : r.Orders()) {
        TillOrder t{o->guid,     o->table_ident, "",           o->create_time, o->duration,
                    o->guests,   o->OrderSum(),  o->PaidSum(), o->deleted,     o->reserve,
                    o->discounts};
        for (const auto& [k, v] : o->ext_props) {
          if (k == "posReserveRef") t.ref = v;
        }
        out.push_back(std::move(t));
      }
      return out;
    });
  }
  // The till's orders stamped with `ref`, deleted ones included.
  std::vector<TillOrder> Stamped(const std::string& ref) {
    std::vector<TillOrder> out;
    for (auto& o : Till()) {
      if (o.ref == ref) out.push_back(std::move(o));
    }
    return out;
  }
  TillOrder Order(const std::string& guid) {
    for (auto& o : Till()) {
      if (o.guid == guid) return o;
    }
    ADD_FAILURE() << "no order " << guid;
    return {};
  }

  // RK7 requests of one command so far.
  size_t Sent(const std::string& cmd) const {
    size_t n = 0;
    for (const auto& r : rk7_->Requests()) n += r.cmd == cmd ? 1 : 0;
    return n;
  }
  // SaveOrder requests for one order so far.
  size_t DiscountRequests(const std::string& guid) const {
    size_t n = 0;
    for (const auto& r : rk7_->Requests()) {
      if (r.cmd != "SaveOrder" || !r.command) continue;
      const auto* o = r.command->Child("Order");
      n += o != nullptr && o->At("guid") == guid ? 1 : 0;
    }
    return n;
  }

  // Order events the backend accepted, by dedup key.
  std::set<std::string> EventKeys() const {
    std::set<std::string> out;
    for (const auto& r : backend_->Requests(sim::Endpoint::kOrders)) {
      auto j = json::parse(r.body, nullptr, false);
      if (!j.is_object() || !j["events"].is_array()) continue;
      for (const auto& e : j["events"]) out.insert(e.value("dedupKey", ""));
    }
    return out;
  }

  // Creates a reservation order through the backend and returns its GUID.
  std::string Book(const std::string& id, const json& payload) {
    Queue(id, "CREATE_ORDER", payload.dump());
    if (!agent_) StartAgent();
    json r = AwaitResult(id, 1, kLong);
    EXPECT_EQ(r.value("outcome", ""), "OK") << r;
    return r.contains("payload") ? r["payload"].value("orderGuid", "") : "";
  }

  // Waits until the poller has seen the till's change to `guid` (one more full read of it).
  void AwaitRead(const std::string& guid, int before) {
    EXPECT_TRUE(WaitUntil([&] { return Reads(guid) > before; }, kLong)) << "never read " << guid;
  }
  void AwaitLogged(const std::string& msg, size_t n = 1) {
    EXPECT_TRUE(WaitUntil([&] { return LogRecords(msg).size() >= n; }, kLong)) << msg;
  }
};

TEST_F(ReservationsTest, CreateOrderOpensOneStampedOrderAndEveryRedeliveryFindsIt) {
  Prepare(kAmountMode);
  json payload = CreatePayload("res-1", "2003");
  payload["openTime"] = "2026-12-15T19:30:00";
  payload["durationMinutes"] = 90;
  // The first answer is lost on its way to the backend.
  backend_->PushFault(sim::Endpoint::kCommandResult, {.status = 503});
  Queue("C-1", "CREATE_ORDER", payload.dump(), /*redeliver_after_result=*/1);
  StartAgent();
  json first = AwaitResult("C-1", 1, kLong);
  ASSERT_EQ(first.value("outcome", ""), "OK") << first;
  std::string guid = first["payload"].value("orderGuid", "");
  EXPECT_EQ(first["payload"]["posReserveRef"], "res-1");
  EXPECT_FALSE(first["payload"].value("visitId", "").empty());
  EXPECT_EQ(first["payload"]["orderIdent"], "1");

  auto stamped = Stamped("res-1");
  ASSERT_EQ(stamped.size(), 1u);
  const TillOrder& o = stamped[0];
  EXPECT_EQ(o.guid, guid);
  EXPECT_EQ(o.table, "2003");
  EXPECT_EQ(o.guests, 4);
  EXPECT_TRUE(o.reserve);
  EXPECT_EQ(o.open_time, "2026-12-15T19:30:00");
  EXPECT_FALSE(o.duration.empty());
  EXPECT_EQ(Sent("CreateOrder"), 1u);
  // The poller reports the order as opened.
  ASSERT_TRUE(WaitUntil([&] { return EventKeys().contains(guid + ":ORDER_OPENED"); }, kLong));

  // Delivered once more after the lost answer: the stored answer, nothing created.
  json second = AwaitResult("C-1", 2, kLong);
  EXPECT_EQ(second, first);

  // After a restart, and after a restart without the state database: the same order.
  StopAgent();
  StartAgent();
  Queue("C-1", "CREATE_ORDER", payload.dump());
  EXPECT_EQ(AwaitResult("C-1", 3, kLong), first);
  StopAgent();
  fs::remove(DataDir() / "state.db");
  StartAgent();
  Queue("C-1", "CREATE_ORDER", payload.dump());
  json after_loss = AwaitResult("C-1", 4, kLong);
  EXPECT_EQ(after_loss.value("outcome", ""), "OK") << after_loss;
  EXPECT_EQ(after_loss["payload"].value("orderGuid", ""), guid);
  EXPECT_EQ(Sent("CreateOrder"), 1u);
  EXPECT_EQ(Stamped("res-1").size(), 1u);
}

TEST_F(ReservationsTest, RefusedStampVoidsTheFreshOrderAndTheNextDeliveryOpensOne) {
  Prepare(kAmountMode);
  rk7_->Refuse("UpdateOrder", "3", "Order is locked by another station");
  json payload = CreatePayload("res-2", "2001");
  Queue("C-2", "CREATE_ORDER", payload.dump());
  StartAgent();
  json retry = AwaitResult("C-2", 1, kLong);
  EXPECT_EQ(retry.value("outcome", ""), "RETRYABLE") << retry;
  EXPECT_THAT(retry.value("error", ""),
              HasSubstr("[RC-res-2 ref=res-2 table=2001/1 guests=4 immediate] stamp external "
                        "props (order rolled back): stamping external props failed"));
  auto till = Till();
  ASSERT_EQ(till.size(), 1u);
  EXPECT_TRUE(till[0].deleted) << "the unstamped order was voided again";

  Queue("C-2", "CREATE_ORDER", payload.dump());
  json ok = AwaitResult("C-2", 2, kLong);
  ASSERT_EQ(ok.value("outcome", ""), "OK") << ok;
  auto live = Stamped("res-2");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_FALSE(live[0].deleted);
  EXPECT_EQ(live[0].guid, ok["payload"].value("orderGuid", ""));
  EXPECT_EQ(Till().size(), 2u);
}

TEST_F(ReservationsTest, AStopRightAfterCreationStillStampsTheOrder) {
  Prepare(kAmountMode);
  // The stamp takes a while; the agent is told to stop while it is on its way.
  rk7_->PushFault({.cmd = "UpdateOrder", .delay = std::chrono::milliseconds(1500), .pass = true});
  json payload = CreatePayload("res-3", "2002");
  Queue("C-3", "CREATE_ORDER", payload.dump());
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return Sent("UpdateOrder") >= 1; }, kLong));
  StopAgent();
  auto till = Till();
  ASSERT_EQ(till.size(), 1u);
  EXPECT_EQ(till[0].ref, "res-3");
  EXPECT_FALSE(till[0].deleted);

  // The next run answers with that order instead of opening another one.
  StartAgent();
  Queue("C-3", "CREATE_ORDER", payload.dump());
  json ok = AwaitResult("C-3", ResultsFor("C-3").size() + 1, kLong);
  ASSERT_EQ(ok.value("outcome", ""), "OK") << ok;
  EXPECT_EQ(ok["payload"].value("orderGuid", ""), till[0].guid);
  EXPECT_EQ(Till().size(), 1u);
}

TEST_F(ReservationsTest, AStopDuringCreateOrderALostReplyAndUnstorableCodesOpenOneOrderAtMost) {
  Prepare(kAmountMode);
  // RK7 takes its time over the order; the agent is told to stop meanwhile, and waits for it.
  rk7_->PushFault({.cmd = "CreateOrder", .delay = std::chrono::milliseconds(1500), .pass = true});
  json payload = CreatePayload("res-s", "2002");
  Queue("C-S", "CREATE_ORDER", payload.dump());
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return Sent("CreateOrder") >= 1; }, kLong));
  StopAgent();
  auto stamped = Stamped("res-s");
  ASSERT_EQ(stamped.size(), 1u);
  EXPECT_FALSE(stamped[0].deleted);
  EXPECT_EQ(Till().size(), 1u);

  // The restarted agent answers with that order.
  StartAgent();
  json ok = AwaitResult("C-S", 1, kLong);
  ASSERT_EQ(ok.value("outcome", ""), "OK") << ok;
  EXPECT_EQ(ok["payload"].value("orderGuid", ""), stamped[0].guid);
  EXPECT_EQ(Sent("CreateOrder"), 1u);

  // RK7 opens the order but its reply is lost: a retry, after which one order carries the
  // reference.
  rk7_->PushFault({.cmd = "CreateOrder", .status = 502, .body = "bad gateway", .apply = true});
  payload = CreatePayload("res-l", "2003");
  Queue("C-L", "CREATE_ORDER", payload.dump());
  json lost = AwaitResult("C-L", 1, kLong);
  EXPECT_EQ(lost.value("outcome", ""), "RETRYABLE") << lost;
  EXPECT_THAT(lost.value("error", ""), HasSubstr("RK7 CreateOrder: "));
  Queue("C-L", "CREATE_ORDER", payload.dump());
  json found = AwaitResult("C-L", 2, kLong);
  ASSERT_EQ(found.value("outcome", ""), "OK") << found;
  ASSERT_EQ(Stamped("res-l").size(), 1u);
  EXPECT_EQ(Stamped("res-l")[0].guid, found["payload"].value("orderGuid", ""));

  // A code the till cannot store is refused before anything is opened.
  const size_t till = Till().size();
  const size_t creates = Sent("CreateOrder");
  payload = CreatePayload("res-u", "2004");
  payload["reservationCode"] = "RC-✓";
  Queue("C-U", "CREATE_ORDER", payload.dump());
  json refused = AwaitResult("C-U", 1, kLong);
  EXPECT_EQ(refused.value("outcome", ""), "FAILED") << refused;
  EXPECT_THAT(refused.value("error", ""),
              HasSubstr("validate payload: reservationCode cannot be stored by RK7"));
  EXPECT_EQ(Sent("CreateOrder"), creates);
  EXPECT_EQ(Till().size(), till);

  // A busy till refusing to read the order is no proof that it is gone.
  rk7_->Refuse("GetOrder", "1", "Server busy");
  Queue("V-S", "VOID_ORDER", json{{"orderGuid", stamped[0].guid}}.dump());
  json busy = AwaitResult("V-S", 1, kLong);
  EXPECT_EQ(busy.value("outcome", ""), "RETRYABLE") << busy;
  EXPECT_FALSE(Order(stamped[0].guid).deleted);
}

TEST_F(ReservationsTest, ACreateThatKeepsAbortingTheAgentSettlesWithItsOrder) {
  Prepare(kPercentMode);
  // Placing the percentage hangs, and the agent is killed there, three times over.
  rk7_->PushFault(
      {.cmd = "SaveOrder", .times = -1, .delay = std::chrono::seconds(60), .pass = true});
  json payload = CreatePayload("res-g", "2004", 10);
  Queue("C-G", "CREATE_ORDER", payload.dump());
  auto runs = [&] {
    size_t n = 0;
    for (const auto& r : LogRecords("executing command")) n += r.value("commandId", "") == "C-G";
    return n;
  };
  auto polls = [&] {
    size_t n = 0;
    for (const auto& r : rk7_->Requests()) n += r.cmd == "GetOrderList" ? 1 : 0;
    return n;
  };
  for (size_t run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    StartAgent();
    ASSERT_TRUE(WaitUntil([&] { return runs() >= run; }, kLong));
    // The poller places the percentage too, on an order it reads in full; one that holds the
    // order's claim leaves the command nothing to wait for, and it finishes. Only the command
    // sends SaveOrder here: its first run lets the poller record the stamped order (while the
    // command holds its claim) before the agent goes down, so later pollers find the order
    // unchanged and do not read it.
    ASSERT_TRUE(WaitUntil([&] { return Sent("SaveOrder") >= run; }, kLong));
    if (run == 1) {
      // The next poll lists the order as stamped; it has stored it once the one after it
      // starts (only the poller lists orders while the command waits).
      const size_t until = polls() + 2;
      ASSERT_TRUE(WaitUntil([&] { return polls() >= until; }, kLong));
    }
    KillAgent();
    EXPECT_TRUE(ResultsFor("C-G").empty());
    EXPECT_EQ(Sent("SaveOrder"), run);
  }
  auto stamped = Stamped("res-g");
  ASSERT_EQ(stamped.size(), 1u);

  // The fourth delivery only looks: the booking's order is there.
  rk7_->ClearFaults();
  StartAgent();
  json ok = AwaitResult("C-G", 1, kLong);
  ASSERT_EQ(ok.value("outcome", ""), "OK") << ok;
  EXPECT_EQ(ok["payload"].value("orderGuid", ""), stamped[0].guid);
  EXPECT_EQ(Sent("CreateOrder"), 1u);
  EXPECT_EQ(Stamped("res-g").size(), 1u);
  EXPECT_TRUE(Logged("command aborted the agent repeatedly; settling it instead of running it"));
}

TEST_F(ReservationsTest, PercentModePlacesTheLineOnceAndNeverAgainAfterStaffDeleteIt) {
  Prepare(kPercentMode);
  std::string guid = Book("P-1", CreatePayload("res-4", "2004", 10));
  ASSERT_FALSE(guid.empty());
  auto o = Order(guid);
  ASSERT_EQ(o.discounts.size(), 1u);
  EXPECT_EQ(o.discounts[0].code, "11");
  EXPECT_EQ(o.discounts[0].amount, 1000);  // 10 %
  EXPECT_EQ(DiscountRequests(guid), 1u);

  // Dishes come; the till's percentage grows with them and the poller adds nothing.
  int reads = Reads(guid);
  rk7_->WithRestaurant([&](Restaurant& r) { return r.AddDish(guid, "901"); });
  AwaitRead(guid, reads);
  EXPECT_EQ(Order(guid).sum, 9000);
  // Staff take the line off: it stays off through later changes.
  rk7_->WithRestaurant([&](Restaurant& r) { return r.DeleteDiscount(guid, 0); });
  reads = Reads(guid);
  AwaitRead(guid, reads);
  reads = Reads(guid);
  rk7_->WithRestaurant([&](Restaurant& r) { return r.AddDish(guid, "902"); });
  AwaitRead(guid, reads);
  EXPECT_EQ(DiscountRequests(guid), 1u);
  EXPECT_EQ(Order(guid).sum, 15000);
}

TEST_F(ReservationsTest, AmountModeTopsUpLeavesLargerDiscountsAndRemembersRefusals) {
  Prepare(kAmountMode);
  // 10 % of 10,000 kopecks, then 10 % of 15,000.
  std::string topped = Book("A-1", CreatePayload("res-5", "2001", 10));
  rk7_->WithRestaurant([&](Restaurant& r) { return r.AddDish(topped, "901"); });
  ASSERT_TRUE(WaitUntil([&] { return Order(topped).sum == 9000; }, kLong));
  rk7_->WithRestaurant([&](Restaurant& r) { return r.AddDish(topped, "902"); });
  ASSERT_TRUE(WaitUntil([&] { return Order(topped).sum == 13500; }, kLong));
  auto lines = Order(topped).discounts;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].amount, 1000);
  EXPECT_EQ(lines[1].amount, 500);

  // Staff already gave more than booked: left alone, said once.
  std::string larger = Book("A-2", CreatePayload("res-6", "2002", 10));
  rk7_->WithRestaurant(
      [&](Restaurant& r) { return r.AddDish(larger, "901") && r.AddDiscount(larger, "13", 3000); });
  AwaitLogged("order carries a LARGER discount than booked, leaving it alone");
  EXPECT_EQ(DiscountRequests(larger), 0u);

  // RK7 refuses the line: not asked again until the order's sums change.
  std::string refused = Book("A-3", CreatePayload("res-7", "2005", 10));
  rk7_->Refuse("SaveOrder", "3149", "No rights for item (discount) on station 1");
  rk7_->WithRestaurant([&](Restaurant& r) { return r.AddDish(refused, "901"); });
  ASSERT_TRUE(WaitUntil([&] { return DiscountRequests(refused) == 1; }, kLong));
  int reads = Reads(refused);
  rk7_->WithRestaurant([&](Restaurant& r) { return r.PrintBill(refused); });
  AwaitRead(refused, reads);
  EXPECT_EQ(DiscountRequests(refused), 1u) << "the same situation went to RK7 again";
  rk7_->WithRestaurant([&](Restaurant& r) { return r.AddDish(refused, "902"); });
  ASSERT_TRUE(WaitUntil([&] { return Order(refused).sum == 13500; }, kLong));
  EXPECT_EQ(DiscountRequests(refused), 2u);
  EXPECT_EQ(LogRecords("RK7 refuses the configured discount type: the station has no rights for "
                       "it — NO guest at this venue will be discounted until the type or its "
                       "rights are fixed")
                .size(),
            1u);
}

// The bills of a real till: a service charge, a row listed twice, a passing SaveOrder
// failure, a dish no discount takes from, a line staff deleted. Each order ends with exactly
// the booked discount, and each closed check adds up: gross - discounts + markups = amount.
TEST_F(ReservationsTest, AmountModeBillsComeOutRightWithMarkupsAndTillQuirks) {
  Prepare(kAmountMode);
  const std::vector<std::pair<std::string, std::string>> bookings = {
      {"Q-1", "2001"}, {"Q-2", "2002"}, {"Q-3", "2003"}, {"Q-4", "2004"}};
  for (const auto& [id, table] : bookings) {
    Queue(id, "CREATE_ORDER", CreatePayload("res-" + id, table, 10).dump());
  }
  StartAgent();
  std::vector<std::string> guids;
  for (const auto& [id, table] : bookings) {
    json r = AwaitResult(id, 1, kLong);
    ASSERT_EQ(r.value("outcome", ""), "OK") << r;
    guids.push_back(r["payload"].value("orderGuid", ""));
  }
  const std::string charged = guids[0], later = guids[1], wine = guids[2], deleted = guids[3];
  auto lines_of = [&](const std::string& guid) {
    std::vector<int64_t> out;
    for (const auto& l : Order(guid).discounts) {
      if (l.code == "10" && !l.deleted) out.push_back(l.amount);
    }
    return out;
  };
  auto polls = [&] {
    size_t n = 0;
    for (const auto& r : rk7_->Requests()) n += r.cmd == "GetOrderList" ? 1 : 0;
    return n;
  };
  auto await_polls = [&](size_t more) {
    size_t until = polls() + more;
    EXPECT_TRUE(WaitUntil([&] { return polls() >= until; }, kLong));
  };

  // The first SaveOrder is answered 503: that order is tried again at the next poll, though
  // its row did not change.
  rk7_->PushFault({.cmd = "SaveOrder", .status = 503, .body = "busy"});
  rk7_->WithRestaurant([&](Restaurant& r) {
    // A 450.00 dish with a 10 % service charge already on it, its row listed twice.
    r.FindOrder(charged)->listed_twice = true;
    // 3000.00 of wine no discount takes from and a 50.00 dessert: 305.00 booked, of which
    // the till takes 50.00.
    return r.AddDish(charged, "101") && r.AddDiscount(charged, "12", 1000) &&
           r.AddDish(later, "101") && r.AddDish(wine, "105") && r.AddDish(wine, "902") &&
           r.AddDish(deleted, "902");
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Order(charged).sum == 45000 && Order(later).sum == 40500 &&
               Order(deleted).sum == 4500 && Order(wine).sum == 300000;
      },
      kLong));
  AwaitLogged(
      "RK7 took less of the discount than asked (part of the order is not discountable), not "
      "topping the order up again until its sum changes");

  // The charge comes after the booked line and takes nothing from it; staff delete a booked
  // line, and the order is not topped up again as it grows.
  rk7_->WithRestaurant([&](Restaurant& r) {
    return r.AddDiscount(later, "12", 1000) && r.DeleteDiscount(deleted, 0);
  });
  AwaitLogged("staff deleted the reservation discount from the order, not topping it up");
  int reads = Reads(deleted);
  rk7_->WithRestaurant([&](Restaurant& r) { return r.AddDish(deleted, "902"); });
  AwaitRead(deleted, reads);
  await_polls(1);  // the look after that read is over

  EXPECT_EQ(Order(charged).sum, 45000);
  EXPECT_EQ(Order(later).sum, 45000);
  EXPECT_EQ(Order(wine).sum, 300000);
  EXPECT_EQ(Order(deleted).sum, 10000);
  EXPECT_EQ(lines_of(charged), std::vector<int64_t>{4500});
  EXPECT_EQ(lines_of(later), std::vector<int64_t>{4500});
  EXPECT_EQ(lines_of(wine), std::vector<int64_t>{30500});
  // One line asked per order, and once more for the order whose first ask met the 503.
  EXPECT_EQ(Sent("SaveOrder"), 5u);
  for (const std::string& guid : guids) EXPECT_LE(DiscountRequests(guid), 2u) << guid;

  // The closed checks, each once, add up.
  rk7_->WithRestaurant([&](Restaurant& r) { return r.CloseOrder(charged) && r.CloseOrder(later); });
  auto checks_for = [&](const std::string& guid) {
    std::vector<json> out;
    for (const auto& r : backend_->Requests(sim::Endpoint::kChecks)) {
      auto j = json::parse(r.body, nullptr, false);
      if (j.is_object() && j.value("externalRef", "") == guid) out.push_back(j);
    }
    return out;
  };
  ASSERT_TRUE(
      WaitUntil([&] { return !checks_for(charged).empty() && !checks_for(later).empty(); }, kLong));
  await_polls(1);
  for (const std::string& guid : {charged, later}) {
    SCOPED_TRACE(guid);
    auto checks = checks_for(guid);
    ASSERT_EQ(checks.size(), 1u);
    const json& c = checks[0];
    EXPECT_EQ(c["amount"], 450.0);
    EXPECT_EQ(c["grossAmount"], 450.0);
    EXPECT_EQ(c["discounts"],
              json::parse(R"([{"amount":45.0,"typeName":"Бронь: сумма","typeCode":"10"}])"));
    EXPECT_EQ(c["markups"],
              json::parse(R"([{"amount":45.0,"typeName":"Обслуживание 10%","typeCode":"12"}])"));
    EXPECT_EQ(c["payments"], json::parse(R"([{"amount":450.0,"typeName":"Наличные"}])"));
    EXPECT_TRUE(EventKeys().contains(guid + ":ORDER_CLOSED"));
  }
}

TEST_F(ReservationsTest, VoidOrderTakesOnlyAnEmptyShell) {
  Prepare(kAmountMode);
  // A table move: the empty order is voided and the reservation opened on another table.
  std::string moved = Book("V-1", CreatePayload("res-8", "2001"));
  ASSERT_TRUE(WaitUntil([&] { return EventKeys().contains(moved + ":ORDER_OPENED"); }, kLong));
  Queue("V-2", "VOID_ORDER", json{{"posReserveRef", "res-8"}}.dump());
  EXPECT_EQ(AwaitResult("V-2", 1, kLong).value("outcome", ""), "OK");
  EXPECT_TRUE(Order(moved).deleted);
  std::string moved_to = Book("V-3", CreatePayload("res-8", "2002"));
  EXPECT_NE(moved_to, moved);
  EXPECT_EQ(Order(moved_to).table, "2002");
  EXPECT_FALSE(Order(moved_to).deleted);

  // Orders that are not empty shells stay on the till.
  auto open = [&](const std::string& ref) {
    return rk7_->WithRestaurant([&](Restaurant& r) {
      std::string g = r.OpenOrder("3", 2);
      r.SetExtProp(g, "posReserveRef", ref);
      return g;
    });
  };
  std::string with_dish = open("res-9");
  std::string closed = open("res-10");
  std::string prepaid = open("res-11");
  rk7_->WithRestaurant([&](Restaurant& r) {
    return r.AddDish(with_dish, "901") && r.AddDish(closed, "901") && r.CloseOrder(closed) &&
           r.Pay(prepaid, "Наличные", 200000);
  });
  size_t voids = Sent("VoidOrder");
  struct Case {
    std::string id, guid, error;
  } cases[] = {{"V-4", with_dish, "ORDER_NOT_EMPTY"},
               {"V-5", closed, "ORDER_ALREADY_CLOSED"},
               {"V-6", prepaid, "ORDER_NOT_EMPTY"}};
  for (const auto& c : cases) Queue(c.id, "VOID_ORDER", json{{"orderGuid", c.guid}}.dump());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    json r = AwaitResult(c.id, 1, kLong);
    EXPECT_EQ(r.value("outcome", ""), "FAILED");
    EXPECT_EQ(r.value("error", ""), c.error);
    EXPECT_FALSE(Order(c.guid).deleted);
  }
  EXPECT_EQ(Sent("VoidOrder"), voids);
  EXPECT_EQ(Order(prepaid).paid, 200000);
}

TEST_F(ReservationsTest, ReconcileReportsEachReferenceAsTheTillKnowsIt) {
  Prepare(kAmountMode);
  rk7_->WithRestaurant([&](Restaurant& r) {
    r.shape.list_deleted = true;  // the full order list shows deleted orders too
    auto open = [&](const std::string& table, const std::string& ref) {
      std::string g = r.OpenOrder(table, 2);
      r.SetExtProp(g, "posReserveRef", ref);
      r.AddDish(g, "901");
      return g;
    };
    open("1", "r-open");
    r.PrintBill(open("2", "r-bill"));
    r.CloseOrder(open("3", "r-closed"));
    std::string voided = r.OpenOrder("4", 2);
    r.SetExtProp(voided, "posReserveRef", "r-voided");
    r.DeleteOrder(voided);
    std::string paid = open("11", "r-paid");
    r.Pay(paid, "Наличные", 10000);
    r.DeleteOrder(paid);
    return 0;
  });
  Queue("R-1", "RECONCILE",
        json{{"posReserveRefs", {"r-open", "r-bill", "r-closed", "r-voided", "r-paid", "r-none"}}}
            .dump());
  StartAgent();
  json r = AwaitResult("R-1", 1, kLong);
  ASSERT_EQ(r.value("outcome", ""), "OK") << r;
  const json& events = r["payload"]["events"];
  ASSERT_EQ(events.size(), 6u) << r;
  struct Want {
    std::string type, reason;
  } want[] = {{"ORDER_OPENED", ""},     {"BILL_PRINTED", ""},       {"ORDER_CLOSED", ""},
              {"ORDER_GONE", "VOIDED"}, {"ORDER_GONE", "VANISHED"}, {"ORDER_GONE", "VANISHED"}};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i].dump());
    EXPECT_EQ(events[i]["type"], want[i].type);
    EXPECT_EQ(events[i].value("reason", ""), want[i].reason);
    EXPECT_EQ(events[i]["occurredAt"], events[0]["occurredAt"]);
  }
  // Roubles on the wire.
  EXPECT_DOUBLE_EQ(events[2].value("sum", 0.0), 100.0);
  EXPECT_DOUBLE_EQ(events[2].value("paidSum", 0.0), 100.0);
  EXPECT_EQ(events[5]["dedupKey"], "r-none:ORDER_GONE");
  EXPECT_TRUE(
      Logged("reconcile: rk7 deleted an already-paid order, reporting VANISHED rather "
             "than a confirmed void"));
}

}  // namespace
}  // namespace tavrix::e2e
