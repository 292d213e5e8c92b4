#include "wire/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "wire/terms_page.h"

namespace tavrix::wire {
namespace {

using ::testing::HasSubstr;

SysTime T(std::string_view s) { return *ParseRFC3339(s); }

TEST(EventsTest, OrderEventsKeepKeyOrderAndOmissionRules) {
  OrderEvent full;
  full.dedup_key = "v12:o1:ORDER_CLOSED";
  full.type = "ORDER_CLOSED";
  full.order_guid = "{A-B}";
  full.pos_reserve_ref = "res-1";
  full.sum = 0;
  full.paid_sum = 123456;
  full.occurred_at = T("2026-01-02T03:04:05.75Z");
  full.order = OrderSnapshot{"R-7", "12", 4, "Table 12"};
  full.reason = "voided";
  full.op = Operator{"5", "Ann", "Cash 1"};

  OrderEvent minimal;
  minimal.dedup_key = "k";
  minimal.type = "ORDER_OPENED";
  minimal.occurred_at = T("2026-01-02T03:04:05Z");

  OrderEvent empty_parts = minimal;
  empty_parts.order = OrderSnapshot{};
  empty_parts.op = Operator{};
  empty_parts.sum = -150;

  OrderEventsRequest none;
  OrderEventsRequest empty;
  empty.events.emplace();
  OrderEventsRequest one;
  one.events = {minimal};

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"full", ToJSON(full),
       R"({"dedupKey":"v12:o1:ORDER_CLOSED","type":"ORDER_CLOSED","orderGuid":"{A-B}",)"
       R"("posReserveRef":"res-1","sum":0.00,"paidSum":1234.56,)"
       R"("occurredAt":"2026-01-02T03:04:05Z",)"
       R"("order":{"reservationCode":"R-7","tableCode":"12","guests":4,"orderName":"Table 12"},)"
       R"("reason":"voided","operator":{"code":"5","name":"Ann","station":"Cash 1"}})"},
      {"minimal", ToJSON(minimal),
       R"({"dedupKey":"k","type":"ORDER_OPENED","occurredAt":"2026-01-02T03:04:05Z"})"},
      {"present but empty parts", ToJSON(empty_parts),
       R"({"dedupKey":"k","type":"ORDER_OPENED","sum":-1.50,)"
       R"("occurredAt":"2026-01-02T03:04:05Z","order":{},"operator":{}})"},
      {"no events", ToJSON(none), R"({"events":null})"},
      {"empty events", ToJSON(empty), R"({"events":[]})"},
      {"one event", ToJSON(one),
       R"({"events":[{"dedupKey":"k","type":"ORDER_OPENED","occurredAt":"2026-01-02T03:04:05Z"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(EventsTest, ChecksKeepKeyOrderAndOmissionRules) {
  CheckRequest full;
  full.pos_reserve_ref = "res-1";
  full.reservation_code = "R-7";
  full.amount = 90000;
  full.gross_amount = 100000;
  full.external_ref = "{A-B}";
  full.payments = {{50000, "Cash", ""}, {40000, "Card", "CARD"}};
  full.discounts = {{10000, "Reservation", "77"}, {5, "", ""}};
  full.markups = {{4500, "Service 10%", "12"}};
  full.op = Operator{"5", "", ""};

  CheckRequest minimal;
  CheckRequest no_payments;
  no_payments.payments.emplace();
  no_payments.external_ref = "g";

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"full", ToJSON(full),
       R"({"posReserveRef":"res-1","reservationCode":"R-7","amount":900.00,)"
       R"("grossAmount":1000.00,"externalRef":"{A-B}","payments":[)"
       R"({"amount":500.00,"typeName":"Cash"},{"amount":400.00,"typeName":"Card","kind":"CARD"}],)"
       R"("discounts":[{"amount":100.00,"typeName":"Reservation","typeCode":"77"},)"
       R"({"amount":0.05}],"markups":[{"amount":45.00,"typeName":"Service 10%","typeCode":"12"}],)"
       R"("operator":{"code":"5"}})"},
      {"minimal", ToJSON(minimal), R"({"amount":0.00,"externalRef":"","payments":null})"},
      {"empty payments", ToJSON(no_payments), R"({"amount":0.00,"externalRef":"g","payments":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(TermsPageTest, ReadsTermsAndPagingFlags) {
  ReservationTermsPage page;
  ASSERT_TRUE(FromJSON(R"({"revision":9000000000,"fullResync":true,"hasMore":false,"x":[],)"
                       R"("terms":[{"reservationCode":"R-1","discountEligible":true,)"
                       R"("discountPercent":10,"discountCapAmount":null,"revision":5},null]})",
                       &page));
  EXPECT_EQ(page.revision, 9'000'000'000);
  EXPECT_TRUE(page.full_resync);
  EXPECT_FALSE(page.has_more);
  ASSERT_EQ(page.terms.size(), 2u);
  EXPECT_EQ(page.terms[0].ReservationCode, "R-1");
  EXPECT_TRUE(page.terms[0].Eligible);
  EXPECT_EQ(page.terms[0].Percent, 10);
  EXPECT_FALSE(page.terms[0].CapAmount);
  EXPECT_EQ(page.terms[0].Revision, 5);
  EXPECT_EQ(page.terms[1], discount::Terms{});

  // A record that cannot be read is left out and noted; its neighbours and the page's
  // revision still count.
  ReservationTermsPage odd;
  ASSERT_TRUE(FromJSON(R"({"revision":12,"terms":[{"reservationCode":"R-1","revision":11},)"
                       R"({"reservationCode":"R-2","discountPercent":12.5,"revision":12}]})",
                       &odd));
  EXPECT_EQ(odd.revision, 12);
  ASSERT_EQ(odd.terms.size(), 1u);
  EXPECT_EQ(odd.terms[0].ReservationCode, "R-1");
  ASSERT_EQ(odd.skipped.size(), 1u);
  EXPECT_THAT(odd.skipped[0], HasSubstr("discountPercent"));

  ReservationTermsPage bad;
  EXPECT_FALSE(FromJSON(R"({"terms":{}})", &bad));
  EXPECT_FALSE(FromJSON(R"({"hasMore":1})", &bad));
}

}  // namespace
}  // namespace tavrix::wire
