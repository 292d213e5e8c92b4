// The simulator driven through the agent's own client and commands: its replies must read
// back as the model it holds, and its commands must change that model as a till would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/wait_testing.h"
#include "rk7/client.h"
#include "rk7/commands.h"
#include "rk7/errors.h"
#include "rk7/refdata.h"
#include "sim/rk7/server.h"

namespace tavrix::sim::rk7 {
namespace {

using namespace std::chrono_literals;
namespace r = ::tavrix::rk7;
using ::testing::ElementsAre;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<Server>();
    auto st = sim_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    client_ = r::NewClient("127.0.0.1", sim_->Port(), "xml", "xml-pass",
                           r::NewPinner(sim_->Fingerprint()), 10s);
  }

  std::string OpenGuid() {
    return sim_->WithRestaurant([](Restaurant& rest) {
      for (const SimOrder* o : rest.Orders()) {
        if (!o->finished && !o->deleted) return o->guid;
      }
      return std::string();
    });
  }

  std::unique_ptr<Server> sim_;
  std::shared_ptr<r::Client> client_;
};

TEST_F(SimTest, SeededVenueReadsBackThroughTheAgentsReaders) {
  auto info = r::GetSystemInfo({}, *client_);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->RestaurantName, "Тестовый ресторан «Ёлка»");
  EXPECT_EQ(info->RestCode, "512");
  EXPECT_EQ(info->NetName, "MIDSERV");

  auto open = r::GetOrderList({}, *client_, true);
  ASSERT_TRUE(open.has_value()) << open.error().text();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].Key(), "v1:o1");
  EXPECT_EQ((*open)[0].TableCode, "1");
  EXPECT_EQ((*open)[0].OrderSum, 78000);
  EXPECT_FALSE((*open)[0].CreateTime.empty());
  auto all = r::GetOrderList({}, *client_, false);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[1].Finished);
  EXPECT_TRUE((*all)[1].VisitFinished);
  EXPECT_EQ((*all)[1].ToPaySum, 0);

  // Printing repeats the lines inside the check; each line still counts once.
  sim_->WithRestaurant([&](Restaurant& rest) { return rest.PrintBill((*open)[0].Guid); });
  auto order = r::GetOrderByGuid({}, *client_, (*open)[0].Guid);
  ASSERT_TRUE(order.has_value()) << order.error().text();
  EXPECT_EQ(order->Dishes.size(), 2u);
  ASSERT_EQ(order->Dishes[0].Modifiers.size(), 1u);
  EXPECT_EQ(order->Dishes[0].Modifiers[0].Name, "Сметана");
  EXPECT_EQ(order->PrintChecks, 1);
  EXPECT_EQ(order->OrderSum, 78000);
  EXPECT_EQ(order->GrossSum(), 78000);
  EXPECT_EQ(order->Operator.Name, "Иванова Анна");
  EXPECT_FALSE(order->Closed);

  auto closed = r::GetOrderByVisit({}, *client_, "2", "1");
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->Closed);
  EXPECT_TRUE(closed->Paid());
  EXPECT_EQ(closed->PaidSum, 52000);
}

