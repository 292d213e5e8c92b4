#include "commands/refs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log_testing.h"
#include "checkin/dispatch.h"
#include "commands/refs_internal.h"
#include "rk7/errors.h"
#include "rk7/xml.h"
#include "sim/rk7/doer_testing.h"
#include "sim/rk7/restaurant.h"
#include "sim/rk7/xml_doc.h"

namespace tavrix::commands {
namespace {

using sim::rk7::SimDoer;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Grouping ----

rk7::HallPlan Plan(std::string ident, int64_t w, int64_t h,
                   std::vector<rk7::TablePlacement> places = {}) {
  rk7::HallPlan p;
  p.Hall.Ident = ident;
  p.Hall.Code = "c" + ident;
  p.Hall.Name = "Hall " + ident;
  p.Hall.Width = w;
  p.Hall.Height = h;
  p.Placements = std::move(places);
  return p;
}

rk7::RefItem Table(std::string ident, std::string parent, int64_t x = 0, int64_t y = 0,
                   int64_t w = 0, int64_t h = 0) {
  rk7::RefItem t;
  t.Ident = ident;
  t.Code = ident;
  t.Name = "T" + ident;
  t.X = x;
  t.Y = y;
  t.Width = w;
  t.Height = h;
  t.MaxGuests = 4;
  t.MainParentIdent = std::move(parent);
  return t;
}

json Halls(const std::vector<wire::SyncHall>& halls) {
  wire::SyncTablesResultPayload p;
  p.halls = halls;
  return json::parse(wire::ToJSON(p))["halls"];
}

TEST(GroupTablesByHallTest, PutsEveryTableIntoOneHall) {
  struct Case {
    std::string Name;
    std::vector<rk7::HallPlan> Plans;
    std::vector<rk7::RefItem> Tables;
    std::string Want;  // the "halls" JSON
  };
  const Case cases[] = {
      {"one hall takes the tables whose parent is no hall",
       {Plan("H1", 800, 600)},
       {Table("1", "99", 10, 20, 60, 60), Table("2", "")},
       R"([{"ident":"H1","code":"cH1","name":"Hall H1","layoutWidth":800,"layoutHeight":600,
            "tables":[{"ident":"1","code":"1","name":"T1","x":10,"y":20,"width":60,"height":60,
                       "maxGuests":4},
                      {"ident":"2","code":"2","name":"T2","width":50,"height":50,
                       "maxGuests":4}]}])"},
      {"parent first, then the placing plan, then the catch-all hall last",
       {Plan("H1", 800, 600, {{"2", 5, 6}, {"3", 7, 8}}), Plan("H2", 400, 300),
        Plan("H3", 100, 100)},
       {Table("1", "H2", 30, 40, 60, 60), Table("2", ""), Table("3", "H2"),
        Table("4", "77", 100, 200, 20, 10)},
       R"([{"ident":"H1","code":"cH1","name":"Hall H1","layoutWidth":800,"layoutHeight":600,
            "tables":[{"ident":"2","code":"2","name":"T2","x":5,"y":6,"width":50,"height":50,
                       "maxGuests":4}]},
           {"ident":"H2","code":"cH2","name":"Hall H2","layoutWidth":400,"layoutHeight":300,
            "tables":[{"ident":"1","code":"1","name":"T1","x":30,"y":40,"width":60,"height":60,
                       "maxGuests":4},
                      {"ident":"3","code":"3","name":"T3","x":7,"y":8,"width":50,"height":50,
                       "maxGuests":4}]},
           {"ident":"H3","code":"cH3","name":"Hall H3","layoutWidth":100,"layoutHeight":100,
            "tables":[]},
           {"ident":"rk7-unassigned","name":"Столы RK7","layoutWidth":160,"layoutHeight":250,
            "tables":[{"ident":"4","code":"4","name":"T4","x":100,"y":200,"width":20,
                       "height":10,"maxGuests":4}]}])"},
      {"no hall plans: the catch-all hall is sized by its positioned tables",
       {},
       {Table("1", "", 10, 20, 100, 60), Table("2", "", 300, 0), Table("3", "", 0, 0, 900, 900)},
       R"([{"ident":"rk7-unassigned","name":"Столы RK7","layoutWidth":390,"layoutHeight":120,
            "tables":[{"ident":"1","code":"1","name":"T1","x":10,"y":20,"width":100,
                       "height":60,"maxGuests":4},
                      {"ident":"2","code":"2","name":"T2","x":300,"y":0,"width":50,
                       "height":50,"maxGuests":4},
                      {"ident":"3","code":"3","name":"T3","width":900,"height":900,
                       "maxGuests":4}]}])"},
      {"a plan without width grows to its tables, never below its own size",
       {Plan("H1", 0, 100, {{"1", 100, 200}}), Plan("H2", 0, 900, {{"2", 100, 200}})},
       {Table("1", "", 0, 0, 80, 40), Table("2", "", 0, 0, 80, 40)},
       R"([{"ident":"H1","code":"cH1","name":"Hall H1","layoutWidth":220,"layoutHeight":280,
            "tables":[{"ident":"1","code":"1","name":"T1","x":100,"y":200,"width":80,
                       "height":40,"maxGuests":4}]},
           {"ident":"H2","code":"cH2","name":"Hall H2","layoutWidth":220,"layoutHeight":900,
            "tables":[{"ident":"2","code":"2","name":"T2","x":100,"y":200,"width":80,
                       "height":40,"maxGuests":4}]}])"},
      {"a placement at (0, 0) is a position, an own (0, 0) is none",
       {Plan("H1", 0, 0, {{"1", 0, 0}})},
       {Table("1", "H1", 30, 40), Table("2", "H1", 0, 0), Table("3", "H1", 0, 70)},
       R"([{"ident":"H1","code":"cH1","name":"Hall H1","layoutWidth":90,"layoutHeight":160,
            "tables":[{"ident":"1","code":"1","name":"T1","x":0,"y":0,"width":50,"height":50,
                       "maxGuests":4},
                      {"ident":"2","code":"2","name":"T2","width":50,"height":50,
                       "maxGuests":4},
                      {"ident":"3","code":"3","name":"T3","x":0,"y":70,"width":50,
                       "height":50,"maxGuests":4}]}])"},
      {"a hall whose tables have no position keeps no layout",
       {Plan("H1", 0, 0), Plan("H2", 0, 0)},
       {Table("1", "H1")},
       R"([{"ident":"H1","code":"cH1","name":"Hall H1",
            "tables":[{"ident":"1","code":"1","name":"T1","width":50,"height":50,
                       "maxGuests":4}]},
           {"ident":"H2","code":"cH2","name":"Hall H2","tables":[]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Halls(groupTablesByHall(c.Plans, c.Tables)), json::parse(c.Want));
  }
}

