/*
 * Checks the RK7 commands from both ends: the request bytes they send and the values or errors
 * they make from scripted replies. A command test queues replies or failures on a FakeDoer, runs
 * the command, then compares the result and the recorded request. Requests are compared as whole
 * documents, so attribute order, element order and escaping are all pinned. The envelope,
 * SanitizeText and refusal tests need no Doer and work on plain values.
 */
#include "rk7/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "rk7/errors.h"
#include "rk7/fake_doer_test.h"
#include "rk7/request.h"

namespace tavrix::rk7 {
namespace {

using ::testing::HasSubstr;

std::string Doc(std::string_view cmd) {
  return std::string(kRequestDeclaration) + "<RK7Query>" + std::string(cmd) + "</RK7Query>";
}

TEST(EnvelopeTest, WritesTheExactDocument) {
  auto bytes = envelope(CommandElement("GetSystemInfo"));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes,
            "<?xml version=\"1.0\" encoding=\"windows-1251\"?><RK7Query>"
            "<RK7CMD CMD=\"GetSystemInfo\"></RK7CMD></RK7Query>");
  EXPECT_EQ(kRequestDeclaration.size(), 45u);

  XmlElement cmd = CommandElement("X");
  // Tab, newline and carriage return must go out as character references, because an XML parser
  // turns raw ones in an attribute value into spaces. Attr keeps an empty value as empty="", while
  // AttrIfSet leaves the attribute out.
  cmd.Attr("a", "<&>\"'\t\n\r").Attr("empty", "").AttrIfSet("omitted", "");
  cmd.Add(XmlElement("Child"));
  // An attribute set after a child still lands in the start tag; its four Cyrillic letters become
  // the windows-1251 bytes C8 E2 E0 ED.
  cmd.Attr("name", "Иван");
  auto escaped = envelope(cmd);
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*escaped, Doc("<RK7CMD CMD=\"X\" a=\"&lt;&amp;&gt;&quot;&apos;&#9;&#10;&#13;\" "
                          "empty=\"\" name=\"\xC8\xE2\xE0\xED\"><Child></Child></RK7CMD>"));
  // What RK7 reads back is what was meant.
  auto parsed = ParseXML(*escaped);
  ASSERT_TRUE(parsed.has_value());
  const Node& back = (*parsed)->Child("RK7CMD");
  EXPECT_EQ(back.Attr("a"), "<&>\"'\t\n\r");
  EXPECT_EQ(back.Attr("name"), "Иван");
}

