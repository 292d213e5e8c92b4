#include "discount/terms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"

namespace tavrix::discount {
namespace {

SysTime At(std::string_view s) { return *ParseRFC3339(s); }

Terms Live(int64_t percent) {
  Terms t;
  t.ReservationCode = "R-1";
  t.Eligible = true;
  t.Percent = percent;
  return t;
}

TEST(DecideTest, DecisionTable) {
  const SysTime now = At("2026-03-01T12:00:00Z");
  auto with = [](Terms t, auto&& f) {
    f(t);
    return t;
  };
  struct Case {
    const char* Name;
    Kopecks Gross;
    discount::Terms Terms;
    Decision Want;
  } cases[] = {
      {"half kopeck rounds up", 12345, Live(10), {true, 1235, "", false}},
      {"cap in roubles limits the amount",
       10000,
       with(Live(15), [](Terms& t) { t.CapAmount = 10; }),
       {true, 1000, "", false}},
      {"cap above the amount does nothing",
       10000,
       with(Live(15), [](Terms& t) { t.CapAmount = 100; }),
       {true, 1500, "", false}},
      {"over 100 percent is the whole order", 1000, Live(150), {true, 1000, "", false}},
      {"tiny order rounds to zero", 4, Live(10), {false, 0, std::string(kReasonZero), false}},
      {"one kopeck at 10 percent", 1, Live(10), {false, 0, std::string(kReasonZero), false}},
      {"zero cap refuses",
       10000,
       with(Live(10), [](Terms& t) { t.CapAmount = 0; }),
       {false, 0, std::string(kReasonZero), false}},
      {"no percent beats not eligible",
       10000,
       with(Live(0),
            [](Terms& t) {
              t.Eligible = false;
              t.Status = "CANCELLED";
            }),
       {false, 0, std::string(kReasonNoDiscount), true}},
      {"negative percent", 10000, Live(-5), {false, 0, std::string(kReasonNoDiscount), true}},
      {"not eligible quotes the status",
       10000,
       with(Live(10),
            [](Terms& t) {
              t.Eligible = false;
              t.Status = "CANCELLED";
            }),
       {false, 0, "reservation is no longer live (status=CANCELLED)", false}},
      {"not eligible without status",
       10000,
       with(Live(10), [](Terms& t) { t.Eligible = false; }),
       {false, 0, "reservation is no longer live", false}},
      {"before the window",
       10000,
       with(Live(10), [](Terms& t) { t.ValidFrom = At("2026-03-01T12:00:00.000000001Z"); }),
       {false, 0, std::string(kReasonBeforeWindow), false}},
      {"window start is inside",
       10000,
       with(Live(10), [&](Terms& t) { t.ValidFrom = now; }),
       {true, 1000, "", false}},
      {"window end is inside",
       10000,
       with(Live(10), [&](Terms& t) { t.ValidTo = now; }),
       {true, 1000, "", false}},
      {"after the window",
       10000,
       with(Live(10), [](Terms& t) { t.ValidTo = At("2026-03-01T11:59:59.999999999Z"); }),
       {false, 0, std::string(kReasonAfterWindow), false}},
      {"window checked before the sum",
       0,
       with(Live(10), [](Terms& t) { t.ValidTo = At("2026-01-01T00:00:00Z"); }),
       {false, 0, std::string(kReasonAfterWindow), false}},
      {"zero gross", 0, Live(10), {false, 0, std::string(kReasonNoSum), false}},
      {"negative gross", -500, Live(10), {false, 0, std::string(kReasonNoSum), false}},
      {"huge values do not overflow",
       INT64_MAX,
       with(Live(INT64_MAX), [](Terms& t) { t.CapAmount = INT64_MAX; }),
       {true, INT64_MAX, "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Decide(c.Gross, now, c.Terms), c.Want);
  }
}

TEST(DecideTest, PercentDecisionNeverCarriesAnAmountOrLooksAtTheWindow) {
  Terms t = Live(10);
  t.ValidTo = At("2000-01-01T00:00:00Z");
  EXPECT_EQ(DecidePercent(t), (Decision{true, 0, "", false}));
}

TEST(TermsJsonTest, RoundTripKeepsEveryField) {
  Terms t;
  t.PosReserveRef = "ref-42";
  t.ReservationCode = "ABC123";
  t.Status = "CONFIRMED";
  t.Eligible = true;
  t.Percent = 15;
  t.CapAmount = 500;
  t.ValidFrom = At("2026-03-01T10:00:00.123456789Z");
  t.ValidTo = At("2026-03-01T23:00:00Z");
  t.Revision = -3;
  auto back = ParseTerms(MarshalTerms(t));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, t);
}

TEST(TermsJsonTest, MarshalWritesTheStoredFormByteForByte) {
  Terms t;
  t.PosReserveRef = "ref-42";
  t.ReservationCode = "\xD0\x91\"1\\";
  t.Status = "a\b\f\x1f\n\t/";
  t.Eligible = true;
  t.Percent = 15;
  t.CapAmount = 500;
  t.ValidFrom = At("2026-03-01T10:00:00.123456789Z");
  t.ValidTo = At("2026-03-01T23:00:00Z");
  t.Revision = -3;
  EXPECT_EQ(MarshalTerms(t),
            "{\"posReserveRef\":\"ref-42\",\"reservationCode\":\"\xD0\x91\\\"1\\\\\","
            "\"status\":\"a\\b\\f\\u001f\\n\\t/\",\"discountEligible\":true,"
            "\"discountPercent\":15,\"discountCapAmount\":500,"
            "\"validFrom\":\"2026-03-01T10:00:00.123456789Z\","
            "\"validTo\":\"2026-03-01T23:00:00Z\",\"revision\":-3}");
}

TEST(TermsJsonTest, OpenBoundsAndEmptyFieldsUseTheWireForms) {
  Terms t;
  t.ReservationCode = "X";
  EXPECT_EQ(MarshalTerms(t),
            R"({"reservationCode":"X","status":"","discountEligible":false,"discountPercent":0,)"
            R"("discountCapAmount":null,"validFrom":"0001-01-01T00:00:00Z",)"
            R"("validTo":"0001-01-01T00:00:00Z","revision":0})");
  for (const char* bound :
       {R"("0001-01-01T00:00:00Z")", R"("0001-01-01T00:00:00.000+00:00")", "null"}) {
    SCOPED_TRACE(bound);
    auto r = ParseTerms(
        fmt::format(R"({{"reservationCode":"X","validFrom":{0},"validTo":{0}}})", bound));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->ValidFrom.has_value());
    EXPECT_FALSE(r->ValidTo.has_value());
  }
  auto absent = ParseTerms(R"({"reservationCode":"X","discountPercent":7,"extra":[1]})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->Percent, 7);
  EXPECT_FALSE(absent->ValidFrom || absent->ValidTo || absent->CapAmount);
}

TEST(TermsJsonTest, EscapesAreDecodedAndARepeatedKeyKeepsItsLastValue) {
  auto r = ParseTerms(
      "\xEF\xBB\xBF"
      R"( {"reservationCode":"R\u00e9\n\"1\"","discountPercent":5,)"
      R"("discountPercent":null,"discountPercent":12} )");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ReservationCode, "R\u00e9\n\"1\"");
  EXPECT_EQ(r->Percent, 12);
}

TEST(TermsJsonTest, BoundsOutsideTheClockRangeAreClampedNotRejected) {
  auto r = ParseTerms(R"({"validFrom":"1000-01-01T00:00:00Z","validTo":"9999-12-31T23:59:59Z"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ValidFrom, SysTime::min());
  EXPECT_EQ(r->ValidTo, SysTime::max());
  EXPECT_TRUE(Decide(1000, At("2026-01-01T00:00:00Z"),
                     [&] {
                       Terms t = *r;
                       t.Eligible = true;
                       t.Percent = 10;
                       return t;
                     }())
                  .Apply);
}

TEST(TermsJsonTest, BadRecordsAreErrors) {
  for (const char* text : {
           "[]",
           "{",
           R"({"discountPercent":"10"})",
           R"({"discountPercent":10.5})",
           R"({"discountCapAmount":true})",
           R"({"discountEligible":1})",
           R"({"reservationCode":5})",
           R"({"validTo":"yesterday"})",
           R"({"validFrom":"0001-01-01 00:00:00"})",
           R"({"revision":18446744073709551615})",
           R"({"revision":1e3})",
           "{\"status\":\"\xff\"}",
           R"({"discountPercent":10} 7)",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseTerms(text));
  }
}

}  // namespace
}  // namespace tavrix::discount
