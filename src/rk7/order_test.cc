/*
 * Checks how XML replies become order rows and full orders, and how hashes, sums, discount kinds,
 * operators and times are derived from them. Tests write a reply as text, parse it through
 * MustParse and hand the tree to OrderSummariesFromNode, OrderFromNode or operatorFromNode. The
 * tree reader is also the reference for OrderListReader: fed the same text as it is parsed, or the
 * same tree replayed, the streaming reader must yield equal rows, with or without a RowHashMemo.
 * Discount totals depend on order: ClassifyDiscounts sets the kinds on the order's lines before
 * the totals are read.
 */
#include "rk7/order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cp1251.h"
#include "rk7/order_testing.h"

namespace tavrix::rk7 {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A failed parse is recorded as a non-fatal failure and gives a null pointer. Callers that
// dereference the result at once therefore need a well-formed document; those that want to stop
// cleanly assert on the pointer first.
NodePtr MustParse(std::string_view doc) {
  auto r = ParseXML(doc);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : nullptr;
}

// The stray spaces, the decimal comma, the empty ExtSource, the repeated reservationCode and the
// odd dates are deliberate inputs, each matched by an expectation in the test below. The first row
// sits inside an Orders wrapper and the other two directly under their Visit, so both layouts are
// covered.
constexpr std::string_view kOrderList = R"(<RK7QueryResult Status="Ok">
  <Visit VisitID="12" Finished="0" GuestsCount="3">
    <Orders>
      <Order guid=" {G-1} " OrderID="1" OrderName="Стол 5" TableID="1001" TableCode="5"
             Finished="0" Bill="1" OrderSum="1500.50" ToPaySum="15000" WaiterCode=" 77 "
             CreateTime="2024-03-01T19:05:07.123" reserve="true"
             duration="1899-12-30T01:30:00">
        <ExternalID ExtSource="posReserveRef" ExtID="R-1"/>
        <ExternalID ExtSource="" ExtID="ignored"/>
        <ExternalID ExtSource="reservationCode" ExtID="old"/>
        <ExternalID ExtSource="reservationCode" ExtID="ABC"/>
      </Order>
    </Orders>
  </Visit>
  <Visit VisitID="13" Finished="1" GuestsCount=" 2">
    <Order guid="G-2" OrderID="1" OrderSum="12,50" CreateTime="1899-12-31T10:00:00"/>
    <Order guid="G-3" OrderID="2" CreateTime="2024-03-01T19:05:07Z" duration="x"/>
  </Visit>
</RK7QueryResult>)";

TEST(OrderListTest, ReadsEveryRowWithItsVisit) {
  NodePtr root = MustParse(kOrderList);
  auto rows = OrderSummariesFromNode(*root);
  ASSERT_EQ(rows.size(), 3u);
  const OrderSummary& a = rows[0];
  // The spaces around the guid are trimmed but the braces stay part of the value.
  EXPECT_EQ(a.Guid, "{G-1}");
  EXPECT_EQ(a.Key(), "v12:o1");
  EXPECT_EQ(a.OrderName, "Стол 5");
  EXPECT_EQ(a.TableIdent, "1001");
  EXPECT_EQ(a.TableCode, "5");
  EXPECT_EQ(a.GuestCnt, 3);
  EXPECT_FALSE(a.Finished);
  EXPECT_FALSE(a.VisitFinished);
  EXPECT_TRUE(a.Bill);
  // A sum with a decimal point is scaled to kopecks, so "1500.50" gives 150050, while the whole
  // number "15000" on the next line is taken as kopecks already.
  EXPECT_EQ(a.OrderSum, 150050);
  EXPECT_EQ(a.ToPaySum, 15000);
  EXPECT_EQ(a.WaiterCode, "77");
  // The fraction .123 is dropped, not rounded.
  EXPECT_EQ(a.CreateTime, "2024-03-01T19:05:07");
  EXPECT_TRUE(a.Reserve);
  // The duration is a date counted from 1899-12-30T00:00:00, so 01:30:00 on that day is 90
  // minutes.
  EXPECT_EQ(a.DurationMinutes, 90);
  // The link with an empty ExtSource is skipped, and of the two reservationCode links the later
  // one, "ABC", replaces "old".
  EXPECT_THAT(a.ExternalProps,
              ElementsAre(Pair("posReserveRef", "R-1"), Pair("reservationCode", "ABC")));
  EXPECT_EQ(a.PosReserveRef(), "R-1");
  EXPECT_EQ(a.ReservationCode(), "ABC");

  const OrderSummary& b = rows[1];
  EXPECT_EQ(b.Key(), "v13:o1");
  EXPECT_TRUE(b.VisitFinished);
  EXPECT_EQ(b.GuestCnt, 0);     // " 2" is not trimmed, so it does not parse
  EXPECT_EQ(b.OrderSum, 0);     // decimal comma
  EXPECT_EQ(b.CreateTime, "");  // before 1900
  EXPECT_TRUE(b.ExternalProps.empty());
  // A missing link reads as an empty string, so callers need no separate test for presence.
  EXPECT_EQ(b.PosReserveRef(), "");
  EXPECT_EQ(rows[2].CreateTime, "");  // zone suffix
  // The text "x" is no date, and an unreadable duration counts as zero minutes instead of dropping
  // the row.
  EXPECT_EQ(rows[2].DurationMinutes, 0);
}

// Both attribute strings are pasted into the tags as they stand, so they must be well-formed and,
// for the visit, must not repeat VisitID, which is fixed at 1.
std::string OneRow(std::string_view visit_attrs, std::string_view order_attrs,
                   std::string_view children = "") {
  return fmt::format("<R><Visit VisitID=\"1\" {}><Order {}>{}</Order></Visit></R>", visit_attrs,
                     order_attrs, children);
}

// Expects exactly one row. With none it returns 0 after recording the failure, which keeps the
// index below in range.
uint64_t HashOf(const std::string& doc) {
  NodePtr root = MustParse(doc);
  auto rows = OrderSummariesFromNode(*root);
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() ? 0 : rows[0].AttrsHash;
}