TEST(EnvelopeTest, RefusesCharactersItCannotCarry) {
  struct Case {
    std::string Value;
    std::string Text;
  };
  // Positions are zero-based in the whole UTF-8 document. The first case has 45 bytes of
  // declaration, 10 of the RK7Query start tag, 34 up to and including the opening quote of holder,
  // and 5 for "Ivan ", giving 94; "bad " is one byte shorter, giving 93. The control character
  // breaks an XML rule instead and is reported without a position.
  const Case cases[] = {
      {"Ivan \xF0\x9F\x98\x80",
       "rk7 COMMAND: the request carries a character windows-1251 cannot represent: cp1251: "
       "character U+1F600 at byte 94 has no windows-1251 form"},
      {"bad \xFF",
       "rk7 COMMAND: the request carries a character windows-1251 cannot "
       "represent: cp1251: invalid UTF-8 at byte 93"},
      {"bell \x07",
       "rk7 COMMAND: the request carries a character XML cannot represent: "
       "control character U+0007 is not allowed in XML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    XmlElement cmd = CommandElement("CreateOrder");
    cmd.Attr("holder", c.Value);
    auto r = envelope(cmd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(KindOf(r.error()), ErrKind::kCommand);
    EXPECT_EQ(r.error().text(), c.Text);
  }
}

// Discards the value of a successful Result and passes its error on, so that commands returning
// different types fit the one signature of RequestCase::Call.
template <class T>
Status Drop(Result<T> r) {
  if (!r) return Fail(std::move(r).error());
  return Ok();
}

struct RequestCase {
  std::string Name;
  std::function<Status(Doer&)> Call;
  std::string Want;  // the RK7CMD element
};

TEST(CommandsTest, EachCommandSendsItsExactRequest) {
  // The lambdas capture this token by reference, so it must outlive the table.
  // Default-constructed, it has no stop state and never asks for a stop.
  std::stop_token st;
  // VoidOrder's arguments all differ, so a swapped pair changes the document: 12, 1, 15, 3, 2 must
  // land as visit, orderIdent, station, manager and reason. The discount rows differ in scale:
  // ApplyOrderDiscount sends 1500 unchanged, while ApplyPercentDiscount sends 10 as 1000, in
  // hundredths of a percent.
  const RequestCase cases[] = {
      {"system info", [&](Doer& d) { return Drop(GetSystemInfo(st, d)); },
       R"(<RK7CMD CMD="GetSystemInfo"></RK7CMD>)"},
      {"open orders", [&](Doer& d) { return Drop(GetOrderList(st, d, true)); },
       R"(<RK7CMD CMD="GetOrderList" onlyOpened="1"></RK7CMD>)"},
      {"all orders", [&](Doer& d) { return Drop(GetOrderList(st, d, false)); },
       R"(<RK7CMD CMD="GetOrderList"></RK7CMD>)"},
      {"order by guid", [&](Doer& d) { return Drop(GetOrderByGuid(st, d, "{G-1}")); },
       R"(<RK7CMD CMD="GetOrder"><Order guid="{G-1}"></Order></RK7CMD>)"},
      {"order by visit", [&](Doer& d) { return Drop(GetOrderByVisit(st, d, "12", "1")); },
       R"(<RK7CMD CMD="GetOrder"><Order visit="12" orderIdent="1"></Order></RK7CMD>)"},
      {"create order, everything given",
       [&](Doer& d) {
         return Drop(CreateOrder(st, d,
                                 NewOrder{.TableIdent = "1001",
                                          .TableCode = "5",
                                          .StationCode = "15",
                                          .CreatorCode = "7",
                                          .Guests = 4,
                                          .OpenTime = "2024-03-01T19:00:00",
                                          .Duration = "120",
                                          .Holder = "Иван & Co"}));
       },
       R"(<RK7CMD CMD="CreateOrder" openTime="2024-03-01T19:00:00" duration="120" )"
       R"(holder="Иван &amp; Co"><Table ident="1001" code="5"></Table>)"
       R"(<Station code="15"></Station><Creator code="7"></Creator><Guests count="4"></Guests>)"
       R"(</RK7CMD>)"},
      {"create order, optional parts empty and no guests",
       [&](Doer& d) {
         // A guest count of -2 goes out as 1. Empty openTime, duration and holder are omitted, but
         // Table, Station and Creator are still written with an empty code.
         return Drop(CreateOrder(st, d, NewOrder{.TableIdent = "1001", .Guests = -2}));
       },
       R"(<RK7CMD CMD="CreateOrder"><Table ident="1001" code=""></Table>)"
       R"(<Station code=""></Station><Creator code=""></Creator><Guests count="1"></Guests>)"
       R"(</RK7CMD>)"},
      {"stamp order",
       [&](Doer& d) {
         // The two reservation props come out first, posReserveRef before reservationCode,
         // although they are given last; the prop with an empty value is left out.
         return UpdateOrderExternalProps(
             st, d, "{G-1}", "15",
             {{"aaa", "x"}, {"empty", ""}, {"reservationCode", "C-1"}, {"posReserveRef", "R-1"}});
       },
       R"(<RK7CMD CMD="UpdateOrder"><Station code="15"></Station><Order guid="{G-1}"></Order>)"
       R"(<ExternalProps><Prop name="posReserveRef" value="R-1"></Prop>)"
       R"(<Prop name="reservationCode" value="C-1"></Prop><Prop name="aaa" value="x"></Prop>)"
       R"(</ExternalProps></RK7CMD>)"},
      {"void order", [&](Doer& d) { return VoidOrder(st, d, "12", "1", "15", "3", "2"); },
       R"(<RK7CMD CMD="VoidOrder"><Order visit="12" orderIdent="1"></Order>)"
       R"(<Station code="15"></Station><Manager code="3"></Manager>)"
       R"(<DeleteReason code="2"></DeleteReason></RK7CMD>)"},
      {"amount discount",
       [&](Doer& d) { return ApplyOrderDiscount(st, d, "{G-1}", "15", "9", 1500); },
       R"(<RK7CMD CMD="SaveOrder"><Station code="15"></Station><Order guid="{G-1}"></Order>)"
       R"(<Session><Discount code="9" amount="1500"></Discount></Session></RK7CMD>)"},
      {"percent discount",
       [&](Doer& d) { return ApplyPercentDiscount(st, d, "{G-1}", "15", "9", 10); },
       R"(<RK7CMD CMD="SaveOrder"><Station code="15"></Station><Order guid="{G-1}"></Order>)"
       R"(<Session><Discount code="9" amount="1000"></Discount></Session></RK7CMD>)"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeDoer doer;
    // The same reply serves every command in the table. It carries an Order with identifiers
    // because CreateOrder fails on a reply without them.
    doer.Reply(R"(<RK7QueryResult Status="Ok"><Order guid="{N}" visit="1" orderIdent="1"/>)"
               R"(</RK7QueryResult>)");
    auto st = c.Call(doer);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ASSERT_EQ(doer.Requests.size(), 1u);
    EXPECT_EQ(doer.Request(0), Doc(c.Want));
  }
}

TEST(CommandsTest, VoidOrderNeverSendsAGuidAndFailuresPassThroughUnchanged) {
  FakeDoer doer;
  ::tavrix::Error refusal = Refusal("Order is locked (CMD=VoidOrder)", "3001");
  doer.Fail(refusal);
  auto st = VoidOrder({}, doer, "12", "1", "15", "3", "2");
  ASSERT_FALSE(st.has_value());
  // Equal text means no prefix was added on the way. The message does not name its code, so the
  // text ends with it: rk7 COMMAND: Order is locked (CMD=VoidOrder) (RK7ErrorN=3001).
  EXPECT_EQ(st.error().text(), refusal.text());
  EXPECT_EQ(KindOf(st.error()), ErrKind::kCommand);
  // FakeDoer records a request before it answers, so the document can be inspected even though the
  // exchange failed.
  EXPECT_THAT(doer.Request(0), ::testing::Not(HasSubstr("guid")));
}

TEST(CommandsTest, ReadsReplies) {
  FakeDoer doer;
  doer.Reply(R"(<RK7QueryResult ServerVersion="7.6.5" Status="Ok">
      <SystemInfo NetName="RK7SRV" RestCode="101" SystemTime="2024-03-01T19:00:00"
                  ShiftDate="2024-03-01"><Restaurant name="Ресторан" code="1"/></SystemInfo>
    </RK7QueryResult>)");
  auto info = GetSystemInfo({}, doer);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ServerVersion, "7.6.5");
  EXPECT_EQ(info->NetName, "RK7SRV");
  EXPECT_EQ(info->RestCode, "101");
  EXPECT_EQ(info->ShiftDate, "2024-03-01");
  EXPECT_EQ(info->RestaurantName, "Ресторан");
  EXPECT_EQ(info->RestaurantCode, "1");

  // When the root and SystemInfo both carry NetName, the root's value wins.
  doer.Reply(R"(<R Status="Ok" NetName="ROOT"><SystemInfo NetName="INNER"/></R>)");
  EXPECT_EQ(GetSystemInfo({}, doer)->NetName, "ROOT");
  doer.Reply(R"(<R Status="Ok"/>)");
  EXPECT_EQ(GetSystemInfo({}, doer)->RestaurantName, "");

  doer.Reply(R"(<R Status="Ok"><Visit VisitID="1"><Order OrderID="2"/></Visit></R>)");
  auto list = GetOrderList({}, doer, true);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Key(), "v1:o2");

  // A create reply with the identity on the root only still names the order.
  doer.Reply(R"(<R Status="Ok" guid="{C}" VisitID="5" OrderID="1"/>)");
  auto created = CreateOrder({}, doer, NewOrder{.TableIdent = "1"});
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->Guid, "{C}");
  EXPECT_EQ(created->Key(), "v5:o1");
}

