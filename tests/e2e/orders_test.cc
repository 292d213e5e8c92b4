// Order reporting end to end: the built `tavrix`, enrolled with its own verb, runs against
// both simulators in this process; the till's staff works on the simulated restaurant and the
// test reads what the backend accepted.
//
// Each test has a fresh installation, till and backend. The enrollment hands the agent a
// 2-second poll interval, so a change at the till shows within a few seconds; every wait is
// a bounded poll of what arrived, never a fixed sleep.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/wait_testing.h"
#include "sim/backend/server.h"
#include "sim/rk7/server.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/process.h"

namespace tavrix::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sim::rk7::Restaurant;
using testing::HasSubstr;
using testing::UnorderedElementsAreArray;

constexpr char kAgentToken[] = "tok-orders-e2e";
// Long enough for a few polls, a back-off after a failure and a restart on a loaded machine.
constexpr std::chrono::seconds kArrival(30);
// An outage of a few attempts leaves an endpoint's back-off window under a minute; the first
// delivery after it may come that much later again.
constexpr std::chrono::seconds kRecoveredOutage(200);

std::string Key(const std::string& guid, const std::string& type) { return guid + ":" + type; }

// What the backend accepted (answered 2xx), in arrival order.
struct Delivery {
  std::vector<json> events;  // each element of each accepted "events" list
  std::vector<json> checks;
  std::vector<std::string> check_bodies;  // raw, for the money format
  std::vector<json> holds;

  std::vector<std::string> DedupKeys() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("dedupKey", ""));
    return out;
  }
  const json* Event(const std::string& dedup) const {
    for (const auto& e : events) {
      if (e.value("dedupKey", "") == dedup) return &e;
    }
    return nullptr;
  }
  std::vector<const json*> ChecksFor(const std::string& guid) const {
    std::vector<const json*> out;
    for (const auto& c : checks) {
      if (c.value("externalRef", "") == guid) out.push_back(&c);
    }
    return out;
  }
};

class OrdersTest : public AgentFixture {
 protected:
  void SetUp() override { Enroll(kAgentToken, R"({"revision":1,"pollIntervalSeconds":2})"); }

  void OnAnswer(const sim::RecordedRequest& rec, int status) override {
    if (status < 200 || status >= 300) return;
    auto j = json::parse(rec.body, nullptr, false);
    if (!j.is_object()) return;
    std::lock_guard lock(mu_);
    if (rec.endpoint == sim::Endpoint::kOrders && j.contains("events") && j["events"].is_array()) {
      for (const auto& e : j["events"]) delivered_.events.push_back(e);
    } else if (rec.endpoint == sim::Endpoint::kChecks) {
      delivered_.checks.push_back(j);
      delivered_.check_bodies.push_back(rec.body);
    } else if (rec.endpoint == sim::Endpoint::kTableHolds) {
      delivered_.holds.push_back(j);
    }
  }

  Delivery Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

  // Waits until every key arrived; the failure names the missing ones.
  void AwaitEvents(const std::set<std::string>& keys) {
    bool all = WaitUntil(
        [&] {
          auto d = Delivered();
          for (const auto& k : keys) {
            if (d.Event(k) == nullptr) return false;
          }
          return true;
        },
        kArrival);
    if (all) return;
    auto d = Delivered();
    std::string missing;
    for (const auto& k : keys) {
      if (d.Event(k) == nullptr) missing += " " + k;
    }
    FAIL() << "never delivered:" << missing << "\ndelivered: " << json(d.DedupKeys()).dump();
  }
  void AwaitCheck(const std::string& guid, std::chrono::seconds within = kArrival) {
    ASSERT_TRUE(WaitUntil([&] { return !Delivered().ChecksFor(guid).empty(); }, within))
        << "no check for " << guid;
  }

  // Every delivered event has one of the expected keys and each expected key arrived; a key
  // that arrived twice was the same event both times.
  void ExpectOnlyThese(const std::set<std::string>& keys, bool exactly_once) {
    auto d = Delivered();
    std::map<std::string, std::vector<const json*>> by_key;
    for (const auto& e : d.events) by_key[e.value("dedupKey", "")].push_back(&e);
    std::set<std::string> got;
    for (const auto& [k, copies] : by_key) {
      got.insert(k);
      if (exactly_once) {
        EXPECT_EQ(copies.size(), 1u) << k;
      }
      for (const json* c : copies) {
        for (const char* field : {"type", "orderGuid", "posReserveRef", "reason"}) {
          EXPECT_EQ(c->value(field, ""), copies[0]->value(field, "")) << k << " " << field;
        }
      }
    }
    EXPECT_EQ(got, keys);
  }