TEST(OrderListTest, AttrsHashFollowsContentNotSpelling) {
  const uint64_t base = HashOf(OneRow("Finished=\"0\"", "OrderID=\"1\" OrderSum=\"10\""));
  // Attribute order and name case do not matter.
  EXPECT_EQ(HashOf(OneRow("Finished=\"0\"", "ordersum=\"10\" ORDERID=\"1\"")), base);
  // The visit's flag, any order attribute and the reservation links do.
  EXPECT_NE(HashOf(OneRow("Finished=\"1\"", "OrderID=\"1\" OrderSum=\"10\"")), base);
  // A visit without the Finished attribute is told apart from one that carries Finished="0".
  EXPECT_NE(HashOf(OneRow("", "OrderID=\"1\" OrderSum=\"10\"")), base);
  EXPECT_NE(HashOf(OneRow("Finished=\"0\"", "OrderID=\"1\" OrderSum=\"11\"")), base);
  // An attribute with an empty value still counts as content: adding Bill="" changes the hash.
  EXPECT_NE(HashOf(OneRow("Finished=\"0\"", "OrderID=\"1\" OrderSum=\"10\" Bill=\"\"")), base);
  const uint64_t linked = HashOf(OneRow("Finished=\"0\"", "OrderID=\"1\" OrderSum=\"10\"",
                                        "<ExternalID ExtSource=\"posReserveRef\" ExtID=\"A\"/>"));
  EXPECT_NE(linked, base);
  // The link's value matters as well as its presence, so changing ExtID from A to B gives a third
  // hash.
  EXPECT_NE(HashOf(OneRow("Finished=\"0\"", "OrderID=\"1\" OrderSum=\"10\"",
                          "<ExternalID ExtSource=\"posReserveRef\" ExtID=\"B\"/>")),
            linked);
  // Children other than ExternalID are not part of the row.
  EXPECT_EQ(HashOf(OneRow("Finished=\"0\"", "OrderID=\"1\" OrderSum=\"10\"", "<Other x=\"1\"/>")),
            base);
}

TEST(OrderListTest, ReadsAReplyAtTheTransportCap) {
  // About 16 MiB of windows-1251, as large as a reply can get.
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><RK7QueryResult Status=\"Ok\">";
  // Written as raw bytes because the literals in this source are UTF-8, while the document
  // declares windows-1251. The name check further down uses the UTF-8 spelling, so it proves the
  // text was converted.
  const std::string name = "\xC1\xF0\xEE\xED\xFC";  // "Бронь"
  int visits = 0;
  // The 512 bytes held back leave room for the last visit, roughly 250 bytes, and for the closing
  // root tag. The loop can thus overshoot its limit by one visit and the document still fits in 16
  // MiB.
  while (doc.size() < (16u << 20) - 512) {
    ++visits;
    doc += fmt::format(
        "<Visit VisitID=\"{0}\" Finished=\"0\" GuestsCount=\"2\"><Orders><Order OrderID=\"1\" "
        "guid=\"{{{0:08}-0000-0000-0000-000000000000}}\" OrderName=\"{1} {0}\" "
        "OrderSum=\"{0}.50\"><ExternalID ExtSource=\"posReserveRef\" ExtID=\"R{0}\"/>"
        "</Order></Orders></Visit>\n",
        visits, name);
  }
  doc += "</RK7QueryResult>";
  ASSERT_LE(doc.size(), 16u << 20);
  NodePtr root = MustParse(doc);
  ASSERT_NE(root, nullptr);
  auto rows = OrderSummariesFromNode(*root);
  // One order is written per visit, so the row count must equal the visit count; a lost or doubled
  // row anywhere in the reply shows here.
  ASSERT_EQ(rows.size(), static_cast<size_t>(visits));
  const OrderSummary& last = rows.back();
  EXPECT_EQ(last.Key(), fmt::format("v{}:o1", visits));
  EXPECT_EQ(last.OrderName, fmt::format("Бронь {}", visits));
  // For visit n the sum is written as "n.50", which is n * 100 + 50 kopecks: visit 7 would give
  // 750. The widening to int64_t comes before the multiplication.
  EXPECT_EQ(last.OrderSum, int64_t{visits} * 100 + 50);
  EXPECT_EQ(last.PosReserveRef(), fmt::format("R{}", visits));
  EXPECT_NE(rows[0].AttrsHash, rows[1].AttrsHash);
  // The same reply cut short is an error, not a partial list.
  auto cut = ParseXML(std::string_view(doc).substr(0, doc.size() - 10));
  // Ten bytes fewer break only the closing root tag. All the visits are complete by then, and the
  // parse must still fail.
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().text(), ::testing::StartsWith("rk7: xml parse: "));
}

TEST(OrderListTest, NestedContainersStayLinearAndCountEachLineOnce) {
  // An order of a visit nested in another visit is that inner visit's row only.
  NodePtr list = MustParse(R"(<R><Visit VisitID="1"><Order OrderID="1"/>
      <Visit VisitID="2"><Order OrderID="7"/></Visit></Visit></R>)");
  // The keys show both visit and order, so order 7 turning up under visit 1 as well would appear
  // as an extra "v1:o7".
  std::vector<std::string> keys;
  for (const auto& row : OrderSummariesFromNode(*list)) keys.push_back(row.Key());
  EXPECT_THAT(keys, ElementsAre("v1:o1", "v2:o7"));

  // A modifier belongs to the dish it sits in, not also to an enclosing dish.
  NodePtr order = MustParse(R"(<R><Order><Dish code="a"><Modi code="m1"/>
      <Dish code="b"><Modi code="m2"/></Dish></Dish></Order></R>)");
  Order o = OrderFromNode(*order);
  // A dish inside another dish is a dish of the order in its own right, listed after the one that
  // holds it.
  ASSERT_EQ(o.Dishes.size(), 2u);
  ASSERT_EQ(o.Dishes[0].Modifiers.size(), 1u);
  EXPECT_EQ(o.Dishes[0].Modifiers[0].Code, "m1");
  ASSERT_EQ(o.Dishes[1].Modifiers.size(), 1u);

  // Nesting of both as deep as a reply may go finishes quickly.
  constexpr int kDepth = static_cast<int>(kMaxXmlDepth) - 4;
  // The deepest path is R, Order, kDepth dishes and a Modi, which makes kDepth + 3 levels and
  // stays under kMaxXmlDepth. The visits below reach one level less.
  std::string deep = "<R><Order>";
  // Each Dish is left open, so the next one nests inside it, and the loop after this one closes
  // them all. The visits are built the same way.
  for (int i = 0; i < kDepth; ++i) deep += "<Dish><Modi/>";
  for (int i = 0; i < kDepth; ++i) deep += "</Dish>";
  deep += "</Order>";
  for (int i = 0; i < kDepth; ++i) deep += "<Visit VisitID=\"1\"><Order/>";
  for (int i = 0; i < kDepth; ++i) deep += "</Visit>";
  deep += "</R>";
  NodePtr d = MustParse(deep);
  // None of these dishes has a line_guid, and they must not be taken for repeats of one another.
  EXPECT_EQ(OrderFromNode(*d).Dishes.size(), static_cast<size_t>(kDepth));
  // Each visit contributes only its own order. If a visit also claimed the orders of the visits
  // inside it, the count would be kDepth * (kDepth + 1) / 2. The Order holding the dishes lies in
  // no visit and adds no row.
  EXPECT_EQ(OrderSummariesFromNode(*d).size(), static_cast<size_t>(kDepth));
}