TEST_F(SimTest, ReservationOrderLifecycle) {
  r::NewOrder req;
  req.TableIdent = "2003";
  req.TableCode = "3";
  req.StationCode = "1";
  req.CreatorCode = "9999";
  req.Guests = 0;
  req.OpenTime = "2026-12-20T19:00:00";
  req.Duration = "T01:30:00";
  req.Holder = "Пётр Ильич";
  auto created = r::CreateOrder({}, *client_, req);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_FALSE(created->Guid.empty());
  EXPECT_EQ(created->GuestCount, 1);
  // The windows-1251 request was understood.
  auto reqs = sim_->Requests();
  ASSERT_TRUE(reqs.back().command.has_value());
  EXPECT_EQ(reqs.back().command->At("holder"), "Пётр Ильич");
  EXPECT_EQ(reqs.back().encoding, "windows-1251");

  ASSERT_TRUE(r::UpdateOrderExternalProps({}, *client_, created->Guid, "1",
                                          {{"posReserveRef", "res-77"}, {"reservationCode", "K9"}})
                  .has_value());
  auto list = r::GetOrderList({}, *client_, true);
  ASSERT_TRUE(list.has_value());
  const r::OrderSummary* row = nullptr;
  for (const auto& s : *list) {
    if (s.Guid == created->Guid) row = &s;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->Reserve);
  EXPECT_EQ(row->DurationMinutes, 90);
  EXPECT_EQ(row->CreateTime, "2026-12-20T19:00:00");
  EXPECT_EQ(row->PosReserveRef(), "res-77");
  EXPECT_EQ(row->ReservationCode(), "K9");
  EXPECT_EQ(row->TableIdent, "2003");

  auto read = r::GetOrderByGuid({}, *client_, created->Guid);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->PosReserveRef(), "res-77");
  EXPECT_FALSE(read->HasActivity());

  ASSERT_TRUE(
      r::VoidOrder({}, *client_, created->Visit, created->OrderIdent, "1", "1", "1").has_value());
  auto voided = r::GetOrderByGuid({}, *client_, created->Guid);
  ASSERT_TRUE(voided.has_value());
  EXPECT_TRUE(voided->VoidConfirmed());
  auto after = r::GetOrderList({}, *client_, false);
  ASSERT_TRUE(after.has_value());
  for (const auto& s : *after) EXPECT_NE(s.Guid, created->Guid);

  // A second void and a stamp on the voided order are refused.
  auto again = r::VoidOrder({}, *client_, created->Visit, created->OrderIdent, "1", "1", "1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(r::KindOf(again.error()), r::ErrKind::kCommand);
  auto stamp = r::UpdateOrderExternalProps({}, *client_, created->Guid, "1", {{"x", "y"}});
  ASSERT_FALSE(stamp.has_value());
  EXPECT_EQ(r::KindOf(stamp.error()), r::ErrKind::kCommand);
}

TEST_F(SimTest, TheModelRefusesWhatATillWouldRefuse) {
  r::NewOrder bad_table{"9999", "", "1", "1", 2, "", "", ""};
  auto created = r::CreateOrder({}, *client_, bad_table);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(r::KindOf(created.error()), r::ErrKind::kCommand);

  r::NewOrder bad_station{"2001", "1", "77", "1", 2, "", "", ""};
  EXPECT_FALSE(r::CreateOrder({}, *client_, bad_station).has_value());

  // A void reason that is not for orders cannot void one. A prepaid order without dishes is
  // voided as the till would, its payment left behind on the deleted order.
  std::string guid = OpenGuid();
  EXPECT_FALSE(r::VoidOrder({}, *client_, "1", "1", "1", "1", "2").has_value());
  sim_->WithRestaurant([&](Restaurant& rest) { return rest.Pay(guid, "Наличные", 1000); });
  ASSERT_TRUE(r::VoidOrder({}, *client_, "1", "1", "1", "1", "1").has_value());
  auto voided = r::GetOrderByGuid({}, *client_, guid);
  ASSERT_TRUE(voided.has_value()) << voided.error().text();
  EXPECT_TRUE(voided->Deleted);
  EXPECT_EQ(voided->PaidSum, 1000);
  auto again = r::VoidOrder({}, *client_, "1", "1", "1", "1", "1");
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().text(), ::testing::HasSubstr("already voided"));

  auto missing = r::GetOrderByGuid({}, *client_, "{00000000-0000-0000-0000-000000000000}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(r::KindOf(missing.error()), r::ErrKind::kCommand);

  // A shift open too long stops the till but not its identity.
  sim_->WithRestaurant([](Restaurant& rest) { return rest.shape.shift_too_long = true; });
  auto list = r::GetOrderList({}, *client_, true);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(r::KindOf(list.error()), r::ErrKind::kNotReady);
  EXPECT_TRUE(r::GetSystemInfo({}, *client_).has_value());
}