  // The till's staff.
  std::string OpenStamped(const std::string& table, const std::string& ref,
                          const std::vector<std::pair<std::string, int64_t>>& dishes) {
    return rk7_->WithRestaurant([&](Restaurant& r) {
      std::string g = r.OpenOrder(table, 2);
      if (!ref.empty()) {
        r.SetExtProp(g, "posReserveRef", ref);
        r.SetExtProp(g, "reservationCode", "K" + ref);
      }
      for (const auto& [code, qty] : dishes) EXPECT_TRUE(r.AddDish(g, code, qty));
      return g;
    });
  }
  template <class F>
  void Till(F f) {
    rk7_->WithRestaurant([&](Restaurant& r) {
      f(r);
      return 0;
    });
  }

  // Local spool limits in tavrix.yaml for the next start (0 leaves one unset).
  void SetSpoolLimits(int64_t max_pending_bytes, int64_t min_free_bytes) {
    std::ofstream yaml(Install() / "tavrix.yaml", std::ios::app);
    yaml << "spool:\n";
    if (max_pending_bytes > 0) yaml << "  maxPendingBytes: " << max_pending_bytes << "\n";
    if (min_free_bytes > 0) yaml << "  minFreeBytes: " << min_free_bytes << "\n";
  }

  std::mutex mu_;
  Delivery delivered_;
};

double Money(const json& j, const char* key) {
  return j.contains(key) && j[key].is_number() ? j[key].get<double>() : -1;
}