// Every field of every row, one line a row, so that a difference shows where it is.
std::vector<std::string> Describe(const std::vector<OrderSummary>& rows) {
  // A field added to OrderSummary has to be added to the format below too, or a difference in it
  // shows up only in the plain equality check, without saying where.
  std::vector<std::string> out;
  for (const OrderSummary& r : rows) {
    std::string props;
    for (const auto& [k, v] : r.ExternalProps) props += fmt::format(" {}={}", k, v);
    out.push_back(fmt::format(
        "{} guid={} name={} table={}/{} guests={} fin={} vfin={} del={} bill={} sum={}/{} "
        "waiter={} created={} reserve={} dur={} hash={:x} props:{}",
        r.Key(), r.Guid, r.OrderName, r.TableIdent, r.TableCode, r.GuestCnt, r.Finished,
        r.VisitFinished, r.Deleted, r.Bill, r.OrderSum, r.ToPaySum, r.WaiterCode, r.CreateTime,
        r.Reserve, r.DurationMinutes, r.AttrsHash, props));
  }
  return out;
}

// The reader that takes a reply as it is parsed gives exactly the rows the tree reader gives,
// for replies of every odd shape a till or a fuzzer could send; replayed from a tree, too.
TEST(OrderListReaderTest, GivesTheRowsOfTheTreeReader) {
  // Forty-two attributes precede X7, which repeats x7 in another letter case far from its first
  // use. Both readers must settle such a repeat the same way even on a long attribute list.
  std::string wide = "<R><Visit VisitID=\"1\"><Order OrderID=\"1\"";
  for (int i = 0; i < 40; ++i) wide += fmt::format(" x{}=\"{}\"", i, i);
  wide += " X7=\"later\" GUID=\"g\"/></Visit></R>";
  // Thirty visits of five orders make 150 rows. The link value v * 10 + o is unique because o
  // stays below 10, so visit 3, order 4 has R34; a link attached to a neighbouring row would be
  // noticed.
  std::string many = "<R>";
  for (int v = 0; v < 30; ++v) {
    many += fmt::format("<Visit VisitID=\"{}\" Finished=\"{}\">", v, v % 2);
    for (int o = 0; o < 5; ++o) {
      many += fmt::format(
          "<Order OrderID=\"{}\" guid=\"G{}-{}\" OrderSum=\"{}\"{}>"
          "<ExternalID ExtSource=\"posReserveRef\" ExtID=\"R{}\"/></Order>",
          o, v, o, v * o, o % 2 ? " Bill=\"1\"" : "", v * 10 + o);
    }
    many += "</Visit>";
  }
  many += "</R>";
  auto cp1251 = cp1251::Encode(
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><RK7QueryResult Status=\"Ok\">"
      "<Visit VisitID=\"5\"><Order OrderID=\"1\" OrderName=\"Стол №5\" WaiterCode=\"Иван\">"
      "<ExternalID ExtSource=\"бронь\" ExtID=\"Ё-1\"/></Order></Visit></RK7QueryResult>");
  // The encoded text is dereferenced in the case list below, so the test has to stop here if a
  // character could not be encoded.
  ASSERT_TRUE(cp1251.has_value());
  // The order of the entries matters: the check after the loop takes the nested visits as
  // cases[8]. Put new cases after that entry, or change the index with them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a usual reply", std::string(kOrderList)},
      {"attributes in another order and letter case",
       R"(<R><visit guestscount="2" FINISHED="0" visitid="3"><ORDER ToPaySum="5" )"
       R"(createtime="2024-01-02T03:04:05" ORDERID="9" Guid="g"><externalid extid="A" )"
       R"(EXTSOURCE="posReserveRef"/></ORDER></visit></R>)"},
      {"missing attributes", R"(<R><Visit><Order/><Order OrderID="2"/></Visit></R>)"},
      {"a name given twice in other case",
       R"(<R><Visit VisitID="1" visitid="2"><Order )"
       R"(OrderID="1" orderid="3" OrderSum="1" ordersum="2"/></Visit></R>)"},
      {"entities",
       R"(<R><Visit VisitID="&#49;"><Order OrderID="a&amp;b" OrderName="&lt;&quot;&gt;">)"
       R"(<ExternalID ExtSource="p&apos;s" ExtID="&#x41;"/></Order></Visit></R>)"},
      {"windows-1251", *cp1251},
      {"namespace prefixes",
       R"(<r:R xmlns:r="u"><r:Visit r:VisitID="1"><r:Order r:OrderID="1">)"
       R"(<r:ExternalID r:ExtSource="s" ExtID="i"/></r:Order></r:Visit></r:R>)"},
      {"ExternalIDs repeated, empty, nested deeper or outside a row",
       R"(<R><Visit VisitID="1"><ExternalID ExtSource="v" ExtID="1"/><Order OrderID="1">)"
       R"(<ExternalID ExtSource="s" ExtID="old"/><ExternalID ExtSource="s" ExtID="new"/>)"
       R"(<ExternalID ExtSource="" ExtID="x"/><ExternalID ExtID="y"/>)"
       R"(<Inner><ExternalID ExtSource="deep" ExtID="z"/></Inner></Order></Visit></R>)"},
      {"nested visits and orders",
       R"(<R><Visit VisitID="1" Finished="1"><Order OrderID="a">)"
       R"(<Order OrderID="b"><ExternalID ExtSource="s" ExtID="b"/></Order>)"
       R"(<ExternalID ExtSource="s" ExtID="a"/></Order>)"
       R"(<Visit VisitID="2"><Order OrderID="c"/><Visit VisitID="3">)"
       R"(<Order OrderID="d"/></Visit><Order OrderID="e"/></Visit>)"
       R"(<Order OrderID="f"/><Order OrderID="g"><Visit VisitID="4">)"
       R"(<Order OrderID="h"/></Visit></Order></Visit></R>)"},
      {"the root is a visit and orders lie outside visits",
       R"(<Visit VisitID="0"><Order OrderID="1"/><Orders><Order OrderID="2"/></Orders>)"
       R"(<Visit VisitID="1"><Order OrderID="3"/></Visit></Visit>)"},
      {"orders without visits", R"(<R><Order OrderID="1"/></R>)"},
      {"no rows", R"(<RK7QueryResult Status="Ok"/>)"},
      {"many attributes on a row", wide},
      {"many rows", many},
  };
  // One memo serves all the cases, so each document is first read with what the document before it
  // left behind. Rows of unrelated replies must not lend each other a hash.
  RowHashMemo memo;
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    NodePtr tree = MustParse(doc);
    ASSERT_NE(tree, nullptr);
    // The tree reader's rows are the reference that the streamed, replayed and remembered reads
    // below are compared with.
    const std::vector<OrderSummary> want = OrderSummariesFromNode(*tree);
    OrderListReader streamed;
    auto root = ParseXMLInto(doc, streamed);
    ASSERT_TRUE(root.has_value()) << root.error().text();
    const std::vector<OrderSummary> got = streamed.Take();
    EXPECT_EQ(Describe(got), Describe(want));
    // The text comparison above shows where rows differ; this one also covers whatever Describe
    // leaves out.
    EXPECT_TRUE(got == want);
    // ReplayXML drives the same reader class from the parsed tree, so the rows must not depend on
    // whether the events come from text or from nodes.
    OrderListReader replayed;
    ReplayXML(*tree, replayed);
    EXPECT_TRUE(replayed.Take() == want);
    // Read again with the memo of the reply before, then with its own.
    for (int round = 0; round < 2; ++round) {
      // A fresh reader is made for each round and only the memo carries over. Round 0 meets the
      // rows of the previous case, round 1 meets the rows just read, and neither may change the
      // result.
      OrderListReader remembered(&memo);
      ASSERT_TRUE(ParseXMLInto(doc, remembered).has_value());
      EXPECT_EQ(Describe(remembered.Take()), Describe(want)) << "round " << round;
    }
  }
  // The nesting above, as the tree reader orders it: each visit after the one it sits in,
  // its own rows in document order.
  OrderListReader reader;
  ASSERT_TRUE(ParseXMLInto(cases[8].second, reader).has_value());
  std::vector<std::string> keys;
  // In the document d comes before e and f, but rows are grouped by visit: f and g join a and b
  // under visit 1, then visit 2 gives c and e, and only then does visit 3 give d. Order b, though
  // nested in order a, is a row of its own.
  for (const OrderSummary& row : reader.Take()) keys.push_back(row.Key());
  EXPECT_THAT(keys,
              ElementsAre("v1:oa", "v1:ob", "v1:of", "v1:og", "v2:oc", "v2:oe", "v3:od", "v4:oh"));
}

