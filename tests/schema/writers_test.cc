// The agent's writers of every body, with every optional member filled, against the contract:
// a member added to a writer and not to its schema (or the other way round) fails here, even
// where no end-to-end run sends it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "tests/schema/schema.h"
#include "wire/events.h"
#include "wire/wire.h"

namespace tavrix::schema {
namespace {

using ::testing::IsEmpty;

// Dereferences the parsed result without a check, so it is meant for literals that are valid RFC
// 3339 times.
SysTime At(const char* text) { return *ParseRFC3339(text); }

// Takes a payload already written as JSON text and wraps it in a successful result. The member
// left empty is the one that carries the message in the "FAILED" case below.
wire::CommandResult OkWith(std::string payload) {
  return wire::CommandResult{"OK", "", std::move(payload)};
}

// Fills one value of each body type, writes each with the agent's own writer, and checks the
// resulting text. The values need not make sense together: the event has an order, a reason and an
// operator at once so that all of those members are written.
TEST(WritersTest, EveryBodyTheAgentWritesFitsTheContract) {
  std::string error;
  const SchemaSet set = SchemaSet::Load(TAVRIX_SCHEMA_DIR, &error);
  // Without the schemas every case below would fail for the same reason, so the test stops here.
  ASSERT_EQ(error, "");

  wire::CheckinRequest checkin;
  checkin.agent_version = "0.8.0";
  checkin.config_revision = 4;
  checkin.started_at = At("2026-01-02T08:00:00Z");
  // Braced values go by the order of the struct's members. Several neighbours are strings, so
  // members that swap places would still compile while the values land in the wrong ones.
  checkin.pos = {"OK", "7.24.4.19", "MIDSERV", "512", At("2026-01-02T09:00:00Z")};
  checkin.stats = {3, 1, 0, At("2026-01-02T09:00:01Z"), 9};
  checkin.host = {"TILL-1", "windows/amd64", At("2026-01-02T09:00:02Z")};
  checkin.wait_seconds = 25;

  wire::OrderEvent event;
  event.dedup_key = "g:ORDER_GONE";
  event.type = "ORDER_GONE";
  event.order_guid = "g";
  event.pos_reserve_ref = "res-1";
  event.sum = 45000;
  event.paid_sum = 0;
  event.occurred_at = At("2026-01-02T09:00:03Z");
  event.order = wire::OrderSnapshot{"R-1", "3", 4, "R-1"};
  event.reason = "VOIDED";
  event.op = wire::Operator{"4", "Кассир", "1"};
  wire::OrderEventsRequest events;
  // Used twice below: as a request body of its own and as the payload of the RECONCILE result.
  events.events = std::vector<wire::OrderEvent>{event};

  wire::CheckRequest check;
  check.pos_reserve_ref = "res-1";
  check.reservation_code = "R-1";
  check.amount = 45000;
  check.gross_amount = 45000;
  check.external_ref = "g";
  check.occurred_on = "2026-01-02";
  check.payments = std::vector<wire::CheckPayment>{{45000, "Наличные", "CASH"}};
  check.discounts = {{4500, "Бронь", "17"}};
  check.markups = {{4500, "Обслуживание", "5"}};
  check.op = wire::Operator{"4", "Кассир", "1"};

  wire::TableHoldsRequest holds;
  holds.take_table_minutes = 0;
  holds.default_reserve_minutes = 120;
  holds.holds = std::vector<wire::TableHold>{
      {"g", "1003", "RESERVE", "2026-01-02T19:00:00", 120, 4, "res-1", "R-1"}};

  wire::LogBatchRequest logs;
  logs.agent_version = "0.8.0";
  // The time of a log record is given as text and carries a fraction of a second, unlike the times
  // above that go through At.
  logs.records = std::vector<wire::LogRecord>{
      {"2026-01-02T09:00:04.5Z", "WARN", "rk7 poll failed", "poller", {{"error", "busy"}}}};

  wire::SyncTablesResultPayload tables;
  // Two extremes: a hall with a table in it, and one with empty names, zero sizes and no tables.
  // The contract has to accept both.
  tables.halls = std::vector<wire::SyncHall>{
      {"1", "1", "Зал", 800, 600, {{"1003", "3", "Стол 3", 0, 120, 80, 80, 4}}},
      {"rk7-unassigned", "", "", 0, 0, {}}};

  wire::ReadReferencesResultPayload refs;
  refs.server_version = "7.24.4.19";
  // One entry with the optional value and one without, here and for the employees, so that both
  // written forms are checked.
  refs.stations.items = {{"1", "Касса", std::string("MIDSERV"), "CASH"}, {"2", "Бар", {}, "OTHER"}};
  refs.employees.items = {{"4", "Кассир", std::string("2"), std::string("Кассиры")},
                          {"5", "Новый", {}, {}}};
  // This list carries an error in place of items, so the failed form is checked beside the filled
  // ones.
  refs.delete_reasons.error = "RK7 refused: access denied";
  refs.discounts.items = {{"17", "Бронь", "DISCOUNT", "AMOUNT", true, true}};

  // Bodies are written while the table is built. Command results are written in two layers: ToJSON
  // writes the payload, OkWith puts it into a result, and Marshal writes the whole. They share one
  // schema, which therefore has to accept the payload of every command listed.
  struct Case {
    const char* what;
    const char* schema;
    std::string body;
  } cases[] = {
      {"enrollment", "enroll-request.schema.json",
       wire::ToJSON(wire::EnrollRequest{"ABCD-1234", "TILL-1", "0.8.0"})},
      {"heartbeat", "checkin-request.schema.json", wire::ToJSON(checkin)},
      {"order events", "order-events.schema.json", wire::ToJSON(events)},
      {"check", "check.schema.json", wire::ToJSON(check)},
      {"table holds", "table-holds.schema.json", wire::ToJSON(holds)},
      {"log batch", "log-batch.schema.json", wire::ToJSON(logs)},
      {"failure", "command-result.schema.json",
       *wire::Marshal(wire::CommandResult{"FAILED", "table 5 is busy", ""})},
      {"CREATE_ORDER", "command-result.schema.json",
       *wire::Marshal(
           OkWith(wire::ToJSON(wire::CreateOrderResultPayload{"res-1", "g", "12", "3"})))},
      {"SYNC_TABLES", "command-result.schema.json", *wire::Marshal(OkWith(wire::ToJSON(tables)))},
      {"READ_REFERENCES", "command-result.schema.json", *wire::Marshal(OkWith(wire::ToJSON(refs)))},
      {"SEND_LOGS", "command-result.schema.json",
       *wire::Marshal(OkWith(wire::ToJSON(wire::SendLogsResultPayload{"line 1\nline 2\n"})))},
      {"UPDATE_AGENT", "command-result.schema.json",
       *wire::Marshal(OkWith(wire::ToJSON(wire::UpdateAgentResultPayload{"0.9.0", true})))},
      {"RECONCILE", "command-result.schema.json", *wire::Marshal(OkWith(wire::ToJSON(events)))},
  };
  for (const Case& c : cases) {
    // The body is part of the trace, so a failure shows the JSON that was written along with the
    // faults.
    SCOPED_TRACE(std::string(c.what) + ": " + c.body);
    EXPECT_THAT(set.ValidateText(c.schema, c.body), IsEmpty());
  }
}

}  // namespace
}  // namespace tavrix::schema
