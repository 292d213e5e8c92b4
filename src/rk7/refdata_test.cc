#include "rk7/refdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "rk7/errors.h"
#include "rk7/fake_doer_test.h"
#include "rk7/request.h"

namespace tavrix::rk7 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

NodePtr MustParse(std::string_view doc) {
  auto r = ParseXML(doc);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : nullptr;
}

std::string RefRequest(std::string_view ref, std::string_view mask) {
  return std::string(kRequestDeclaration) +
         "<RK7Query><RK7CMD CMD=\"GetRefData\" OnlyActive=\"1\" PropMask=\"" + std::string(mask) +
         "\" RefName=\"" + std::string(ref) + "\"></RK7CMD></RK7Query>";
}

constexpr std::string_view kTables = R"(<RK7QueryResult Status="Ok"><RK7Reference>
  <Items>
    <Item Ident="1001" Code="5" Name="Стол 5" Left="10" Top="20" PlanWidth="30" Height="40"
          MaxGuests="4" MainParentIdent=" 77 "/>
    <Item Ident="1002" Code="6" Name="Стол 6"/>
  </Items></RK7Reference></RK7QueryResult>)";

TEST(RefDataTest, MaskFallbackMovesOnOnlyAfterARefusal) {
  FakeDoer doer;
  doer.Fail(Refusal("Unknown property (CMD=GetRefData)", "101"));
  doer.Reply(R"(<R Status="Ok"><Item Ident="1" Code="5" Name="T"/></R>)");
  auto items = GetRefItems({}, doer, "Tables");
  ASSERT_TRUE(items.has_value()) << items.error().text();
  ASSERT_EQ(doer.Requests.size(), 2u);
  EXPECT_EQ(doer.Request(0), RefRequest("Tables", "Items.(*)"));
  EXPECT_EQ(doer.Request(1), RefRequest("Tables", "Items.(Name, Ident, Code)"));
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Name, "T");
  EXPECT_EQ((*items)[0].X, 0);
  EXPECT_EQ((*items)[0].Width, 0);

  struct Case {
    std::string Name;
    ::tavrix::Error Err;
  };
  const Case retryable[] = {
      {"unreachable", MakeError(ErrKind::kUnreachable, "transport")},
      {"not ready", MakeError(ErrKind::kNotReady, "shift opened for too long")},
      {"auth", MakeError(ErrKind::kAuthFailed, "HTTP 401")},
  };
  for (const Case& c : retryable) {
    SCOPED_TRACE(c.Name);
    FakeDoer once;
    once.Fail(c.Err);
    auto r = GetHallPlans({}, once);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.Err.text());
    EXPECT_EQ(once.Requests.size(), 1u);
  }

  FakeDoer refusing;
  refusing.Fail(Refusal("first"));
  refusing.Fail(Refusal("second"));
  refusing.Fail(Refusal("third", "7"));
  auto tables = GetTablesWithParents({}, refusing);
  ASSERT_FALSE(tables.has_value());
  EXPECT_EQ(tables.error().text(), Refusal("third", "7").text());
  ASSERT_EQ(refusing.Requests.size(), 3u);
  EXPECT_EQ(refusing.Request(1),
            RefRequest("Tables", "Items.(Name, Ident, Code, MainParentIdent)"));
  EXPECT_EQ(refusing.Request(2), RefRequest("Tables", "Items.(Name, Ident, Code)"));
}