TEST_F(SimTest, DiscountsChangeTheOrderAndRefusalsAreRecognised) {
  std::string guid = OpenGuid();
  ASSERT_TRUE(r::ApplyOrderDiscount({}, *client_, guid, "1", "10", 5000).has_value());
  ASSERT_TRUE(r::ApplyOrderDiscount({}, *client_, guid, "1", "10", 2000).has_value());
  auto order = r::GetOrderByGuid({}, *client_, guid);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->OrderSum, 71000);
  EXPECT_EQ(order->DiscountTotal(), 7000);
  EXPECT_EQ(order->GrossSum(), 78000);
  EXPECT_EQ(order->EffectiveDiscount(), 7000);

  ASSERT_TRUE(r::ApplyOrderDiscount({}, *client_, guid, "1", "13", 100).has_value());
  auto twice = r::ApplyOrderDiscount({}, *client_, guid, "1", "13", 100);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(r::IsDiscountAlreadyOnOrder(twice.error()));

  auto no_rights = r::ApplyPercentDiscount({}, *client_, guid, "2", "14", 10);
  ASSERT_FALSE(no_rights.has_value());
  EXPECT_TRUE(r::IsDiscountNotPermitted(no_rights.error()));

  sim_->WithRestaurant([](Restaurant& rest) { return rest.shape.save_order_unlicensed = true; });
  auto unlicensed = r::ApplyPercentDiscount({}, *client_, guid, "1", "11", 10);
  ASSERT_FALSE(unlicensed.has_value());
  EXPECT_TRUE(r::IsSaveOrderUnlicensed(unlicensed.error()));
}

TEST_F(SimTest, PercentDiscountFollowsTheOrder) {
  std::string guid = OpenGuid();
  ASSERT_TRUE(r::ApplyPercentDiscount({}, *client_, guid, "1", "11", 10).has_value());
  auto order = r::GetOrderByGuid({}, *client_, guid);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->OrderSum, 70200);
  sim_->WithRestaurant([&](Restaurant& rest) { return rest.AddDish(guid, "104", 1000); });
  order = r::GetOrderByGuid({}, *client_, guid);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->OrderSum, 86400);  // 96000 less 10 %
  EXPECT_EQ(order->GrossSum(), 96000);
}

TEST_F(SimTest, ReferenceListsHonourTheMask) {
  auto tables = r::GetTablesWithParents({}, *client_);
  ASSERT_TRUE(tables.has_value()) << tables.error().text();
  ASSERT_EQ(tables->size(), 6u);
  EXPECT_EQ((*tables)[2].Code, "3");
  EXPECT_EQ((*tables)[2].X, 500);
  EXPECT_EQ((*tables)[2].MaxGuests, 6);
  EXPECT_EQ((*tables)[4].MainParentIdent, "1002");

  // A server that refuses the full mask gives names only, after a second request.
  sim_->WithRestaurant([](Restaurant& rest) { return rest.shape.refuse_star_mask = true; });
  sim_->ClearRequests();
  auto names = r::GetRefItems({}, *client_, "Tables");
  ASSERT_TRUE(names.has_value()) << names.error().text();
  ASSERT_EQ(names->size(), 6u);
  EXPECT_EQ((*names)[2].Name, "Стол 3");
  EXPECT_EQ((*names)[2].X, 0);
  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].command->At("PropMask"), "Items.(*)");
  EXPECT_EQ(reqs[1].command->At("PropMask"), "Items.(Name, Ident, Code)");
  sim_->WithRestaurant([](Restaurant& rest) { return rest.shape.refuse_star_mask = false; });

  auto plans = r::GetHallPlans({}, *client_);
  ASSERT_TRUE(plans.has_value());
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].Hall.Width, 1200);
  EXPECT_EQ((*plans)[0].Placements.size(), 4u);
  EXPECT_EQ((*plans)[1].Placements[1].X, 200);

  auto stations = r::GetStations({}, *client_);
  ASSERT_TRUE(stations.has_value());
  ASSERT_EQ(stations->size(), 2u);
  EXPECT_TRUE((*stations)[0].Cash);
  EXPECT_FALSE((*stations)[1].Cash);

  auto discounts = r::GetDiscounts({}, *client_);
  ASSERT_TRUE(discounts.has_value());
  ASSERT_EQ(discounts->size(), 6u);
  EXPECT_EQ((*discounts)[2].Kind, r::DiscountKind::kMarkup);
  EXPECT_EQ((*discounts)[5].Kind, r::DiscountKind::kPayAsDiscount);
  EXPECT_EQ((*discounts)[1].Value, r::DiscountValue::kPercent);

  auto params = r::GetReserveParams({}, *client_);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->TakeTableMinutes, 15);
  EXPECT_EQ(params->DefaultReserveMinutes, 120);

  auto voids = r::GetDeleteReasons({}, *client_);
  ASSERT_TRUE(voids.has_value());
  ASSERT_EQ(voids->size(), 2u);
  EXPECT_TRUE((*voids)[0].OrderVoid);
  EXPECT_TRUE((*voids)[1].WriteOff);

  auto employees = r::GetEmployees({}, *client_);
  auto roles = r::GetRoles({}, *client_);
  ASSERT_TRUE(employees.has_value() && roles.has_value());
  EXPECT_EQ(employees->size(), 3u);
  EXPECT_EQ((*employees)[1].RoleIdent, "302");
  EXPECT_EQ(roles->size(), 2u);
}