TEST_F(OrdersTest, StampedOrderArrivesOpenedBilledClosedWithItsCheck) {
  StartAgent();
  // Two borscht and a tea: 2 × 450.00 + 150.00.
  std::string g = OpenStamped("3", "R-1001", {{"101", 2000}, {"103", 1000}});
  AwaitEvents({Key(g, "ORDER_OPENED")});
  Till([&](Restaurant& r) { r.PrintBill(g); });
  AwaitEvents({Key(g, "BILL_PRINTED")});
  Till([&](Restaurant& r) {
    r.Pay(g, "Банковская карта", 50000);
    r.CloseOrder(g, "Наличные");
  });
  AwaitEvents({Key(g, "ORDER_CLOSED")});
  AwaitCheck(g);

  ExpectOnlyThese({Key(g, "ORDER_OPENED"), Key(g, "BILL_PRINTED"), Key(g, "ORDER_CLOSED")},
                  /*exactly_once=*/true);
  auto d = Delivered();
  const json& opened = *d.Event(Key(g, "ORDER_OPENED"));
  EXPECT_EQ(opened["type"], "ORDER_OPENED");
  EXPECT_EQ(opened["orderGuid"], g);
  EXPECT_EQ(opened["posReserveRef"], "R-1001");
  EXPECT_DOUBLE_EQ(Money(opened, "sum"), 1050.0);
  EXPECT_DOUBLE_EQ(Money(opened, "paidSum"), 0.0);
  EXPECT_EQ(opened["order"]["reservationCode"], "KR-1001");
  EXPECT_EQ(opened["order"]["tableCode"], "3");
  EXPECT_EQ(opened["order"]["guests"], 2);
  EXPECT_EQ(opened["operator"]["code"], "2");
  EXPECT_THAT(opened.value("occurredAt", ""),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  const json& closed = *d.Event(Key(g, "ORDER_CLOSED"));
  EXPECT_DOUBLE_EQ(Money(closed, "sum"), 1050.0);
  EXPECT_DOUBLE_EQ(Money(closed, "paidSum"), 1050.0);

  ASSERT_EQ(d.checks.size(), 1u);
  const json& check = d.checks[0];
  EXPECT_EQ(check["posReserveRef"], "R-1001");
  EXPECT_FALSE(check.contains("reservationCode"));  // only without a posReserveRef
  EXPECT_EQ(check["externalRef"], g);
  EXPECT_DOUBLE_EQ(Money(check, "amount"), 1050.0);
  EXPECT_DOUBLE_EQ(Money(check, "grossAmount"), 1050.0);
  ASSERT_EQ(check["payments"].size(), 2u);
  EXPECT_EQ(check["payments"][0]["typeName"], "Банковская карта");
  EXPECT_DOUBLE_EQ(Money(check["payments"][0], "amount"), 500.0);
  EXPECT_EQ(check["payments"][1]["typeName"], "Наличные");
  EXPECT_DOUBLE_EQ(Money(check["payments"][1], "amount"), 550.0);
  EXPECT_THAT(d.check_bodies[0], HasSubstr(R"("amount":1050.00)"));
}

TEST_F(OrdersTest, UnstampedOrderSendsNothing) {
  StartAgent();
  std::string u = OpenStamped("4", "", {{"104", 1000}});
  ASSERT_TRUE(WaitUntil([&] { return Reads(u) >= 1; }, kArrival)) << "the order was never read";
  Till([&](Restaurant& r) { r.PrintBill(u); });
  ASSERT_TRUE(WaitUntil([&] { return Reads(u) >= 2; }, kArrival)) << "the bill was never read";
  Till([&](Restaurant& r) { r.CloseOrder(u); });
  ASSERT_TRUE(WaitUntil([&] { return Reads(u) >= 3; }, kArrival)) << "the close was never read";
  // A stamped order after it: whatever the unstamped one caused was queued before this.
  std::string marker = OpenStamped("3", "R-2001", {{"101", 1000}});
  AwaitEvents({Key(marker, "ORDER_OPENED")});
  ExpectOnlyThese({Key(marker, "ORDER_OPENED")}, /*exactly_once=*/true);
  EXPECT_TRUE(Delivered().checks.empty());
}

TEST_F(OrdersTest, OrderClosedBeforeTheAgentRanIsFoundBySweep) {
  std::string g = OpenStamped("3", "R-3001", {{"102", 1000}});
  std::string u = OpenStamped("4", "", {{"102", 1000}});
  Till([&](Restaurant& r) {
    r.CloseOrder(g);
    r.CloseOrder(u);
  });
  StartAgent();
  AwaitEvents({Key(g, "ORDER_CLOSED")});
  AwaitCheck(g);
  std::string marker = OpenStamped("11", "R-3002", {});
  AwaitEvents({Key(marker, "ORDER_OPENED")});

  ExpectOnlyThese({Key(g, "ORDER_CLOSED"), Key(marker, "ORDER_OPENED")}, /*exactly_once=*/true);
  auto d = Delivered();
  ASSERT_EQ(d.checks.size(), 1u);
  EXPECT_EQ(d.checks[0]["externalRef"], g);
  EXPECT_EQ(d.checks[0]["posReserveRef"], "R-3001");
  EXPECT_DOUBLE_EQ(Money(d.checks[0], "amount"), 520.0);
  EXPECT_TRUE(Logged("sweep: found missed closed check"));
}

TEST_F(OrdersTest, DeletedOrdersAreGoneVoidedOrVanishedWhenPaid) {
  StartAgent();
  std::string empty = OpenStamped("3", "R-4001", {});
  std::string paid = OpenStamped("4", "R-4002", {{"101", 1000}});
  AwaitEvents({Key(empty, "ORDER_OPENED"), Key(paid, "ORDER_OPENED")});
  Till([&](Restaurant& r) {
    EXPECT_TRUE(r.DeleteOrder(empty));
    r.Pay(paid, "Наличные", 20000);
    EXPECT_TRUE(r.DeleteOrder(paid));
  });
  AwaitEvents({Key(empty, "ORDER_GONE"), Key(paid, "ORDER_GONE")});

  ExpectOnlyThese({Key(empty, "ORDER_OPENED"), Key(paid, "ORDER_OPENED"), Key(empty, "ORDER_GONE"),
                   Key(paid, "ORDER_GONE")},
                  /*exactly_once=*/true);
  auto d = Delivered();
  const json& voided = *d.Event(Key(empty, "ORDER_GONE"));
  EXPECT_EQ(voided["reason"], "VOIDED");
  EXPECT_EQ(voided["posReserveRef"], "R-4001");
  EXPECT_FALSE(voided.contains("sum"));  // a gone event carries no order
  const json& vanished = *d.Event(Key(paid, "ORDER_GONE"));
  EXPECT_EQ(vanished["reason"], "VANISHED");
  EXPECT_EQ(vanished["posReserveRef"], "R-4002");
  EXPECT_TRUE(d.checks.empty());
  EXPECT_TRUE(
      Logged("rk7 deleted an already-paid order, reporting VANISHED rather than a "
             "confirmed void"));
}

// Orders as a real till keeps them: a deposit that covers the running total, an order moved
// to another visit, a lookup refused as busy after the order closed, finished rows left in the
// open list, one order that cannot be read for a while. Each order yields its events and its one
// check, none lost, none doubled.
TEST_F(OrdersTest, TillQuirksLoseAndDoubleNoEventOrCheck) {
  Till([&](Restaurant& r) { r.shape.finished_in_open_list = true; });
  // One order whose every GetOrder hangs a moment and fails: the others go on meanwhile.
  std::string stuck = OpenStamped("2", "R-6006", {{"103", 1000}});
  rk7_->PushFault({.cmd = "GetOrder",
                   .guid = stuck,
                   .times = -1,
                   .delay = std::chrono::milliseconds(300),
                   .status = 503,
                   .body = "hung"});
  StartAgent();
  std::string deposit = OpenStamped("3", "R-6001", {{"101", 1000}});
  std::string moved = OpenStamped("4", "R-6002", {{"102", 1000}});
  std::string busy = OpenStamped("11", "R-6003", {{"104", 1000}});
  Till([&](Restaurant& r) { r.Pay(deposit, "Депозит", 50000); });  // covers 450.00
  AwaitEvents(
      {Key(deposit, "ORDER_OPENED"), Key(moved, "ORDER_OPENED"), Key(busy, "ORDER_OPENED")});
  EXPECT_EQ(Delivered().Event(Key(stuck, "ORDER_OPENED")), nullptr);
  EXPECT_TRUE(Logged("rk7 GetOrder failed for open order, the other orders go on"));
  rk7_->ClearFaults();

  Till([&](Restaurant& r) {
    r.AddDish(deposit, "103");  // 600.00 now
    r.MoveOrder(moved);
    r.FindOrder(busy)->refuse_lookup = true;
    r.CloseOrder(busy);
  });
  AwaitEvents({Key(busy, "ORDER_CLOSED"), Key(stuck, "ORDER_OPENED")});
  // The poll that settled the busy order read the paid-up deposit order too: still open.
  EXPECT_EQ(Delivered().Event(Key(deposit, "ORDER_CLOSED")), nullptr);
  Till([&](Restaurant& r) {
    r.CloseOrder(deposit);
    r.CloseOrder(moved);
  });
  AwaitEvents({Key(deposit, "ORDER_CLOSED"), Key(moved, "ORDER_CLOSED")});
  for (const auto& g : {deposit, moved, busy}) AwaitCheck(g);

  // Closed rows stay in the open list: they are not read again at every poll.
  std::map<std::string, int> reads;
  for (const auto& g : {deposit, moved, busy}) reads[g] = Reads(g);
  std::string marker = OpenStamped("12", "R-6004", {});
  AwaitEvents({Key(marker, "ORDER_OPENED")});
  std::string marker2 = OpenStamped("1", "R-6005", {});
  AwaitEvents({Key(marker2, "ORDER_OPENED")});
  for (const auto& g : {deposit, moved, busy}) EXPECT_EQ(Reads(g), reads[g]) << g;

  ExpectOnlyThese(
      {Key(deposit, "ORDER_OPENED"), Key(moved, "ORDER_OPENED"), Key(busy, "ORDER_OPENED"),
       Key(deposit, "ORDER_CLOSED"), Key(moved, "ORDER_CLOSED"), Key(busy, "ORDER_CLOSED"),
       Key(marker, "ORDER_OPENED"), Key(marker2, "ORDER_OPENED"), Key(stuck, "ORDER_OPENED")},
      /*exactly_once=*/true);
  auto d = Delivered();
  ASSERT_EQ(d.checks.size(), 3u);
  const json& paid_up = *d.ChecksFor(deposit)[0];
  EXPECT_DOUBLE_EQ(Money(paid_up, "amount"), 600.0);
  ASSERT_EQ(paid_up["payments"].size(), 2u);
  EXPECT_EQ(paid_up["payments"][0]["typeName"], "Депозит");
  EXPECT_DOUBLE_EQ(Money(*d.ChecksFor(moved)[0], "amount"), 520.0);
  EXPECT_DOUBLE_EQ(Money(*d.ChecksFor(busy)[0], "amount"), 180.0);
  EXPECT_EQ((*d.ChecksFor(busy)[0])["posReserveRef"], "R-6003");
}

TEST_F(OrdersTest, TableHoldsFollowTheOpenOrders) {
  auto tables_of = [](const json& report) {
    std::set<std::string> out;
    for (const auto& h : report["holds"]) out.insert(h.value("posTableRef", ""));
    return out;
  };
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return !Delivered().holds.empty(); }, kArrival))
      << "no report after the first poll";
  EXPECT_TRUE(tables_of(Delivered().holds[0]).empty());

  std::string g = OpenStamped("3", "R-5001", {{"101", 1000}});
  std::string u = OpenStamped("4", "", {});
  size_t with_both = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto d = Delivered();
        for (size_t i = 0; i < d.holds.size(); ++i) {
          if (tables_of(d.holds[i]) == std::set<std::string>{"2003", "2004"}) {
            with_both = i;
            return true;
          }
        }
        return false;
      },
      kArrival))
      << "the two tables were never reported held";
  const json report = Delivered().holds[with_both];
  EXPECT_EQ(report["takeTableMinutes"], 15);
  EXPECT_EQ(report["defaultReserveMinutes"], 120);
  for (const auto& h : report["holds"]) {
    EXPECT_EQ(h["kind"], "ORDER");
    EXPECT_FALSE(h.contains("durationMinutes"));
    EXPECT_FALSE(h.value("startsAt", "").empty());
    if (h["posTableRef"] == "2003") {
      EXPECT_EQ(h["posOrderRef"], g);
      EXPECT_EQ(h["posReserveRef"], "R-5001");
      EXPECT_EQ(h["reservationCode"], "KR-5001");
      EXPECT_EQ(h["guestCount"], 2);
    } else {
      EXPECT_EQ(h["posOrderRef"], u);
      EXPECT_FALSE(h.contains("posReserveRef"));
    }
  }

  // A well-formed list nested far deeper than a real reply: a failed poll, not a till whose
  // every table is free.
  std::string deep = R"(<?xml version="1.0" encoding="utf-8"?><RK7QueryResult Status="Ok">)";
  for (int i = 0; i < 200'000; ++i) deep += "<Visit>";
  for (int i = 0; i < 200'000; ++i) deep += "</Visit>";
  deep += "</RK7QueryResult>";
  rk7_->PushFault({.cmd = "GetOrderList", .status = 200, .body = deep, .content_type = "text/xml"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& rec : LogRecords("rk7 poll failed")) {
          if (rec.value("error", "").find("nested deeper than") != std::string::npos) return true;
        }
        return false;
      },
      kArrival))
      << "the deep reply did not fail a poll";
  // The polls come back (the bill is seen) and no report ever said the tables were free.
  Till([&](Restaurant& r) { r.PrintBill(g); });
  AwaitEvents({Key(g, "BILL_PRINTED")});
  for (size_t i = with_both; i < Delivered().holds.size(); ++i) {
    EXPECT_EQ(tables_of(Delivered().holds[i]), (std::set<std::string>{"2003", "2004"}))
        << "report " << i << " came from the failed list";
  }

  Till([&](Restaurant& r) {
    r.CloseOrder(g);
    r.CloseOrder(u);
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto d = Delivered();
        return d.holds.size() > with_both + 1 && tables_of(d.holds.back()).empty();
      },
      kArrival))
      << "no empty report once every order closed";
}