TEST(RefDataTest, SingleMaskReadersSendTheirExactRequest) {
  struct Case {
    std::string Ref, Mask;
    std::function<bool(Doer&)> Call;
  };
  const Case cases[] = {
      {"CASHES", "Items.(Code, Name, NetName, STType)",
       [](Doer& d) { return GetStations({}, d).has_value(); }},
      {"EMPLOYEES", "Items.(Code, Name, MainParentIdent)",
       [](Doer& d) { return GetEmployees({}, d).has_value(); }},
      {"ROLES", "Items.(Ident, Code, Name)", [](Doer& d) { return GetRoles({}, d).has_value(); }},
      {"ORDERVOIDS", "Items.(Code, Name, WriteOffOnStore, ImplOnCheckVoid)",
       [](Doer& d) { return GetDeleteReasons({}, d).has_value(); }},
      {"DISCOUNTS",
       "Items.(Code, Name, Mode, DiscountObjectType, CountType, ManualEnterMode, OnOrder)",
       [](Doer& d) { return GetDiscounts({}, d).has_value(); }},
      {"PARAMETERS", "Items.(Ident,Parameter,ParType,TimeValue)",
       [](Doer& d) { return GetReserveParams({}, d).has_value(); }},
      {"HallPlans", "Items.(*)", [](Doer& d) { return GetHallPlans({}, d).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ref);
    FakeDoer doer;
    doer.Reply(R"(<R Status="Ok"/>)");
    EXPECT_TRUE(c.Call(doer));
    ASSERT_EQ(doer.Requests.size(), 1u);
    EXPECT_EQ(doer.Request(0), RefRequest(c.Ref, c.Mask));
  }
  // A refusal of a single-mask reader is returned as it is, with no second attempt.
  FakeDoer doer;
  doer.Fail(Refusal("no"));
  EXPECT_EQ(KindOf(GetRoles({}, doer).error()), ErrKind::kCommand);
  EXPECT_EQ(doer.Requests.size(), 1u);
}

TEST(RefDataTest, TableItems) {
  auto items = RefItemsFromNode(*MustParse(kTables));
  ASSERT_EQ(items.size(), 2u);
  const RefItem& t = items[0];
  EXPECT_EQ(t.Ident, "1001");
  EXPECT_EQ(t.Code, "5");
  EXPECT_EQ(t.Name, "Стол 5");
  EXPECT_EQ(t.X, 10);
  EXPECT_EQ(t.Y, 20);
  EXPECT_EQ(t.Width, 30);
  EXPECT_EQ(t.Height, 40);
  EXPECT_EQ(t.MaxGuests, 4);
  EXPECT_EQ(t.MainParentIdent, "77");

  NodePtr alt = MustParse(
      R"(<R><Item SchemeLeft="" PlanLeft="3" Y="4" SchemeWidth="5" SchemeHeight="6" Hall=" 9 "/></R>)");
  RefItem a = RefItemsFromNode(*alt)[0];
  EXPECT_EQ(a.X, 3);
  EXPECT_EQ(a.Y, 4);
  EXPECT_EQ(a.Width, 5);
  EXPECT_EQ(a.Height, 6);
  EXPECT_EQ(a.MainParentIdent, "9");
}

TEST(RefDataTest, SeatCounts) {
  struct Case {
    std::string Attrs;
    int64_t Want;
  };
  const Case cases[] = {
      {R"(MaxGuests="0" SeatsCount="6")", 0},  // 0 parses and wins, then is out of range
      {R"(MaxGuests="" SeatsCount="6")", 6},
      {R"(UseMaxGuests="0" MaxGuests="4")", 0},
      {R"(UseMaxGuests="" MaxGuests="4")", 0},
      {R"(UseMaxGuests="true" MaxGuests="4")", 4},
      {R"(MaxGuests="1001")", 0},
      {R"(MaxGuests="1000")", 1000},
      {R"(MaxGuests="-3" Seats="2")", 0},
      {R"(MaxGuests="x" GuestsCount=" 8 ")", 8},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Attrs);
    EXPECT_EQ(maxGuestsOf(*MustParse("<Item " + c.Attrs + "/>")), c.Want);
  }
}

TEST(RefDataTest, HallPlacements) {
  NodePtr root = MustParse(R"(<R Status="Ok">
    <Item Ident="H1" Code="1" Name="Зал" Left="99" Width="800" PlanHeight="600"
          MainParentIdent=" P ">
      <Item Ident="T1" Left="10" Top="20"/>
      <Item Ident="T2" Top=""/>
      <Item Ident="" Left="5"/>
      <Item Ident="T3"/>
      <Item Ident="G1" X="1"><Item Ident="T4" Left="7" Top="8"/></Item>
      <Item Ident="G2"><Item Ident="T5" Left="7" Top="8"/></Item>
    </Item>
    <Item Ident="H2" Code="2" Name="Терраса"/>
  </R>)");
  auto plans = HallPlansFromNode(*root);
  ASSERT_EQ(plans.size(), 2u);
  const HallPlan& h = plans[0];
  EXPECT_EQ(h.Hall.Ident, "H1");
  EXPECT_EQ(h.Hall.Name, "Зал");
  EXPECT_EQ(h.Hall.Width, 800);
  EXPECT_EQ(h.Hall.Height, 600);
  EXPECT_EQ(h.Hall.X, 0);  // a hall's own position is not read
  EXPECT_EQ(h.Hall.MainParentIdent, " P ");
  std::vector<std::string> idents;
  for (const auto& p : h.Placements) idents.push_back(p.Ident);
  // T2 counts (a position attribute, even empty); the group G1 counts but never its tables;
  // G2 has no position, so neither it nor what it holds appears.
  EXPECT_THAT(idents, ElementsAre("T1", "T2", "G1"));
  EXPECT_EQ(h.Placements[0].X, 10);
  EXPECT_EQ(h.Placements[0].Y, 20);
  EXPECT_EQ(h.Placements[1].Y, 0);
  EXPECT_EQ(h.Placements[2].X, 1);
  EXPECT_TRUE(plans[1].Placements.empty());
}