// A memo of the last list never hands a row that changed in any part of its fingerprint
// the fingerprint it had, and forgets a list whose read did not finish.
TEST(OrderListReaderTest, AMemoGivesEachRowTheHashOfItsContentNow) {
  const std::string base = OneRow(R"(Finished="0")", R"(OrderID="1" OrderSum="10" A="x")",
                                  R"(<ExternalID ExtSource="posReserveRef" ExtID="R"/>)");
  // Each entry differs from the base in one respect. In the moved value, OrderSum and A change
  // from "10" and "x" to "1" and "0x": joined together both read "10x", so a memo that compared
  // values without their boundaries would take the two rows for the same one.
  const std::vector<std::pair<std::string, std::string>> changed = {
      {"a value", OneRow(R"(Finished="0")", R"(OrderID="1" OrderSum="11" A="x")",
                         R"(<ExternalID ExtSource="posReserveRef" ExtID="R"/>)")},
      {"a name", OneRow(R"(Finished="0")", R"(OrderID="1" OrderSum="10" B="x")",
                        R"(<ExternalID ExtSource="posReserveRef" ExtID="R"/>)")},
      {"a value moved to the next attribute",
       OneRow(R"(Finished="0")", R"(OrderID="1" OrderSum="1" A="0x")",
              R"(<ExternalID ExtSource="posReserveRef" ExtID="R"/>)")},
      {"the visit's flag", OneRow(R"(Finished="1")", R"(OrderID="1" OrderSum="10" A="x")",
                                  R"(<ExternalID ExtSource="posReserveRef" ExtID="R"/>)")},
      {"an ExternalID", OneRow(R"(Finished="0")", R"(OrderID="1" OrderSum="10" A="x")",
                               R"(<ExternalID ExtSource="posReserveRef" ExtID="S"/>)")},
      {"an ExternalID's source", OneRow(R"(Finished="0")", R"(OrderID="1" OrderSum="10" A="x")",
                                        R"(<ExternalID ExtSource="reservationCode" ExtID="R"/>)")},
      {"an ExternalID less", OneRow(R"(Finished="0")", R"(OrderID="1" OrderSum="10" A="x")")},
  };
  // HashOf goes through the tree reader, which is given no memo, so this value is independent of
  // what is being tested.
  const uint64_t base_hash = HashOf(base);
  for (const auto& [name, doc] : changed) {
    SCOPED_TRACE(name);
    // A new memo for each case makes the base row the only thing it can know when the changed row
    // arrives.
    RowHashMemo memo;
    OrderListReader first(&memo);
    ASSERT_TRUE(ParseXMLInto(base, first).has_value());
    ASSERT_EQ(first.Take().at(0).AttrsHash, base_hash);
    EXPECT_EQ(memo.size(), 1u);
    OrderListReader next(&memo);
    ASSERT_TRUE(ParseXMLInto(doc, next).has_value());
    const uint64_t got = next.Take().at(0).AttrsHash;
    // Two checks are needed: equality with the tree reader's hash shows the value is right for the
    // new content, and the next line shows that the old hash was not simply returned.
    EXPECT_EQ(got, HashOf(doc));
    EXPECT_NE(got, base_hash);
  }
  // A read that failed half-way teaches the memo nothing; the list before is still known.
  RowHashMemo memo;
  OrderListReader first(&memo);
  ASSERT_TRUE(ParseXMLInto(base, first).has_value());
  (void)first.Take();
  OrderListReader cut(&memo);
  // Sixty characters end inside the name OrderSum in the Order tag, so the read breaks off after
  // the visit's attributes were seen but before its row is complete.
  EXPECT_FALSE(ParseXMLInto(std::string_view(changed[0].second).substr(0, 60), cut).has_value());
  OrderListReader again(&memo);
  ASSERT_TRUE(ParseXMLInto(base, again).has_value());
  EXPECT_EQ(again.Take().at(0).AttrsHash, base_hash);
  // Still one entry: neither the broken read nor reading the same list again adds to the memo.
  EXPECT_EQ(memo.size(), 1u);
}