// ---- RK7 in process ----

Error Refused(std::string msg, std::string code = {}) {
  return rk7::MakeError(rk7::ErrKind::kCommand, std::move(msg), std::move(code));
}
Error Unreachable() { return rk7::MakeError(rk7::ErrKind::kUnreachable, "connection refused"); }

TEST(SyncTablesTest, AnswersTheHallsOfTheVenue) {
  SimDoer rk7;
  rk7.restaurant.tables.push_back({"2099", "99", "Бар", "", 700, 30, 0, 0, 0});
  wire::CommandResult r = execSyncTables({}, rk7);
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  EXPECT_EQ(r.error, "");
  json halls = json::parse(r.payload)["halls"];
  ASSERT_EQ(halls.size(), 3u);
  EXPECT_EQ(halls[0]["ident"], "1001");
  EXPECT_EQ(halls[0]["name"], "Основной зал");
  EXPECT_EQ(halls[0]["layoutWidth"], 1200);
  EXPECT_EQ(halls[0]["tables"].size(), 4u);
  EXPECT_EQ(halls[1]["ident"], "1002");
  EXPECT_EQ(halls[1]["tables"][1],
            json::parse(R"({"ident":"2006","code":"12","name":"Веранда 2","x":200,"y":50,
                            "width":60,"height":60,"maxGuests":2})"));
  EXPECT_EQ(halls[2], json::parse(R"({"ident":"rk7-unassigned","name":"Столы RK7",
      "layoutWidth":790,"layoutHeight":120,
      "tables":[{"ident":"2099","code":"99","name":"Бар","x":700,"y":30,"width":50,
                 "height":50}]})"));
}