TEST(RefDataTest, ItemsWithACode) {
  NodePtr stations = MustParse(R"(<R>
    <Item Code="1" Name="Касса" NetName=" CASH1 " STType="sttCash"/>
    <Item Code="2" Name="Бар" STType="STTCASH"/>
    <Item Code=" " Name="blank"/>
    <Item Name="none"/>
  </R>)");
  auto st = StationsFromNode(*stations);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].NetName, "CASH1");
  EXPECT_TRUE(st[0].Cash);
  EXPECT_FALSE(st[1].Cash);

  auto emp =
      EmployeesFromNode(*MustParse(R"(<R><Item Code="7" Name="Анна" MainParentIdent="3"/></R>)"));
  ASSERT_EQ(emp.size(), 1u);
  EXPECT_EQ(emp[0].RoleIdent, "3");
  auto roles = RolesFromNode(*MustParse(R"(<R><Item Ident="3" Code="M" Name="Manager"/></R>)"));
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].Ident, "3");
  auto reasons = DeleteReasonsFromNode(*MustParse(
      R"(<R><Item Code="2" Name="Ошибка" WriteOffOnStore="1" ImplOnCheckVoid="0"/></R>)"));
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_TRUE(reasons[0].WriteOff);
  EXPECT_FALSE(reasons[0].OrderVoid);
}

TEST(RefDataTest, DiscountKinds) {
  struct Case {
    std::string Attrs;
    DiscountKind Kind;
    DiscountValue Value;
  };
  const Case cases[] = {
      {R"(DiscountObjectType="dotPayAsDiscount" Mode="dmMarkup" CountType="ctAmount")",
       DiscountKind::kPayAsDiscount, DiscountValue::kAmount},
      {R"(DiscountObjectType="dotMarkup" CountType="ctPercent")", DiscountKind::kMarkup,
       DiscountValue::kPercent},
      {R"(Mode="dmMarkup")", DiscountKind::kMarkup, DiscountValue::kUnknown},
      {R"(Mode="DMMARKUP" CountType="ctpercent")", DiscountKind::kDiscount,
       DiscountValue::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Attrs);
    auto d = DiscountsFromNode(*MustParse("<R><Item Code=\"9\" " + c.Attrs + "/></R>"));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].Kind, c.Kind);
    EXPECT_EQ(d[0].Value, c.Value);
  }
  auto flags = DiscountsFromNode(
      *MustParse(R"(<R><Item Code="9" Name="Бронь" ManualEnterMode="true" OnOrder="1"/></R>)"));
  EXPECT_TRUE(flags[0].ManualEntry);
  EXPECT_TRUE(flags[0].OnOrder);
  EXPECT_EQ(flags[0].Name, "Бронь");
}

TEST(RefDataTest, ReserveParams) {
  struct Case {
    std::string Value;
    std::optional<int64_t> Minutes;
  };
  const Case cases[] = {
      {"900000", 15},       {"59999", 0},          {" 120000 ", 2},
      {"-1", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(millisToMinutes(c.Value), c.Minutes);
  }
  ReserveParams p = ReserveParamsFromNode(*MustParse(R"(<R><Items>
    <Item Parameter=" ReservTakeTableTime " TimeValue="900000"/>
    <Item Parameter="DefaultReservDuration" TimeValue="7200000"/>
    <Group><Item Parameter="DefaultReservDuration" TimeValue="x"/></Group>
    <Item Parameter="reservtaketabletime" TimeValue="60000"/>
  </Items></R>)"));
  EXPECT_EQ(p.TakeTableMinutes, 15);                 // the name is compared exactly
  EXPECT_EQ(p.DefaultReserveMinutes, std::nullopt);  // a later item replaces, even with nothing
  ReserveParams none = ReserveParamsFromNode(*MustParse("<R/>"));
  EXPECT_FALSE(none.TakeTableMinutes.has_value());
}

}  // namespace
}  // namespace tavrix::rk7