// Spells out the pairs behind a row's hash: attribute names in lower case, links under "extid:"
// plus their source, and the visit's flag as visitFinished. The capital F keeps that key apart
// from any order attribute, since those are lowered. The visit's ID is not among the pairs.
TEST(OrderListTest, RowHashIsHashAttrsOfTheRowDictionary) {
  NodePtr root = MustParse(OneRow("Finished=\"1\"", "OrderID=\"7\" b=\"x\" A=\"\"",
                                  "<ExternalID ExtSource=\"posReserveRef\" ExtID=\"R\"/>"
                                  "<ExternalID ExtSource=\"posReserveRef\" ExtID=\"S\"/>"));
  auto rows = OrderSummariesFromNode(*root);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AttrsHash, hashAttrs({{"orderid", "7"},
                                          {"b", "x"},
                                          {"a", ""},
                                          {"extid:posReserveRef", "R"},
                                          {"extid:posReserveRef", "S"},
                                          {"visitFinished", "1"}}));
}

TEST(OrderListTest, HashAttrsIsStableFnv1aOverSortedPairs) {
  // With no pairs no byte is mixed in, so the result is the FNV-1a 64 offset basis itself.
  EXPECT_EQ(hashAttrs({}), 14695981039346656037ULL);
  // FNV-1a 64 of "a\0" "1\0", then with "b\0" "\0" after it: keys sorted whatever
  // order they come in, a repeated key keeps its later value.
  EXPECT_EQ(hashAttrs({{"a", "1"}}), 12415669366755203613ULL);
  // The pairs come unsorted and "a" comes twice; "1" replaces "0", and the bytes hashed are "a\0"
  // "1\0" "b\0" "\0". The zero byte after each name and value marks where it ends. Comparing with
  // fixed numbers catches a change of algorithm, which comparing two computed hashes would not.
  EXPECT_EQ(hashAttrs({{"b", ""}, {"a", "0"}, {"a", "1"}}), 17233541127527085269ULL);
}

// The raw string needs its own delimiter because the text contains a closing parenthesis followed
// by a quote, in the name of the repeated modifier, which would end a plain raw string there.
constexpr std::string_view kOrder = R"xml(<RK7QueryResult Status="Ok">
  <Order visit="12" orderIdent="1" guid=" {O-1} " orderName="Бронь" orderSum="900"
         totalSum="1" unpaidSum="0" paidSum="0" deleted="0" finished="0">
    <Table ident="1001" code="5" name="Стол 5"/>
    <Guests count="4"/>
    <Waiter code="" name=""/>
    <Creator code=" 7 " name=" Анна Мария "/>
    <Station code="15" name=""/>
    <Session>
      <Dish line_guid="L1" code="100" guid=" D1 " name="Суп" state="open" quantity="2000"
            price="450" amount="900" priceListAmount="1000">
        <Modi uni="M1" code="5" name="сметана" amount="0" priceListAmount="0"/>
        <Modi uni="M1" code="5" name="сметана (повтор)"/>
      </Dish>
      <Dish line_guid="L2" code="101" deleted="1" amount="300" priceListAmount="300"/>
      <Discount code="9" name="Бронь" discountSum="-1000"/>
      <Discount code="10" amount="500" deleted="1"/>
      <Pay name="" Currency="Наличные" sum="3000"/>
      <Pay name="Карта"/>
      <PrintCheck uni="P1"/>
    </Session>
    <Session>
      <Dish line_guid="L1" code="999" name="repeat of L1"/>
      <PrintCheck uni="P1"/>
      <PrintCheck uni="P2"/>
    </Session>
    <ExternalProps>
      <Prop name="posReserveRef" value="R-9"/>
      <Prop name="reservationCode">CODE-1</Prop>
      <Prop name="" value="nameless"/>
    </ExternalProps>
  </Order>
</RK7QueryResult>)xml";

