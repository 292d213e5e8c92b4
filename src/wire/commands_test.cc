#include "wire/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/wire.h"

namespace tavrix::wire {
namespace {

using ::testing::HasSubstr;

TEST(OrderContextTest, CutsEachPartByCharacters) {
  const std::string code33 = std::string(31, 'x') + "ЖЖ";  // 33 characters, 35 bytes
  const std::string ref65(65, 'r');
  const std::string table25 = std::string(24, 't') + "Ы";
  struct Case {
    const char* name;
    createOrderPayload p;
    std::string want;
  };
  const Case cases[] = {
      {"plain",
       {.pos_reserve_ref = "res-9",
        .table_ident = "1002",
        .table_code = "12",
        .guests = 4,
        .reservation_code = "R-17"},
       "[R-17 ref=res-9 table=1002/12 guests=4 immediate]"},
      {"no code, no table code yet",
       {.pos_reserve_ref = "res-9", .table_ident = "1002", .guests = 0},
       "[(no code) ref=res-9 table=1002/ guests=0 immediate]"},
      {"long parts are cut and marked",
       {.pos_reserve_ref = ref65,
        .table_ident = table25,
        .table_code = table25,
        .guests = 2,
        .reservation_code = code33},
       "[" + std::string(31, 'x') + "Ж… ref=" + std::string(64, 'r') + "… table=" +
           std::string(24, 't') + "…/" + std::string(24, 't') + "… guests=2 immediate]"},
      {"parts at their limit stay whole",
       {.pos_reserve_ref = std::string(64, 'r'),
        .table_ident = std::string(24, 't'),
        .table_code = "1",
        .guests = 2,
        .reservation_code = std::string(30, 'x') + "ЖЖ"},
       "[" + std::string(30, 'x') + "ЖЖ ref=" + std::string(64, 'r') +
           " table=" + std::string(24, 't') + "/1 guests=2 immediate]"},
      {"reservation with duration",
       {.pos_reserve_ref = "r",
        .table_ident = "1",
        .table_code = "1",
        .guests = 2,
        .open_time = "2026-12-15T19:00:00",
        .duration_minutes = 90},
       "[(no code) ref=r table=1/1 guests=2 2026-12-15T19:00:00+90m]"},
      {"reservation without duration, long open time",
       {.pos_reserve_ref = "r",
        .table_ident = "1",
        .table_code = "1",
        .guests = 2,
        .open_time = "2026-12-15T19:00:00.000000000+03:00",
        .duration_minutes = 0},
       "[(no code) ref=r table=1/1 guests=2 2026-12-15T19:00:00.000000000+03…]"},
      {"duration without open time is immediate",
       {.pos_reserve_ref = "r",
        .table_ident = "1",
        .table_code = "1",
        .guests = 2,
        .duration_minutes = 90},
       "[(no code) ref=r table=1/1 guests=2 immediate]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.context(), c.want);
  }

  EXPECT_EQ((voidOrderPayload{std::string(64, 'r'), std::string(40, 'g')}.context()),
            "[ref=" + std::string(64, 'r') + " guid=" + std::string(40, 'g') + "]");
  EXPECT_EQ((voidOrderPayload{std::string(65, 'r'), std::string(41, 'g')}.context()),
            "[ref=" + std::string(64, 'r') + "… guid=" + std::string(40, 'g') + "…]");
}

TEST(OrderPayloadTest, ReadsKeysAndRejectsWrongTypes) {
  auto p = parseCreateOrderPayload(R"({"posReserveRef":"res-9","tableIdent":"2006","guests":4,
      "durationMinutes":90,"openTime":"2026-12-15T19:00:00","holder":"Анна","other":[1],
      "discountTerms":{"reservationCode":"R-17","discountEligible":true,"discountPercent":10,
                       "revision":3}})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->guests, 4);
  EXPECT_EQ(p->duration_minutes, 90);
  EXPECT_EQ(p->holder, "Анна");
  ASSERT_TRUE(p->discount_terms);
  EXPECT_EQ(p->discount_terms->Percent, 10);
  EXPECT_FALSE(parseCreateOrderPayload(R"({"discountTerms":null})")->discount_terms);

  EXPECT_FALSE(parseCreateOrderPayload(R"({"guests":"four"})"));
  // Terms that cannot be read count as absent; the booking does not depend on them.
  auto unreadable = parseCreateOrderPayload(
      R"({"posReserveRef":"res-9","discountTerms":{"discountPercent":12.5}})");
  ASSERT_TRUE(unreadable) << unreadable.error().text();
  EXPECT_FALSE(unreadable->discount_terms);
  EXPECT_THAT(unreadable->discount_terms_error, HasSubstr("discountPercent"));
  EXPECT_FALSE(parseVoidOrderPayload(R"({"orderGuid":7})"));
  EXPECT_FALSE(parseReconcilePayload(R"({"posReserveRefs":["a",1]})"));
  auto refs = parseReconcilePayload(R"({"posReserveRefs":["a","b","a"]})");
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->pos_reserve_refs, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(UpdateAgentPayloadTest, IgnoresOtherKeysAndKeepsOrder) {
  auto p = parseUpdateAgentPayload(
      R"({"channel":"beta","version":"1.0.0","url":"https://x","sha256":"ff","extra":{"a":[1]}})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->version, "1.0.0");
  EXPECT_EQ(p->url, "https://x");
  EXPECT_EQ(p->sha256, "ff");
  EXPECT_FALSE(parseUpdateAgentPayload("[1,2]"));
  EXPECT_EQ(ToJSON(UpdateAgentResultPayload{.version = "a\"b", .applied = false}),
            R"({"version":"a\"b","applied":false})");
}

}  // namespace
}  // namespace tavrix::wire