TEST(CommandsTest, ContentFailures) {
  FakeDoer doer;
  // An OrderID without a visit or guid does not identify an order, so an accepted reply still
  // becomes an error. Its kCommand kind makes IsRetryable false, so it does not invite a second
  // create.
  doer.Reply(R"(<R Status="Ok" OrderID="1"/>)");
  auto created = CreateOrder({}, doer, NewOrder{.TableIdent = "1"});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(KindOf(created.error()), ErrKind::kCommand);
  EXPECT_EQ(created.error().text(),
            "rk7 COMMAND: CreateOrder response carried no order identifiers");

  // Has no scripted reply and must stay without requests, which shows that both failures below
  // happen before the Doer is called.
  FakeDoer untouched;
  auto st = UpdateOrderExternalProps({}, untouched, "{G}", "15",
                                     {{"posReserveRef", ""}, {"reservationCode", ""}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "rk7: UpdateOrderExternalProps: no props to set");
  // The text lacks the kind that Error::Text writes; kUnreachable is what KindOf returns when no
  // rk7::Error is in the chain.
  EXPECT_EQ(KindOf(st.error()), ErrKind::kUnreachable);
  EXPECT_TRUE(untouched.Requests.empty());

  auto emoji = CreateOrder({}, untouched, NewOrder{.Holder = "Анна \xF0\x9F\x8E\x89"});
  ASSERT_FALSE(emoji.has_value());
  EXPECT_EQ(KindOf(emoji.error()), ErrKind::kCommand);
  EXPECT_TRUE(untouched.Requests.empty());
}

TEST(CommandsTest, SanitizeText) {
  struct Case {
    std::string In, Out;
    int Dropped;
  };
  // Once something is dropped, separators and spaces left hanging at the ends go too, uncounted:
  // the third case counts the emoji and the check mark, then also loses the comma, middle dot and
  // spaces around Ivan. The count is of characters, not bytes: two Chinese characters of three
  // bytes each give 2, and a stray invalid byte gives 1.
  const Case cases[] = {
      {"Анна - \xF0\x9F\x98\x80", "Анна", 1},
      {"  Анна Smith  ", "  Анна Smith  ", 0},  // sendable text is left alone
      {"\xF0\x9F\x98\x80 Ivan,\u00B7 \xE2\x9C\x93", "Ivan", 2},
      {"Bad\xFF byte", "Bad byte", 1},
      {"\xF0\x9F\x98\x80", "", 1},
      {"中文 ok", "ok", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    auto [out, dropped] = SanitizeText(c.In);
    EXPECT_EQ(out, c.Out);
    EXPECT_EQ(dropped, c.Dropped);
  }
}

TEST(CommandsTest, RefusalTests) {
  struct Case {
    std::string Name;
    ::tavrix::Error Err;
    bool Unlicensed, Already, NotPermitted;
  };
  // A refusal is recognised by its code or by its text. The license text needs its SAVE ORDER
  // part, and missing rights must concern a discount, not a dish. Wrappers are looked through, but
  // an error without an rk7::Error matches nothing, even with a known phrase and number in its
  // text.
  const Case cases[] = {
      {"unlicensed by code", Refusal("whatever", "5239"), true, false, false},
      {"unlicensed by text", Refusal("License check failed: SAVE ORDER denied"), true, false,
       false},
      {"license text alone", Refusal("License check failed"), false, false, false},
      {"already by code", Refusal("x", "3053"), false, true, false},
      {"already by text", Refusal("Discount ALREADY EXISTS IN ORDER"), false, true, false},
      {"not permitted by code", Refusal("x", "3149"), false, false, true},
      {"not permitted by text", Refusal("No rights for item: Discount 10%"), false, false, true},
      {"rights about a dish", Refusal("No rights for item: Soup"), false, false, false},
      {"wrapped refusal", Wrapf(Refusal("x", "3053"), "apply: {}", "x"), false, true, false},
      {"plain error", ::tavrix::Error("already exists in order 5239"), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsSaveOrderUnlicensed(c.Err), c.Unlicensed);
    EXPECT_EQ(IsDiscountAlreadyOnOrder(c.Err), c.Already);
    EXPECT_EQ(IsDiscountNotPermitted(c.Err), c.NotPermitted);
  }
}

}  // namespace
}  // namespace tavrix::rk7