TEST(OrderTest, ReadsAFullOrder) {
  NodePtr root = MustParse(kOrder);
  Order o = OrderFromNode(*root);
  EXPECT_EQ(o.Guid, "{O-1}");
  EXPECT_EQ(o.Key(), "v12:o1");
  EXPECT_EQ(o.OrderName, "Бронь");
  EXPECT_EQ(o.OrderSum, 900);  // orderSum wins over totalSum
  EXPECT_EQ(o.TableIdent, "1001");
  EXPECT_EQ(o.TableCode, "5");
  EXPECT_EQ(o.TableName, "Стол 5");
  EXPECT_EQ(o.GuestCount, 4);
  // Repeats are recognised by line_guid across sessions, and the first one read is kept, which is
  // why code 100 and not 999 is expected below.
  ASSERT_EQ(o.Dishes.size(), 2u);  // the second L1 is a repeat
  const Dish& d = o.Dishes[0];
  EXPECT_EQ(d.Code, "100");
  EXPECT_EQ(d.Guid, "D1");
  EXPECT_EQ(d.Quantity, 2000);
  EXPECT_EQ(d.Price, 450);
  EXPECT_EQ(d.PriceListAmount, 1000);
  // Modifiers with the same uni within a dish are merged likewise, keeping the first.
  ASSERT_EQ(d.Modifiers.size(), 1u);
  EXPECT_EQ(d.Modifiers[0].Name, "сметана");
  EXPECT_TRUE(o.Dishes[1].Deleted);
  ASSERT_EQ(o.Discounts.size(), 2u);
  EXPECT_EQ(o.Discounts[0].Amount, 1000);  // magnitude of -1000
  EXPECT_EQ(o.Discounts[1].Amount, 500);
  EXPECT_EQ(o.DiscountTotal(), 1000);  // the deleted one does not count
  ASSERT_EQ(o.Payments.size(), 2u);
  // The payment's name is empty, so its Currency stands in for it.
  EXPECT_EQ(o.Payments[0].Name, "Наличные");
  EXPECT_EQ(o.Payments[0].Amount, 3000);
  // A payment without a sum is kept in the list with amount 0.
  EXPECT_EQ(o.Payments[1].Amount, 0);
  // P1 is printed in both sessions but counts once; with P2 that makes two.
  EXPECT_EQ(o.PrintChecks, 2);
  // A property's value may come from the value attribute or from the element's text. The property
  // with an empty name is dropped.
  EXPECT_THAT(o.ExternalProps,
              ElementsAre(Pair("posReserveRef", "R-9"), Pair("reservationCode", "CODE-1")));
  EXPECT_EQ(o.PosReserveRef(), "R-9");
  EXPECT_EQ(o.ReservationCode(), "CODE-1");
  // The waiter names nobody, so the creator is the operator.
  EXPECT_EQ(o.Operator.Code, "7");
  EXPECT_EQ(o.Operator.Name, "Анна Мария");
  EXPECT_EQ(o.Operator.Station, "15");
  // The form is name#code@station, with spaces inside the name turned into underscores. The
  // station's name is empty, so its code 15 is shown.
  EXPECT_EQ(o.Operator.String(), "Анна_Мария#7@15");
  // Paid with unpaidSum 0 and a positive sum, but the till says it is not finished.
  EXPECT_FALSE(o.Closed);
  // The paidSum attribute is 0 here; the Pay lines are what make the order count as paid.
  EXPECT_TRUE(o.Paid());
  EXPECT_FALSE(o.VoidConfirmed());
  EXPECT_TRUE(o.HasActivity());
  EXPECT_TRUE(o.HasDishes());
  // The live dish amounts to 900, which equals the order sum, so the gross is its price-list
  // amount of 1000. The deleted dish of 300 is left out.
  EXPECT_EQ(o.GrossSum(), 1000);
  // This is gross less order sum, 1000 - 900 = 100, and not the 1000 stated on the discount line.
  EXPECT_EQ(o.EffectiveDiscount(), 100);
}

TEST(OrderTest, IdentityFallsBackToTheRootAndMissingOrderGivesEmptyRecord) {
  Order o = OrderFromNode(
      *MustParse(R"(<RK7QueryResult Status="Ok" guid=" {N} " VisitID="40" OrderID="2"/>)"));
  EXPECT_EQ(o.Guid, "{N}");
  EXPECT_EQ(o.Key(), "v40:o2");
  EXPECT_TRUE(o.ExternalProps.empty());
  // With neither waiter, creator nor station, the operator prints as a dash.
  EXPECT_EQ(o.Operator.String(), "-");
  // Here the visit and order numbers come under the names VisitID and ident, and totalSum is used
  // because orderSum is absent: "1.5" is 150 kopecks.
  Order alt = OrderFromNode(*MustParse(R"(<R><Order VisitID="3" ident="4" totalSum="1.5"/></R>)"));
  EXPECT_EQ(alt.Key(), "v3:o4");
  EXPECT_EQ(alt.OrderSum, 150);
}

// The body goes inside a single Session, so it may hold Dish, Discount and Pay elements but not
// the order-level ones such as Waiter.
Order WithSums(std::string_view order_attrs, std::string_view body) {
  return OrderFromNode(
      *MustParse(fmt::format("<R><Order {}><Session>{}</Session></Order></R>", order_attrs, body)));
}