TEST_F(OrdersTest, BackendRefusingForAWhileLosesNothing) {
  for (auto e : {sim::Endpoint::kOrders, sim::Endpoint::kChecks}) {
    backend_->PushFault(e, {.status = 503, .body = R"({"error":"maintenance"})", .times = -1});
  }
  StartAgent();
  std::string g = OpenStamped("3", "R-6001", {{"102", 2000}});
  ASSERT_TRUE(backend_->AwaitRequests(sim::Endpoint::kOrders, 1, kArrival));
  Till([&](Restaurant& r) { r.CloseOrder(g); });
  ASSERT_TRUE(backend_->AwaitRequests(sim::Endpoint::kChecks, 1, kArrival));
  EXPECT_TRUE(Delivered().events.empty());
  backend_->ClearFaults();

  // The next order's event wakes the delivery, which takes everything still pending.
  std::string next = OpenStamped("4", "R-6002", {{"101", 1000}});
  AwaitEvents({Key(g, "ORDER_OPENED"), Key(g, "ORDER_CLOSED"), Key(next, "ORDER_OPENED")});
  AwaitCheck(g);
  ExpectOnlyThese({Key(g, "ORDER_OPENED"), Key(g, "ORDER_CLOSED"), Key(next, "ORDER_OPENED")},
                  /*exactly_once=*/false);
  auto d = Delivered();
  ASSERT_EQ(d.checks.size(), 1u);
  EXPECT_DOUBLE_EQ(Money(d.checks[0], "amount"), 1040.0);
}