TEST(SyncTablesTest, AFailedReadAnswersItsOutcomeWithoutPayload) {
  struct Case {
    std::string Ref;
    Error Err;
    std::string_view Outcome;
  };
  const Case cases[] = {
      {"HallPlans", Refused("no rights"), checkin::kOutcomeFailed},
      {"HallPlans", Unreachable(), checkin::kOutcomeRetryable},
      {"Tables", Refused("no rights"), checkin::kOutcomeFailed},
      {"Tables", rk7::MakeError(rk7::ErrKind::kAuthFailed, "HTTP 401"), checkin::kOutcomeRetryable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ref + " " + c.Err.text());
    SimDoer rk7;
    rk7.failures.emplace(c.Ref, c.Err);
    wire::CommandResult r = execSyncTables({}, rk7);
    EXPECT_EQ(r.outcome, c.Outcome);
    EXPECT_EQ(r.error, c.Err.text());
    EXPECT_EQ(r.payload, "");
  }
}

TEST(ReadReferencesTest, AnswersTheFourSections) {
  SimDoer rk7;
  rk7.restaurant.stations[1].net_name = "";
  rk7.restaurant.employees.push_back({"7", "Без роли", "999"});
  auto capture = std::make_shared<log::CaptureHandler>();
  wire::CommandResult r = execReadReferences({}, rk7, log::Logger(capture));
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  json p = json::parse(r.payload);
  EXPECT_EQ(p["serverVersion"], "7.24.4.19");
  EXPECT_EQ(p["stations"], json::parse(R"({"items":[
      {"code":"1","name":"Касса 1","netName":"CASH1","kind":"CASH"},
      {"code":"2","name":"Планшет официанта","netName":null,"kind":"OTHER"}],"error":null})"));
  EXPECT_EQ(p["employees"], json::parse(R"({"items":[
      {"code":"1","name":"Администратор","roleCode":"1","roleName":"Менеджер"},
      {"code":"2","name":"Иванова Анна","roleCode":"2","roleName":"Официант"},
      {"code":"9999","name":"XML интерфейс","roleCode":"1","roleName":"Менеджер"},
      {"code":"7","name":"Без роли","roleCode":null,"roleName":null}],"error":null})"));
  EXPECT_EQ(p["deleteReasons"], json::parse(R"({"items":[
      {"code":"1","name":"Ошибка официанта","writeOff":false,"orderVoid":true},
      {"code":"2","name":"Порча продукта","writeOff":true,"orderVoid":false}],"error":null})"));
  ASSERT_EQ(p["discounts"]["items"].size(), 6u);
  EXPECT_EQ(p["discounts"]["error"], nullptr);
  EXPECT_EQ(p["discounts"]["items"][0],
            json::parse(R"({"code":"10","name":"Бронь: сумма","kind":"DISCOUNT",
                            "valueType":"AMOUNT","manualEntry":true,"onOrder":true})"));

  auto logged = capture->WithMessage("references read");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::kInfo);
  for (auto [key, n] : {std::pair{"stations", "2"}, std::pair{"employees", "4"},
                        std::pair{"deleteReasons", "2"}, std::pair{"discounts", "6"}}) {
    const log::Value* v = log::FindAttr(logged[0], key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(v->Text(), n) << key;
  }
}