TEST(OrderTest, ClosedRule) {
  struct Case {
    std::string Attrs, Body;
    bool Closed;
  };
  // In the rows without the flag, closing takes three things together: nothing unpaid, a positive
  // order sum and a payment. The first, third and fourth rows each lack exactly one of them. An
  // empty finished attribute still counts as a flag, and it reads as not finished.
  const Case cases[] = {
      // Without the till's flag, paid up means closed.
      {R"(unpaidSum="0" orderSum="0")", R"(<Pay sum="1"/>)", false},
      {R"(unpaidSum="0" orderSum="100")", R"(<Pay sum="1"/>)", true},
      {R"(unpaidSum="10" orderSum="100")", R"(<Pay sum="1"/>)", false},
      {R"(unpaidSum="0" orderSum="100")", "", false},
      // With it, the flag decides: a deposit covering the running total closes nothing.
      {R"(finished="0" unpaidSum="0" orderSum="10000")", R"(<Pay sum="10000"/>)", false},
      {R"(finished="" unpaidSum="0" orderSum="10000")", R"(<Pay sum="10000"/>)", false},
      {R"(finished="true" orderSum="0")", "", true},
      {R"(finished="1" unpaidSum="5000" orderSum="15000")", R"(<Pay sum="10000"/>)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Attrs + c.Body);
    EXPECT_EQ(WithSums(c.Attrs, c.Body).Closed, c.Closed);
  }
}

// When the live lines add up to the order sum, with or without modifiers, the gross is their
// price-list total. Otherwise, or when that total is below the order sum, it is the order sum plus
// the discounts.
TEST(OrderTest, GrossSumBranches) {
  struct Case {
    std::string Name, Attrs, Body;
    Kopecks Gross;
  };
  // Traced: 950 against a line of 900 does not reconcile, so 950 + 70 = 1020. With a modifier, 900
  // + 50 = 950 does, so 1000 + 60 = 1060. A line of 1200 reconciles but its price-list amount is
  // only 1000, so 1200 + 30 = 1230. With only a deleted line left, 500 + 100 = 600.
  const Case cases[] = {
      {"lines reconcile", R"(orderSum="900")", R"(<Dish amount="900" priceListAmount="1000"/>)",
       1000},
      {"sums do not reconcile", R"(orderSum="950")",
       R"(<Dish amount="900" priceListAmount="1000"/><Discount amount="70"/>)", 1020},
      {"modifiers included", R"(orderSum="950")",
       R"(<Dish amount="900" priceListAmount="1000"><Modi amount="50" priceListAmount="60"/></Dish>)",
       1060},
      {"order sum leaves modifiers out", R"(orderSum="900")",
       R"(<Dish amount="900" priceListAmount="1000"><Modi amount="50" priceListAmount="60"/></Dish>)",
       1000},
      {"deleted lines and modifiers ignored", R"(orderSum="900")",
       R"(<Dish amount="900" priceListAmount="1000"><Modi deleted="1" amount="5" priceListAmount="6"/></Dish>
          <Dish deleted="1" amount="100" priceListAmount="100"/>)",
       1000},
      {"above the price list", R"(orderSum="1200")",
       R"(<Dish amount="1200" priceListAmount="1000"/><Discount amount="30"/>)", 1230},
      {"no live lines", R"(orderSum="500")",
       R"(<Dish deleted="1" amount="500" priceListAmount="900"/><Discount discountSum="-100"/>)",
       600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Order o = WithSums(c.Attrs, c.Body);
    EXPECT_EQ(o.GrossSum(), c.Gross);
    // The discount never goes below zero, even where the order sum exceeds the gross.
    EXPECT_EQ(o.EffectiveDiscount(), std::max<Kopecks>(0, c.Gross - o.OrderSum));
  }
  // Absurd amounts saturate instead of overflowing.
  Order huge =
      WithSums(R"(orderSum="9223372036854775807")", R"(<Discount amount="9223372036854775807"/>)");
  // Order sum and discount are both the largest int64_t, and their sum stays at that limit.
  EXPECT_EQ(huge.GrossSum(), INT64_MAX);
}

// A 450.00 dish with the booked 10 % discount and a 10 % service charge, in the shape the till
// reports it: every line in the discount list, the markup with a positive discountSum, the
// net of both spread over the dish.
TEST(OrderTest, MarkupsAndPaymentsAsDiscountsAreNotDiscounts) {
  // The kinds are keyed by the discount's code as text and, once known, they decide how a line is
  // counted.
  const std::map<std::string, DiscountKind> kinds = {{"10", DiscountKind::kDiscount},
                                                     {"12", DiscountKind::kMarkup},
                                                     {"15", DiscountKind::kPayAsDiscount}};
  constexpr std::string_view kCharge = R"(<Discount code="12" discountSum="4500"/>)";
  constexpr std::string_view kBooked = R"(<Discount code="10" discountSum="-4500"/>)";
  constexpr std::string_view kBonus = R"(<Discount code="15" discountSum="-10000"/>)";
  struct Case {
    std::string Name;
    Kopecks Sum;  // the order sum, and the dish's amount after the lines
    std::string Lines;
    Kopecks Discounts, Markups, Gross, Effective;
  };
  // In each case the effective discount equals gross plus markups, less bonus points, less the
  // order sum. For bonus points with the booked line that is 45000 + 0 - 10000 - 30500 = 4500; for
  // the charge alone, 45000 + 4500 - 49500 = 0. The two orders of the same lines must agree.
  const Case cases[] = {
      {"charge only", 49500, std::string(kCharge), 0, 4500, 45000, 0},
      {"charge and booked line", 45000, std::string(kCharge) + std::string(kBooked), 4500, 4500,
       45000, 4500},
      {"booked line, then the charge", 45000, std::string(kBooked) + std::string(kCharge), 4500,
       4500, 45000, 4500},
      {"bonus points only", 35000, std::string(kBonus), 0, 0, 45000, 0},
      {"bonus points and booked line", 30500, std::string(kBonus) + std::string(kBooked), 4500, 0,
       45000, 4500},
      {"deleted charge", 45000, R"(<Discount code="12" discountSum="0" deleted="1"/>)", 0, 0, 45000,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Order o =
        WithSums(fmt::format(R"(orderSum="{}")", c.Sum),
                 fmt::format(R"(<Dish amount="{}" priceListAmount="45000"/>{})", c.Sum, c.Lines));
    // ClassifyDiscounts writes the kind into the order's lines and returns the codes it did not
    // find. It has to run before the totals below, which read those kinds.
    EXPECT_THAT(ClassifyDiscounts(o, kinds), ::testing::IsEmpty());
    EXPECT_EQ(o.DiscountTotal(), c.Discounts);
    EXPECT_EQ(o.MarkupTotal(), c.Markups);
    EXPECT_EQ(o.GrossSum(), c.Gross);
    EXPECT_EQ(o.EffectiveDiscount(), c.Effective);
  }

  // The sums do not reconcile with the lines: the gross is rebuilt from the lines by kind.
  Order loose = WithSums(R"(orderSum="40000")",
                         std::string(kCharge) + std::string(kBooked) + std::string(kBonus));
  ClassifyDiscounts(loose, kinds);
  // With no dishes to reconcile, discounts and bonus points are added back to the order sum and
  // the markup is taken off, giving 50000.
  EXPECT_EQ(loose.GrossSum(), 40000 + 4500 + 10000 - 4500);
  EXPECT_EQ(loose.EffectiveDiscount(), 4500);
}

TEST(OrderTest, AnUnknownDiscountTypeIsReadByTheSignOfItsLine) {
  Order o = WithSums(R"(orderSum="49500")",
                     R"(<Dish amount="49500" priceListAmount="45000"/>
                        <Discount code="77" discountSum="4500"/>
                        <Discount code="78" discountSum="-1000" deleted="1"/>
                        <Discount code="77" discountSum="100" deleted="1"/>
                        <Discount code="10" amount="300" deleted="1"/>)");
  // Code 77 stands on two lines but is reported once, and deleted lines are reported too. Code 10
  // is known and therefore not listed.
  EXPECT_THAT(ClassifyDiscounts(o, {{"10", DiscountKind::kDiscount}}),
              ::testing::ElementsAre("77", "78"));
  EXPECT_EQ(o.Discounts[0].Kind, DiscountKind::kMarkup);
  EXPECT_EQ(o.Discounts[1].Kind, DiscountKind::kDiscount);
  // The deleted line of code 77 adds nothing, so only 4500 counts. The gross is then 49500 - 4500
  // = 45000.
  EXPECT_EQ(o.MarkupTotal(), 4500);
  EXPECT_EQ(o.GrossSum(), 45000);
  // A known code beats the sign.
  ClassifyDiscounts(o, {{"77", DiscountKind::kDiscount}});
  // Classifying again replaces the kind set by the first call, so an order can be reclassified
  // once more kinds are known.
  EXPECT_EQ(o.Discounts[0].Kind, DiscountKind::kDiscount);
}

// A deleted order is a confirmed void only when nothing was paid on it: a paidSum of 5 turns it
// into a paid order with activity. A bare Pay element, without any sum, is enough for Paid.
TEST(OrderTest, PaidVoidAndActivity) {
  Order voided = WithSums(R"(deleted="1")", "");
  EXPECT_TRUE(voided.VoidConfirmed());
  EXPECT_FALSE(voided.HasActivity());
  EXPECT_FALSE(voided.HasDishes());
  Order paid_void = WithSums(R"(deleted="1" paidSum="5")", "");
  EXPECT_TRUE(paid_void.Paid());
  EXPECT_FALSE(paid_void.VoidConfirmed());
  EXPECT_TRUE(paid_void.HasActivity());
  EXPECT_TRUE(WithSums("", R"(<Pay/>)").Paid());
}

TEST(OrderTest, OperatorChoice) {
  struct Case {
    std::string Children;
    std::string Want;
  };
  // The waiter comes first, and the creator is used only if the waiter has neither name nor code.
  // The station's trimmed name is preferred to its code. A missing name leaves "#5", a missing
  // code leaves "Solo@9".
  const Case cases[] = {
      {R"(<Waiter code="1" name="Ivan Petrov"/><Creator code="2" name="X"/>)", "Ivan_Petrov#1"},
      {R"(<Waiter code="" name=""/><Creator code="2" name="X"/><Station name=" Bar " code="3"/>)",
       "X#2@Bar"},
      {R"(<Creator code="5"/>)", "#5"},
      {R"(<Waiter name="Solo"/><Station code="9"/>)", "Solo@9"},
      {R"(<Station name="" code=""/>)", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Children);
    // Here the Order element is itself the root, as operatorFromNode takes the node whose direct
    // children name the staff.
    NodePtr n = MustParse("<Order>" + c.Children + "</Order>");
    EXPECT_EQ(operatorFromNode(*n).String(), c.Want);
  }
}

TEST(OrderTest, WallClockAndOleDuration) {
  struct Clock {
    std::string In, Want;
  };
  // Outer spaces are trimmed, and a fraction after a point or comma is dropped but must have at
  // least one digit. Zone suffixes, a space instead of T, single-digit months, impossible dates,
  // hour 24 and years before 1900 all give an empty string.
  const Clock clocks[] = {
      {"2024-03-01T19:05:07", "2024-03-01T19:05:07"},
      {" 2024-03-01T19:05:07.999 ", "2024-03-01T19:05:07"},
      {"2024-03-01T19:05:07,5", "2024-03-01T19:05:07"},
      {"2024-03-01T19:05:07.", ""},
      {"2024-03-01T19:05:07+03:00", ""},
      {"2024-03-01 19:05:07", ""},
      {"2024-3-01T19:05:07", ""},
      {"2023-02-29T00:00:00", ""},
      {"2024-02-29T23:59:59", "2024-02-29T23:59:59"},
      {"2024-01-01T24:00:00", ""},
      {"1899-12-31T10:00:00", ""},
      {"1900-01-01T00:00:00", "1900-01-01T00:00:00"},
      {"", ""},
  };
  for (const Clock& c : clocks) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(parseWallClock(c.In), c.Want);
  }
  struct Dur {
    std::string In;
    int64_t Minutes;
  };
  // Minutes are counted from 1899-12-30T00:00:00: one day and two hours is 1440 + 120 = 1560, and
  // 1900-01-01 is two days, 2880. Seconds are cut off, so 59.9 of them give 0, and so does a time
  // before the zero date. The limit on years before 1900 cannot apply here, as ordinary durations
  // lie in 1899.
  const Dur durs[] = {
      {"1899-12-30T01:30:00", 90},
      {"1899-12-30T00:00:00", 0},
      {"1899-12-31T02:00:00", 1560},
      {"1899-12-30T00:00:59.9", 0},
      {"1899-12-29T23:00:00", 0},
      {"1900-01-01T00:00:00", 2880},
      {"garbage", 0},
      {"1899-12-30T01:30:00Z", 0},
  };
  for (const Dur& d : durs) {
    SCOPED_TRACE(d.In);
    EXPECT_EQ(parseOleDurationMinutes(d.In), d.Minutes);
  }
}

}  // namespace
}  // namespace tavrix::rk7