// A busy backend sets the pace: after a 429 with Retry-After the orders endpoint hears nothing
// for that long, however many events are queued meanwhile; the checks endpoint is not held
// back, and every event arrives exactly once afterwards.
TEST_F(OrdersTest, A429WithRetryAfterHoldsTheOrdersEndpointThatLongAndLosesNothing) {
  backend_->PushFault(sim::Endpoint::kOrders,
                      {.status = 429, .body = R"({"error":"slow down"})", .retry_after = "7"});
  StartAgent();
  std::string g = OpenStamped("3", "R-6101", {{"102", 1000}});
  ASSERT_TRUE(backend_->AwaitRequests(sim::Endpoint::kOrders, 1, kArrival));
  Till([&](Restaurant& r) { r.CloseOrder(g); });  // queues ORDER_CLOSED and the check
  AwaitCheck(g);
  AwaitEvents({Key(g, "ORDER_OPENED"), Key(g, "ORDER_CLOSED")});
  ExpectOnlyThese({Key(g, "ORDER_OPENED"), Key(g, "ORDER_CLOSED")}, /*exactly_once=*/true);

  auto posts = backend_->Requests(sim::Endpoint::kOrders);
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[0].status, 429);
  EXPECT_GE(posts[1].received - posts[0].received, std::chrono::seconds(7))
      << "the next orders post came before the asked wait";
}