TEST_F(SimTest, RequestsThatAreNotAQueryAreRefusedAndRecorded) {
  auto junk = client_->Do({}, "<?xml version=\"1.0\"?><Other/>");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(r::KindOf(junk.error()), r::ErrKind::kCommand);  // HTTP 400 with an XML refusal
  auto broken = client_->Do({}, "<RK7Query><RK7CMD");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(r::KindOf(broken.error()), r::ErrKind::kCommand);
  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].cmd, "");
  EXPECT_FALSE(reqs[1].command.has_value());
  EXPECT_TRUE(reqs[1].authorized);
}

// The staff controls under /_sim/, over HTTPS without authentication.
class ControlTest : public SimTest {
 protected:
  struct Answer {
    int status = 0;
    nlohmann::json body;
  };
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::SSLClient cli("127.0.0.1", sim_->Port());
    cli.enable_server_certificate_verification(false);
    auto res = method == "GET"      ? cli.Get(path)
               : method == "DELETE" ? cli.Delete(path)
                                    : cli.Post(path, body, "application/json");
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }
  // GUIDs hold braces, which a path carries percent-encoded.
  static std::string PathOf(const std::string& guid, const std::string& action) {
    std::string path = "/_sim/orders/";
    for (char c : guid) path += c == '{' ? "%7B" : c == '}' ? "%7D" : std::string(1, c);
    return path + "/" + action;
  }
};