TEST(ReadReferencesTest, RefusalsLeaveGapsInsteadOfFailing) {
  SimDoer rk7;
  rk7.failures.emplace("GetSystemInfo", Refused("no system info"));
  rk7.failures.emplace("ROLES", Refused("no roles"));
  rk7.failures.emplace("DISCOUNTS", Refused("no discounts", "17"));
  auto capture = std::make_shared<log::CaptureHandler>();
  wire::CommandResult r = execReadReferences({}, rk7, log::Logger(capture));
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  json p = json::parse(r.payload);

  EXPECT_FALSE(p.contains("serverVersion"));
  EXPECT_EQ(p["discounts"],
            (json{{"items", json::array()}, {"error", Refused("no discounts", "17").text()}}));
  ASSERT_EQ(p["employees"]["items"].size(), 3u);
  for (const json& e : p["employees"]["items"]) {
    EXPECT_EQ(e["roleCode"], nullptr);
    EXPECT_EQ(e["roleName"], nullptr);
  }
  EXPECT_EQ(p["stations"]["items"].size(), 2u);
  EXPECT_EQ(p["deleteReasons"]["items"].size(), 2u);

  for (const char* msg : {"READ_REFERENCES: GetSystemInfo refused, reporting no server version",
                          "READ_REFERENCES: ROLES refused, employees go out without roles"}) {
    auto logged = capture->WithMessage(msg);
    ASSERT_EQ(logged.size(), 1u) << msg;
    EXPECT_EQ(logged[0].level, log::kWarn);
    ASSERT_NE(log::FindAttr(logged[0], "error"), nullptr);
  }
  EXPECT_EQ(capture->WithMessage("references read").size(), 1u);
}

TEST(ReadReferencesTest, AnyOtherFailureMakesTheCommandRetryable) {
  struct Case {
    std::string Failing;
    Error Err;
    std::string WantPrefix;  // of the error text
  };
  const Case cases[] = {
      {"GetSystemInfo", Unreachable(), "rk7 UNREACHABLE"},
      {"CASHES", Unreachable(), "read CASHES: rk7 UNREACHABLE"},
      {"ROLES", rk7::MakeError(rk7::ErrKind::kTlsError, "pin mismatch"), "read ROLES: rk7 TLS"},
      {"EMPLOYEES", Unreachable(), "read EMPLOYEES: rk7 UNREACHABLE"},
      {"ORDERVOIDS", Unreachable(), "read ORDERVOIDS: rk7 UNREACHABLE"},
      // Not ready is no refusal of the reference: the till will answer later.
      {"DISCOUNTS", rk7::MakeError(rk7::ErrKind::kNotReady, "shift open too long"),
       "read DISCOUNTS: rk7 NOT_READY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Failing);
    SimDoer rk7;
    rk7.failures.emplace(c.Failing, c.Err);
    auto capture = std::make_shared<log::CaptureHandler>();
    wire::CommandResult r = execReadReferences({}, rk7, log::Logger(capture));
    EXPECT_EQ(r.outcome, checkin::kOutcomeRetryable);
    EXPECT_THAT(r.error, StartsWith(c.WantPrefix));
    EXPECT_THAT(r.error, HasSubstr(c.Err.text()));
    EXPECT_EQ(r.payload, "");
    EXPECT_TRUE(capture->WithMessage("references read").empty());
  }
}

TEST(ReferenceConversionTest, DiscountKindsAndValueTypes) {
  struct Case {
    int Kind, Value;
    std::string WantKind, WantValue;
  };
  const Case cases[] = {
      {0, 0, "DISCOUNT", "UNKNOWN"}, {1, 1, "MARKUP", "AMOUNT"},      {2, 2, "PAYMENT", "PERCENT"},
      {3, 3, "DISCOUNT", "UNKNOWN"}, {-1, -1, "DISCOUNT", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Kind) + "/" + std::to_string(c.Value));
    rk7::DiscountType d{"5",
                        "Скидка",
                        static_cast<rk7::DiscountKind>(c.Kind),
                        static_cast<rk7::DiscountValue>(c.Value),
                        true,
                        false};
    wire::RefDiscount w = DiscountOf(d);
    EXPECT_EQ(w.kind, c.WantKind);
    EXPECT_EQ(w.value_type, c.WantValue);
    EXPECT_EQ(w.code, "5");
    EXPECT_TRUE(w.manual_entry);
    EXPECT_FALSE(w.on_order);
  }

  // A role with an empty code or name gives null for that value only.
  RolesByIdent roles{{"7", rk7::Role{"7", "", "Бармен"}}};
  wire::RefEmployee e = internal::EmployeeOf(rk7::Employee{"3", "Пётр", "7"}, roles);
  EXPECT_EQ(e.role_code, std::nullopt);
  EXPECT_EQ(e.role_name, "Бармен");
}

}  // namespace
}  // namespace tavrix::commands