TEST_F(OrdersTest, Rk7UnreachableForAWhileLosesNothing) {
  StartAgent();
  std::string billed_closed = OpenStamped("3", "R-7001", {{"101", 1000}});
  std::string billed = OpenStamped("4", "R-7002", {{"102", 1000}});
  AwaitEvents({Key(billed_closed, "ORDER_OPENED"), Key(billed, "ORDER_OPENED")});

  rk7_->Outage(std::chrono::seconds(3));
  ASSERT_TRUE(WaitUntil([&] { return !rk7_->Listening(); })) << "the outage never began";
  // The till works on while the agent cannot reach it.
  Till([&](Restaurant& r) {
    r.PrintBill(billed_closed);
    r.CloseOrder(billed_closed);
    r.PrintBill(billed);
  });
  std::string opened = OpenStamped("11", "R-7003", {{"104", 1000}});
  ASSERT_TRUE(WaitUntil([&] { return rk7_->Listening(); })) << "the outage never ended";

  // Closed while unseen, the first one yields its close and check but no bill event.
  std::set<std::string> expected = {Key(billed_closed, "ORDER_OPENED"),
                                    Key(billed_closed, "ORDER_CLOSED"), Key(billed, "ORDER_OPENED"),
                                    Key(billed, "BILL_PRINTED"), Key(opened, "ORDER_OPENED")};
  AwaitEvents(expected);
  AwaitCheck(billed_closed);
  ExpectOnlyThese(expected, /*exactly_once=*/true);
  EXPECT_EQ(Delivered().checks.size(), 1u);
  EXPECT_TRUE(Logged("rk7 poll failed")) << "no poll fell into the outage";
}

TEST_F(OrdersTest, AgentKilledMidDeliveryAndRestartedLosesNothing) {
  StartAgent();
  std::string a = OpenStamped("3", "R-8001", {{"101", 1000}});
  std::string b = OpenStamped("4", "R-8002", {{"102", 1000}});
  std::string c = OpenStamped("11", "R-8003", {{"103", 1000}});
  AwaitEvents({Key(a, "ORDER_OPENED"), Key(b, "ORDER_OPENED"), Key(c, "ORDER_OPENED")});
  Till([&](Restaurant& r) {
    r.PrintBill(a);
    r.PrintBill(b);
  });
  AwaitEvents({Key(a, "BILL_PRINTED"), Key(b, "BILL_PRINTED")});

  // The backend takes its time over the next event, the agent dies while waiting for the
  // answer: the backend has it, the agent does not know.
  backend_->PushFault(sim::Endpoint::kOrders, {.delay = std::chrono::milliseconds(1500)});
  size_t before = backend_->Requests(sim::Endpoint::kOrders).size();
  Till([&](Restaurant& r) { r.CloseOrder(a); });
  ASSERT_TRUE(backend_->AwaitRequests(sim::Endpoint::kOrders, before + 1, kArrival));
  KillAgent();

  // While it is down: another close, a bill, a new order.
  Till([&](Restaurant& r) {
    r.CloseOrder(b);
    r.PrintBill(c);
  });
  std::string d = OpenStamped("12", "R-8004", {{"104", 2000}});
  StartAgent();

  std::set<std::string> expected = {
      Key(a, "ORDER_OPENED"), Key(a, "BILL_PRINTED"), Key(a, "ORDER_CLOSED"),
      Key(b, "ORDER_OPENED"), Key(b, "BILL_PRINTED"), Key(b, "ORDER_CLOSED"),
      Key(c, "ORDER_OPENED"), Key(c, "BILL_PRINTED"), Key(d, "ORDER_OPENED")};
  AwaitEvents(expected);
  AwaitCheck(a);
  AwaitCheck(b);
  ExpectOnlyThese(expected, /*exactly_once=*/false);
  auto got = Delivered();
  int closes = 0;
  for (const auto& e : got.events) closes += e.value("dedupKey", "") == Key(a, "ORDER_CLOSED");
  EXPECT_EQ(closes, 2) << "the kill was meant to fall between the backend taking the event and "
                          "the agent hearing so, and the restarted agent to send it again";
  // A check may arrive twice (sent before the kill, unanswered); never a third order's.
  std::set<std::string> checked;
  for (const auto& ch : got.checks) checked.insert(ch.value("externalRef", ""));
  EXPECT_EQ(checked, (std::set<std::string>{a, b}));
  EXPECT_DOUBLE_EQ(Money(*got.ChecksFor(a)[0], "amount"), 450.0);
  EXPECT_DOUBLE_EQ(Money(*got.ChecksFor(b)[0], "amount"), 520.0);
}