TEST_F(ControlTest, StaffActionsChangeTheOrderAsTheAgentReadsIt) {
  size_t recorded = sim_->RequestCount();
  Answer opened = Call("POST", "/_sim/orders", R"({"table":"3","guests":4})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::string guid = opened.body.value("guid", "");
  ASSERT_FALSE(guid.empty());
  EXPECT_EQ(opened.body.value("ident", 0), 1);

  EXPECT_EQ(Call("POST", PathOf(guid, "props"), R"({"name":"posReserveRef","value":"R-7"})").status,
            200);
  EXPECT_EQ(Call("POST", PathOf(guid, "dishes"), R"({"code":"101","quantity":2000})").status, 200);
  EXPECT_EQ(Call("POST", PathOf(guid, "bill")).status, 200);
  EXPECT_EQ(Call("POST", PathOf(guid, "pay"), R"({"amount":10000,"currency":"Карта"})").status,
            200);
  // The control requests are not the agent's: nothing was recorded.
  EXPECT_EQ(sim_->RequestCount(), recorded);

  auto order = r::GetOrderByGuid({}, *client_, guid);
  ASSERT_TRUE(order.has_value()) << order.error().text();
  EXPECT_EQ(order->Visit, std::to_string(opened.body.value("visit", 0)));
  EXPECT_EQ(order->TableCode, "3");
  EXPECT_EQ(order->GuestCount, 4);
  EXPECT_EQ(order->PosReserveRef(), "R-7");
  EXPECT_EQ(order->OrderSum, 90000);
  EXPECT_EQ(order->PaidSum, 10000);
  EXPECT_EQ(order->PrintChecks, 1);
  EXPECT_FALSE(order->Closed);

  EXPECT_EQ(Call("POST", PathOf(guid, "close")).status, 200);
  order = r::GetOrderByGuid({}, *client_, guid);
  ASSERT_TRUE(order.has_value());
  EXPECT_TRUE(order->Closed);
  EXPECT_EQ(order->PaidSum, 90000);
  ASSERT_EQ(order->Payments.size(), 2u);
  EXPECT_EQ(order->Payments[0].Name, "Карта");

  Answer list = Call("GET", "/_sim/orders");
  ASSERT_EQ(list.status, 200);
  ASSERT_TRUE(list.body.is_array());
  const nlohmann::json* row = nullptr;
  for (const auto& o : list.body) {
    if (o.value("guid", "") == guid) row = &o;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_EQ((*row)["finished"], true);
  EXPECT_EQ((*row)["paid"], 90000);
  EXPECT_EQ((*row)["props"]["posReserveRef"], "R-7");

  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", PathOf(guid, "dishes"), R"({"code":"101"})", 409},  // the order is closed
      {"POST", PathOf("{NOPE}", "bill"), "", 404},
      {"POST", PathOf(guid, "juggle"), "", 404},
      {"POST", "/_sim/orders", R"({"table":"99"})", 404},
      {"POST", "/_sim/orders", R"({"guests":2})", 400},
      {"POST", "/_sim/orders", "[1]", 400},
      {"POST", PathOf(guid, "props"), R"({"value":"x"})", 400},
      {"POST", "/_sim/outage", R"({"seconds":0})", 400},
      {"GET", "/_sim/nothing", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    EXPECT_EQ(Call(c.method, c.path, c.body).status, c.status);
  }
}

TEST_F(ControlTest, DeletedOrdersStayReadableAndRemovedOnesVanish) {
  std::string paid = OpenGuid();
  std::string empty = Call("POST", "/_sim/orders", R"({"table":"11"})").body.value("guid", "");
  ASSERT_FALSE(empty.empty());
  sim_->WithRestaurant([&](Restaurant& rest) { return rest.Pay(paid, "Наличные", 1000); });
  // The till's manager deletes an order that money was taken for.
  EXPECT_EQ(Call("POST", PathOf(paid, "delete")).status, 200);
  EXPECT_EQ(Call("POST", PathOf(empty, "delete"), R"({"reason":"1"})").status, 200);
  EXPECT_EQ(Call("POST", PathOf(paid, "delete")).status, 409);

  auto gone_paid = r::GetOrderByGuid({}, *client_, paid);
  ASSERT_TRUE(gone_paid.has_value()) << gone_paid.error().text();
  EXPECT_TRUE(gone_paid->Deleted);
  EXPECT_TRUE(gone_paid->Paid());
  EXPECT_FALSE(gone_paid->VoidConfirmed());
  auto gone_empty = r::GetOrderByGuid({}, *client_, empty);
  ASSERT_TRUE(gone_empty.has_value());
  EXPECT_TRUE(gone_empty->VoidConfirmed());

  auto guids = [&](bool only_opened) {
    std::vector<std::string> out;
    auto list = r::GetOrderList({}, *client_, only_opened);
    EXPECT_TRUE(list.has_value());
    if (list) {
      for (const auto& s : *list) out.push_back(s.Guid);
    }
    return out;
  };
  EXPECT_THAT(guids(true), ::testing::IsEmpty());
  EXPECT_THAT(guids(false), ::testing::Not(::testing::Contains(paid)));
  // With the knob on, the full list shows deleted orders as finished rows; never the open one.
  sim_->WithRestaurant([](Restaurant& rest) { return rest.shape.list_deleted = true; });
  EXPECT_THAT(guids(true), ::testing::IsEmpty());
  auto all = r::GetOrderList({}, *client_, false);
  ASSERT_TRUE(all.has_value());
  int deleted_rows = 0;
  for (const auto& s : *all) {
    if (s.Guid != paid && s.Guid != empty) continue;
    ++deleted_rows;
    EXPECT_TRUE(s.Finished);
    EXPECT_TRUE(s.VisitFinished);
  }
  EXPECT_EQ(deleted_rows, 2);

  EXPECT_EQ(Call("POST", PathOf(paid, "remove")).status, 200);
  auto vanished = r::GetOrderByGuid({}, *client_, paid);
  ASSERT_FALSE(vanished.has_value());
  EXPECT_EQ(r::KindOf(vanished.error()), r::ErrKind::kCommand);
  EXPECT_THAT(guids(false), ::testing::Not(::testing::Contains(paid)));
}

TEST_F(ControlTest, DiscountLinesAndFaultsOnDemand) {
  std::string guid = OpenGuid();  // 78000 of dishes
  // A service markup raises the sum; a manual amount discount lowers it; deleting it undoes it.
  EXPECT_EQ(Call("POST", PathOf(guid, "discounts"), R"({"code":"12","amount":1000})").status, 200);
  EXPECT_EQ(Call("POST", PathOf(guid, "discounts"), R"({"code":"13","amount":3000})").status, 200);
  auto order = r::GetOrderByGuid({}, *client_, guid);
  ASSERT_TRUE(order.has_value()) << order.error().text();
  EXPECT_EQ(order->OrderSum, 78000 + 7800 - 3000);
  EXPECT_EQ(Call("POST", PathOf(guid, "discount-delete"), R"({"index":1})").status, 200);
  EXPECT_EQ(Call("POST", PathOf(guid, "discount-delete"), R"({"index":1})").status, 409);
  Answer list = Call("GET", "/_sim/orders");
  ASSERT_EQ(list.status, 200);
  for (const auto& o : list.body) {
    if (o.value("guid", "") != guid) continue;
    EXPECT_EQ(o["sum"], 78000 + 7800);
    ASSERT_EQ(o["discounts"].size(), 2u);
    EXPECT_EQ(o["discounts"][1]["deleted"], true);
    EXPECT_EQ(o["dishes"], 2);
  }

  // A refusal by number for the next SaveOrder, then one that only delays, then the model.
  ASSERT_EQ(Call("POST", "/_sim/faults", R"({"cmd":"SaveOrder","code":"3149"})").status, 200);
  ASSERT_EQ(Call("POST", "/_sim/faults", R"({"cmd":"SaveOrder","delayMs":200,"pass":true})").status,
            200);
  auto refused = r::ApplyOrderDiscount({}, *client_, guid, "1", "10", 500);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(r::IsDiscountNotPermitted(refused.error()));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(r::ApplyOrderDiscount({}, *client_, guid, "1", "10", 500).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  order = r::GetOrderByGuid({}, *client_, guid);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->OrderSum, 78000 + 7800 - 500);

  // A CreateOrder the till carries out while its reply is lost on the way.
  const size_t orders = sim_->WithRestaurant([](Restaurant& r) { return r.Orders().size(); });
  ASSERT_EQ(Call("POST", "/_sim/faults",
                 R"({"cmd":"CreateOrder","apply":true,"status":502,"body":"bad gateway"})")
                .status,
            200);
  r::NewOrder req;
  req.TableIdent = "2001";
  req.TableCode = "1";
  req.StationCode = "1";
  req.CreatorCode = "9999";
  auto lost = r::CreateOrder({}, *client_, req);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(r::KindOf(lost.error()), r::ErrKind::kUnreachable) << lost.error().text();
  EXPECT_EQ(sim_->WithRestaurant([](Restaurant& r) { return r.Orders().size(); }), orders + 1);

  // Cleared faults answer nothing more.
  ASSERT_EQ(Call("POST", "/_sim/faults", R"({"cmd":"GetOrder","code":"9","times":-1})").status,
            200);
  EXPECT_FALSE(r::GetOrderByGuid({}, *client_, guid).has_value());
  EXPECT_FALSE(r::GetOrderByGuid({}, *client_, guid).has_value());
  EXPECT_EQ(Call("DELETE", "/_sim/faults").status, 200);
  EXPECT_TRUE(r::GetOrderByGuid({}, *client_, guid).has_value());
  struct Case {
    std::string body;
    int status;
  } cases[] = {{R"({"times":0})", 400},
               {R"({"delayMs":-1})", 400},
               {R"({"code":3})", 200},
               {R"({"cmd":1})", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call("POST", "/_sim/faults", c.body).status, c.status);
  }
  sim_->ClearFaults();
}

// The situations of a real till the agent must get right, each set up over the controls.
TEST_F(ControlTest, TillSituationsOnDemand) {
  Answer opened = Call("POST", "/_sim/orders", R"({"table":"3","guests":2})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string guid = opened.body.value("guid", "");
  ASSERT_EQ(Call("POST", PathOf(guid, "dishes"), R"({"code":"101"})").status, 200);  // 450.00

  // A 10 % service charge is a discount-list line that raises the sum by 45.00; the booked
  // 10 % discount takes the same back, in either order.
  ASSERT_EQ(Call("POST", PathOf(guid, "discounts"), R"({"code":"12","amount":1000})").status, 200);
  auto order = r::GetOrderByGuid({}, *client_, guid);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->OrderSum, 49500);
  ASSERT_EQ(order->Discounts.size(), 1u);
  EXPECT_EQ(order->Discounts[0].Kind, r::DiscountKind::kMarkup) << "a positive discountSum";
  ASSERT_TRUE(r::ApplyOrderDiscount({}, *client_, guid, "1", "10", 4500).has_value());
  order = r::GetOrderByGuid({}, *client_, guid);
  EXPECT_EQ(order->OrderSum, 45000);
  EXPECT_EQ(order->GrossSum(), 45000);
  EXPECT_EQ(order->EffectiveDiscount(), 4500);

  // A dish no discount takes from: an amount line takes only what the rest allows.
  ASSERT_EQ(Call("POST", PathOf(guid, "dishes"), R"({"code":"105"})").status, 200);  // 3000.00
  ASSERT_TRUE(r::ApplyOrderDiscount({}, *client_, guid, "1", "10", 100000).has_value());
  order = r::GetOrderByGuid({}, *client_, guid);
  // The charge is 10 % of 3450.00; the 450.00 dish is free now, the wine is not discounted.
  EXPECT_EQ(order->OrderSum, 300000 + 34500);

  // Deposits covering the running total leave the order open.
  ASSERT_EQ(Call("POST", PathOf(guid, "pay"), R"({"amount":400000})").status, 200);
  order = r::GetOrderByGuid({}, *client_, guid);
  EXPECT_EQ(order->UnpaidSum, 0);
  EXPECT_FALSE(order->Closed);

  // A row listed twice; a lookup refused as busy; the order moved to another visit.
  ASSERT_EQ(Call("POST", PathOf(guid, "listed-twice"), R"({"on":true})").status, 200);
  auto rows = r::GetOrderList({}, *client_, true);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(std::ranges::count(*rows, guid, &r::OrderSummary::Guid), 2);
  ASSERT_EQ(Call("POST", PathOf(guid, "refuse-lookup"), R"({"on":true})").status, 200);
  auto refused = r::GetOrderByGuid({}, *client_, guid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(r::KindOf(refused.error()), r::ErrKind::kCommand);
  ASSERT_EQ(Call("POST", PathOf(guid, "refuse-lookup"), R"({"on":false})").status, 200);
  const std::string visit = order->Visit;
  ASSERT_EQ(Call("POST", PathOf(guid, "move"), "{}").status, 200);
  order = r::GetOrderByGuid({}, *client_, guid);
  ASSERT_TRUE(order.has_value());
  EXPECT_NE(order->Visit, visit);
  EXPECT_EQ(order->OrderIdent, "1");
  EXPECT_EQ(order->OrderSum, 300000 + 34500) << "moved with its lines";

  // A finished order stays in the open list when the till says so.
  Answer second = Call("POST", "/_sim/orders", R"({"table":"4","guests":2})");
  const std::string other = second.body.value("guid", "");
  ASSERT_EQ(Call("POST", "/_sim/shape", R"({"finishedInOpenList":true})").status, 200);
  sim_->WithRestaurant([&](Restaurant& rest) {
    SimVisit* v = nullptr;
    SimOrder* o = rest.FindOrder(other);
    rest.FindOrder(std::stoll(order->Visit), 1, &v);
    v->orders.push_back(*o);  // a second order of the moved visit, finished
    v->orders.back().guid = "{FINISHED-IN-OPEN-VISIT}";
    v->orders.back().ident = 2;
    v->orders.back().finished = true;
    return true;
  });
  rows = r::GetOrderList({}, *client_, true);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(
      std::ranges::count(*rows, std::string("{FINISHED-IN-OPEN-VISIT}"), &r::OrderSummary::Guid),
      1);
  EXPECT_EQ(Call("POST", "/_sim/shape", R"({"finishedInOpenList":1})").status, 400);

  // A fault for one order only: its GetOrder hangs (here briefly) and then fails; the others'
  // are answered.
  nlohmann::json fault = {{"cmd", "GetOrder"}, {"guid", other}, {"times", -1}, {"delayMs", 300},
                          {"status", 503},     {"code", ""},    {"text", ""},  {"body", "busy"}};
  ASSERT_EQ(Call("POST", "/_sim/faults", fault.dump()).status, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(r::GetOrderByGuid({}, *client_, other).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(r::GetOrderByGuid({}, *client_, guid).has_value());
  EXPECT_FALSE(r::GetOrderByGuid({}, *client_, other).has_value());
  sim_->ClearFaults();
  EXPECT_TRUE(r::GetOrderByGuid({}, *client_, other).has_value());
}

TEST_F(ControlTest, OutageRefusesConnectionsThenServesTheSameTill) {
  const int port = sim_->Port();
  const std::string pin = sim_->Fingerprint();
  ASSERT_TRUE(r::GetOrderList({}, *client_, true).has_value());  // a kept-alive connection
  EXPECT_TRUE(sim_->Listening());
  ASSERT_EQ(Call("POST", "/_sim/outage", R"({"seconds":1})").status, 200);
  ASSERT_TRUE(WaitUntil([&] { return !sim_->Listening(); })) << "the outage never began";
  auto down = r::GetOrderList({}, *client_, true);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(r::KindOf(down.error()), r::ErrKind::kUnreachable) << down.error().text();

  ASSERT_TRUE(WaitUntil([&] { return sim_->Listening(); })) << "the outage never ended";
  EXPECT_EQ(sim_->Port(), port);
  EXPECT_EQ(sim_->Fingerprint(), pin);
  auto up = r::GetOrderList({}, *client_, true);  // the same pinned client
  ASSERT_TRUE(up.has_value()) << up.error().text();
  EXPECT_EQ(up->size(), 1u);

  // Stop ends an outage that is still waiting, without listening again.
  sim_->Outage(std::chrono::minutes(5));
  ASSERT_TRUE(WaitUntil([&] { return !sim_->Listening(); }));
  sim_->Stop();
  EXPECT_FALSE(sim_->Listening());
}

}  // namespace
}  // namespace tavrix::sim::rk7