// The data folder on a small file system of its own, filled up and freed by the test. Every
// exit unmounts it, after the agent that uses it has stopped.
class SmallDataDisk {
 public:
  // Moves what the folder holds onto a fresh tmpfs mounted over it; `skip` says why not
  // when mounting is not permitted here.
  SmallDataDisk(const fs::path& data, std::string* skip) : data_(data) {
    const fs::path aside = data_.string() + ".aside";
    fs::rename(data_, aside);
    fs::create_directory(data_);
    if (::mount("tavrix-e2e", data_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
      *skip = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      fs::remove(data_);
      fs::rename(aside, data_);
      return;
    }
    mounted_ = true;
    fs::copy(aside, data_, fs::copy_options::recursive);
    fs::remove_all(aside);
  }
  ~SmallDataDisk() {
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
  }
  // Writes a file until the disk has no room left.
  void Fill() {
    std::FILE* f = std::fopen((data_ / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(64 * 1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    for (size_t n = 4096; n > 0; n /= 2) {  // the last partial blocks
      while (std::fwrite(block.data(), 1, n, f) == n && std::fflush(f) == 0) {
      }
      std::clearerr(f);
    }
    std::fclose(f);
  }
  void Free() { fs::remove(data_ / "filler"); }
  bool ReadOnly() {
    return ::mount("tavrix-e2e", data_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path data_;
  bool mounted_ = false;
};

// A full disk loses nothing and is named for what it is: an order that opens, bills and
// closes while the data folder has no room arrives whole and exactly once as soon as there
// is space again, without waiting for the sweep; `status` says the disk is full meanwhile, and
// RK7 is not blamed. A read-only data folder stops the next start with a line that says so.
TEST_F(OrdersTest, FullDataDiskLosesNothingAndIsNamed) {
  std::string skip;
  SmallDataDisk disk(DataDir(), &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  // The spool's free-space floor is what meets the full disk first; at its default the small
  // disk would be below it from the start.
  SetSpoolLimits(0, 1);
  StartAgent();
  // The first poll has run (and with it the first sweep) before the disk fills.
  std::string warm = OpenStamped("4", "R-9900", {{"101", 1000}});
  AwaitEvents({Key(warm, "ORDER_OPENED")});

  disk.Fill();
  std::string g = OpenStamped("3", "R-9901", {{"102", 1000}});
  ASSERT_TRUE(WaitUntil([&] { return Reads(g) >= 1; }, kArrival)) << "the order was never read";
  Till([&](Restaurant& r) { r.PrintBill(g); });
  ASSERT_TRUE(WaitUntil([&] { return Reads(g) >= 2; }, kArrival)) << "the bill was never read";
  Till([&](Restaurant& r) { r.CloseOrder(g); });
  ASSERT_TRUE(WaitUntil([&] { return Reads(g) >= 3; }, kArrival)) << "the close was never read";
  const std::string full = "the spool is full: new events are held in memory until there is room";
  ASSERT_TRUE(Logged(full));
  EXPECT_EQ(LogRecords(full)[0].value("limit", ""), "FLOOR");
  auto status = RunProcess(exe_, {"status"}, dir_, env_);
  EXPECT_EQ(status.exit_code, 3) << status.out;
  EXPECT_THAT(status.out, HasSubstr("is full"));
  EXPECT_THAT(status.out, HasSubstr("free space in " + DataDir().string()));
  EXPECT_TRUE(Delivered().ChecksFor(g).empty());

  disk.Free();
  const std::set<std::string> expected = {Key(warm, "ORDER_OPENED"), Key(g, "ORDER_OPENED"),
                                          Key(g, "BILL_PRINTED"), Key(g, "ORDER_CLOSED")};
  AwaitEvents(expected);
  AwaitCheck(g);
  ExpectOnlyThese(expected, /*exactly_once=*/true);
  EXPECT_EQ(Delivered().ChecksFor(g).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Logged("the spool has room again"); }, kArrival));
  EXPECT_FALSE(Logged("rk7 poll failed")) << "a full disk is no RK7 failure";
  EXPECT_EQ(LogRecords(full).size(), 1u);

  StopAgent();
  ASSERT_TRUE(disk.ReadOnly());
  auto run = RunProcess(exe_, {"run"}, dir_, env_);
  EXPECT_NE(run.exit_code, 0);
  auto logged = LogRecords("cannot open the state database");
  ASSERT_EQ(logged.size(), 1u) << run.out << run.err;
  EXPECT_THAT(logged[0].value("error", ""),
              HasSubstr("the data folder " + DataDir().string() + " is read-only"));
}

// A long backend outage with orders flowing fills a small spool to its cap and never past it:
// nothing queued is dropped, the fault is named (log, heartbeat, `status`) until the backend
// takes the queue, and then every closed check arrives.
// Check-ins every 5 s, so the heartbeat and `status` tell of the spool within the test.
class SpoolCapTest : public OrdersTest {
 protected:
  void SetUp() override {
    Enroll(kAgentToken, R"({"revision":1,"pollIntervalSeconds":2,"checkinIntervalSeconds":5})");
  }
};

TEST_F(SpoolCapTest, ALongBackendOutageStaysWithinTheCapAndEveryCheckArrives) {
  constexpr int64_t kCap = 5000;  // a few items
  SetSpoolLimits(kCap, 0);
  for (auto e : {sim::Endpoint::kOrders, sim::Endpoint::kChecks}) {
    backend_->PushFault(e, {.status = 503, .body = R"({"error":"maintenance"})", .times = -1});
  }
  // The pending folder's item files, sampled all through the outage.
  std::atomic<bool> sampling{true};
  std::atomic<int64_t> most{0};
  std::thread sampler([&] {
    const fs::path pending = DataDir() / "spool" / "pending";
    while (sampling) {
      int64_t bytes = 0;
      std::error_code ec;
      for (fs::directory_iterator it(pending, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (it->path().extension() == ".json") bytes += int64_t(fs::file_size(it->path(), sec));
      }
      most = std::max<int64_t>(most, bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  StartAgent();

  // Two rounds of orders that open and close: more than the cap holds.
  std::vector<std::string> orders;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> these;
    for (int i = 0; i < 2; ++i) {
      these.push_back(
          OpenStamped(std::to_string(3 + i), fmt::format("R-88{}{}", round, i), {{"101", 1000}}));
    }
    for (const std::string& g : these) {
      ASSERT_TRUE(WaitUntil([&] { return Reads(g) >= 1; }, kArrival)) << g << " unread";
    }
    Till([&](Restaurant& r) {
      for (const std::string& g : these) r.CloseOrder(g);
    });
    orders.insert(orders.end(), these.begin(), these.end());
  }
  const std::string full = "the spool is full: new events are held in memory until there is room";
  ASSERT_TRUE(WaitUntil([&] { return Logged(full); }, kArrival)) << LogTail(20);
  EXPECT_EQ(LogRecords(full)[0].value("limit", ""), "CAP");
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& rec : backend_->Requests(sim::Endpoint::kCheckin)) {
          auto j = json::parse(rec.body, nullptr, false);
          if (j.is_object() && j["stats"].value("spoolFull", false)) return true;
        }
        return false;
      },
      kArrival))
      << "no heartbeat said the spool is full";
  // The status file is rewritten after each check-in.
  Outcome status;
  EXPECT_TRUE(WaitUntil(
      [&] {
        status = RunProcess(exe_, {"status"}, dir_, env_);
        return status.out.find("the spool is full (") != std::string::npos;
      },
      kArrival))
      << status.out;
  EXPECT_EQ(status.exit_code, 3) << status.out;
  EXPECT_THAT(status.out, HasSubstr("until the backend takes the queued items"));

  backend_->ClearFaults();
  // Each endpoint waits out the back-off window the outage left it, then spreads its first
  // delivery over up to that window again, checks and orders each on their own.
  for (const std::string& g : orders) AwaitCheck(g, kRecoveredOutage);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto d = Delivered();
        for (const std::string& g : orders) {
          if (d.Event(Key(g, "ORDER_CLOSED")) == nullptr) return false;
        }
        return true;
      },
      kRecoveredOutage))
      << LogTail(20);
  sampling = false;
  sampler.join();
  EXPECT_LE(most.load(), kCap) << "the pending items went past the cap";
  EXPECT_GT(most.load(), kCap / 2) << "the outage never filled the spool";
  // "sent" is held to the same cap, so with a cap this small it forgets deliveries within
  // seconds and the sweep may queue a check again: at least once, then, not exactly once.
  auto d = Delivered();
  for (const std::string& g : orders) {
    EXPECT_GE(d.ChecksFor(g).size(), 1u) << g;
    EXPECT_NE(d.Event(Key(g, "ORDER_CLOSED")), nullptr) << g;
  }
  ASSERT_TRUE(WaitUntil([&] { return Logged("the spool has room again"); }, kArrival));
}

}  // namespace
}  // namespace tavrix::e2e
