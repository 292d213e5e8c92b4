/*
 * Pins the JSON wire format of the records in both directions. The write tests compare whole
 * output strings, so a changed key order, a lost omission rule or a stray space shows up as a
 * failure. The read tests feed literal bodies, both valid and broken, to FromJSON and check the
 * fields, the error texts or plain failure. Most tests run a table of cases in which SCOPED_TRACE
 * names the failing row, and they share no state, so each can run alone.
 */
#include "wire/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"

namespace tavrix::wire {
namespace {

using ::testing::HasSubstr;

// Dereferences the parse result without a check, so pass it only well-formed RFC 3339 texts.
SysTime T(std::string_view s) { return *ParseRFC3339(s); }

TEST(WireWriteTest, CheckinRequestFullAndMinimal) {
  CheckinRequest full;
  full.agent_version = "1.2.3";
  // Beyond the 32-bit range, so a revision narrowed to int anywhere on the way would show.
  full.config_revision = 9'000'000'000;
  // The fraction is cut and not rounded: 05.9 seconds must go out as 05Z.
  full.started_at = T("2026-01-02T03:04:05.9Z");
  full.pos = {"OK", "7.6.5", "CASH1", "R42", T("2026-01-02T03:05:00Z")};
  // These values follow the declaration order of the struct, which is not the key order: 5400
  // stands last here but comes before lastPollAt in the JSON.
  full.stats = {3, 2, 1, T("2026-01-02T03:06:00Z"), 12, /*spool_full=*/true, 5400};
  full.host = {"till-pc", "windows/amd64", T("2026-01-02T03:07:00Z")};
  full.wait_seconds = 25;
  EXPECT_EQ(
      ToJSON(full),
      R"({"agentVersion":"1.2.3","configRevision":9000000000,)"
      R"("startedAt":"2026-01-02T03:04:05Z",)"
      R"("pos":{"status":"OK","serverVersion":"7.6.5","netName":"CASH1","restCode":"R42",)"
      R"("lastOkAt":"2026-01-02T03:05:00Z"},)"
      R"("stats":{"openOrdersTracked":3,"spoolPending":2,"spoolDead":1,"spoolFull":true,)"
      R"("spoolOldestPendingSeconds":5400,"lastPollAt":"2026-01-02T03:06:00Z","commandsExecuted":12},)"
      R"("host":{"hostname":"till-pc","os":"windows/amd64","clock":"2026-01-02T03:07:00Z"},)"
      R"("waitSeconds":25})");

  // Only the times and the status are set. The expected text shows which members survive on
  // defaults: empty version and host texts and zero counters stay, while waitSeconds, lastOkAt,
  // lastPollAt, spoolFull and the spool age vanish.
  CheckinRequest minimal;
  minimal.started_at = T("2026-01-02T03:04:05Z");
  minimal.host.clock = T("2026-01-02T03:04:05Z");
  minimal.pos.status = "UNREACHABLE";
  EXPECT_EQ(
      ToJSON(minimal),
      R"({"agentVersion":"","configRevision":0,"startedAt":"2026-01-02T03:04:05Z",)"
      R"("pos":{"status":"UNREACHABLE"},)"
      R"("stats":{"openOrdersTracked":0,"spoolPending":0,"spoolDead":0,"commandsExecuted":0},)"
      R"("host":{"hostname":"","os":"","clock":"2026-01-02T03:04:05Z"}})");
}

TEST(WireWriteTest, RecordsKeepKeyOrderAndOmissionRules) {
  // Three states of the same record: nothing set gives null for holds, zeros with an empty list
  // give 0, 0 and [], and the last one is filled.
  TableHoldsRequest holds_absent;
  TableHoldsRequest holds_zero;
  holds_zero.take_table_minutes = 0;
  holds_zero.default_reserve_minutes = 0;
  // Engages the optional with an empty vector, which is what separates [] from null.
  holds_zero.holds.emplace();
  TableHoldsRequest holds_full;
  holds_full.take_table_minutes = 15;
  holds_full.default_reserve_minutes = 120;
  // The first hold has zeros and empty texts in its last four fields, so four keys must disappear;
  // the second sets all of them.
  holds_full.holds = {{"g1", "t1", "ORDER", "2026-01-02T10:00:00", 0, 0, "", ""},
                      {"g2", "t2", "RESERVE", "2026-01-02T11:00:00", 90, 4, "ref", "R-1"}};

  LogBatchRequest logs_absent;
  LogBatchRequest logs_full;
  logs_full.agent_version = "1.0.0";
  // The timestamp is plain text here, so its milliseconds and +03:00 offset must survive, unlike
  // values written through Time. The second record lists zeta before alpha, so the alpha-first
  // output proves sorting and not insertion order.
  logs_full.records = {{"2026-01-02T03:04:05.123+03:00", "INFO", "hello", "", {}},
                       {"t", "WARN", "m", "poll.Poller.Run", {{"zeta", "1"}, {"alpha", "2"}}}};

  SyncTablesResultPayload sync_absent;
  SyncTablesResultPayload sync_full;
  // One table has no coordinates and one sits at 0, 0. The first must shrink to its ident alone,
  // and the second must keep "x":0 and "y":0.
  SyncTable bare{"t0", "", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0};
  SyncTable placed{"t1", "1", "Table 1", 0, 0, 40, 30, 4};
  // The first hall has no tables and must still carry "tables":[], although its empty names and
  // zero sizes are dropped.
  sync_full.halls = {{"rk7-unassigned", "", "", 0, 0, {}},
                     {"h1", "10", "Main", 800, 600, {bare, placed}}};

  ReadReferencesResultPayload refs;
  // Covers the three states of net_name: set, absent and present but empty. The last two must both
  // come out as null.
  refs.stations.items = {{"1", "Cash", "CASH1", "CASH"},
                         {"2", "Bar", std::nullopt, "OTHER"},
                         {"3", "Kitchen", std::string(""), "OTHER"}};
  // Bob has an absent role code and an empty role name, which again must both read null.
  refs.employees.items = {{"5", "Ann", "9", "Waiter"}, {"6", "Bob", std::nullopt, ""}};
  // A refused section: its empty items must still be written next to the error text.
  refs.delete_reasons.error = "refused: no rights";
  refs.discounts.items = {{"7", "Staff", "DISCOUNT", "PERCENT", true, false}};
  refs.delete_reasons.items = {};

  // Each row holds text already produced while the table is built, so the loop below only
  // compares.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"enroll", ToJSON(EnrollRequest{"ABCD-1234", "till\"pc", "1.0"}),
       R"({"pairingCode":"ABCD-1234","hostname":"till\"pc","agentVersion":"1.0"})"},
      {"holds absent", ToJSON(holds_absent), R"({"holds":null})"},
      {"holds zero", ToJSON(holds_zero),
       R"({"takeTableMinutes":0,"defaultReserveMinutes":0,"holds":[]})"},
      {"holds full", ToJSON(holds_full),
       R"({"takeTableMinutes":15,"defaultReserveMinutes":120,"holds":[)"
       R"({"posOrderRef":"g1","posTableRef":"t1","kind":"ORDER","startsAt":"2026-01-02T10:00:00"},)"
       R"({"posOrderRef":"g2","posTableRef":"t2","kind":"RESERVE","startsAt":"2026-01-02T11:00:00",)"
       R"("durationMinutes":90,"guestCount":4,"posReserveRef":"ref","reservationCode":"R-1"}]})"},
      {"logs absent", ToJSON(logs_absent), R"({"records":null})"},
      {"logs full", ToJSON(logs_full),
       R"({"agentVersion":"1.0.0","records":[)"
       R"({"ts":"2026-01-02T03:04:05.123+03:00","level":"INFO","message":"hello"},)"
       R"({"ts":"t","level":"WARN","message":"m","logger":"poll.Poller.Run",)"
       R"("fields":{"alpha":"2","zeta":"1"}}]})"},
      {"create order", ToJSON(CreateOrderResultPayload{"", "{G}", "12", "1"}),
       R"({"posReserveRef":"","orderGuid":"{G}","visitId":"12","orderIdent":"1"})"},
      {"sync absent", ToJSON(sync_absent), R"({"halls":null})"},
      {"sync full", ToJSON(sync_full),
       R"({"halls":[{"ident":"rk7-unassigned","tables":[]},)"
       R"({"ident":"h1","code":"10","name":"Main","layoutWidth":800,"layoutHeight":600,"tables":[)"
       R"({"ident":"t0"},)"
       R"({"ident":"t1","code":"1","name":"Table 1","x":0,"y":0,"width":40,"height":30,)"
       R"("maxGuests":4}]}]})"},
      {"references", ToJSON(refs),
       R"({"stations":{"items":[{"code":"1","name":"Cash","netName":"CASH1","kind":"CASH"},)"
       R"({"code":"2","name":"Bar","netName":null,"kind":"OTHER"},)"
       R"({"code":"3","name":"Kitchen","netName":null,"kind":"OTHER"}],"error":null},)"
       R"("employees":{"items":[{"code":"5","name":"Ann","roleCode":"9","roleName":"Waiter"},)"
       R"({"code":"6","name":"Bob","roleCode":null,"roleName":null}],"error":null},)"
       R"("deleteReasons":{"items":[],"error":"refused: no rights"},)"
       R"("discounts":{"items":[{"code":"7","name":"Staff","kind":"DISCOUNT",)"
       R"("valueType":"PERCENT","manualEntry":true,"onOrder":false}],"error":null}})"},
      {"references with version", ToJSON(ReadReferencesResultPayload{.server_version = "7.6"}),
       R"({"serverVersion":"7.6","stations":{"items":[],"error":null},)"
       R"("employees":{"items":[],"error":null},"deleteReasons":{"items":[],"error":null},)"
       R"("discounts":{"items":[],"error":null}})"},
      {"send logs", ToJSON(SendLogsResultPayload{"line1\nline2\t\x01"}),
       R"({"log":"line1\nline2\t\u0001"})"},
      {"update", ToJSON(UpdateAgentResultPayload{"", false}), R"({"version":"","applied":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT and not ASSERT, so one wrong record does not hide the results of the rows after it.
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(WireWriteTest, CommandResultSplicesRawPayloadByteForByte) {
  // The third payload has odd spacing, a line break, the number 1.50 and b before a. Parsing and
  // rewriting it could lose such details, so only a plain copy of the text passes. The last row
  // shows that a payload of null is written, while an empty one is left out.
  struct Case {
    CommandResult in;
    const char* want;
  } cases[] = {
      {{"OK", "", ""}, R"({"outcome":"OK"})"},
      {{"FAILED", "table not found", ""}, R"({"outcome":"FAILED","error":"table not found"})"},
      {{"OK", "", "{ \"b\" : 1.50,\n \"a\":[ ] }"},
       "{\"outcome\":\"OK\",\"payload\":{ \"b\" : 1.50,\n \"a\":[ ] }}"},
      {{"OK", "", "null"}, R"({"outcome":"OK","payload":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = Marshal(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);

    // Reads the produced text back, so the empty payload and the literal null must remain distinct
    // over the round trip.
    CommandResult back;
    ASSERT_TRUE(FromJSON(*got, &back));
    EXPECT_EQ(back.outcome, c.in.outcome);
    EXPECT_EQ(back.error, c.in.error);
    EXPECT_EQ(back.payload, c.in.payload);
  }
  // A truncated object must be refused instead of being spliced into a body that nobody could
  // parse.
  auto bad = Marshal(CommandResult{"OK", "", "{\"a\":"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("payload"));
}

TEST(WireWriteTest, TextsAreEscapedAndInvalidUtf8Replaced) {
  // Backslash, quote and carriage return are escaped, while Cyrillic letters and the byte 0x7F
  // pass through as they are.
  EXPECT_EQ(ToJSON(SendLogsResultPayload{"кафе \\ \"q\" \r\x7f"}),
            "{\"log\":\"кафе \\\\ \\\"q\\\" \\r\x7f\"}");
  // 0xFF can't occur in UTF-8, and 0xD0 opens a two-byte character that never ends, so each
  // becomes U+FFFD, the bytes EF BF BD. The literals are split because b is a hex digit and would
  // otherwise be taken into the escape before it.
  EXPECT_EQ(ToJSON(SendLogsResultPayload{"a\xff"
                                         "b\xd0"}),
            "{\"log\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"}");
}

TEST(WireReadTest, DrainRateDirectiveIsAPositiveNumberOrTheDefault) {
  // Wrong types, null, zero, negative and overflowing rates all expect 0, and the read itself must
  // still succeed, which the ASSERT_TRUE below checks.
  struct Case {
    const char* json;
    double want;
  } cases[] = {
      {R"({"spoolDrainPerSecond":2})", 2},     {R"({"spoolDrainPerSecond":0.25})", 0.25},
      {R"({"spoolDrainPerSecond":0})", 0},     {R"({"spoolDrainPerSecond":-1})", 0},
      {R"({"spoolDrainPerSecond":"2"})", 0},   {R"({"spoolDrainPerSecond":null})", 0},
      {R"({"spoolDrainPerSecond":1e999})", 0}, {R"({})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Directives d;
    ASSERT_TRUE(FromJSON(c.json, &d));
    EXPECT_EQ(d.spool_drain_per_second, c.want);
  }
}

TEST(WireReadTest, CheckinResponseKeepsRawMembersAndIgnoresUnknownKeys) {
  // Unknown keys sit both at the top level and inside directives, and neither may cause an error.
  // The raw members carry uneven spacing and an escape to show that they are not rewritten.
  std::string body =
      "{\"unknown\":{\"x\":[1,2]},\"commands\":[{\"id\":\"c1\",\"type\":\"PING\"},"
      "{\"id\":\"c2\",\"type\":\"CREATE_ORDER\",\"issuedAt\":\"2026-01-02T03:04:05Z\","
      "\"payload\":{ \"sum\": 1.50 ,\"s\":\"\\u00e9\" }}],"
      "\"config\": {\"revision\": 7,\n \"x\": null} ,"
      "\"directives\":{\"minSupportedVersion\":\"1.0\",\"updateChannel\":\"stable\","
      "\"latestVersion\":\"1.4\",\"checkinIntervalSeconds\":30,\"pollIntervalSeconds\":9,"
      "\"checkinWaitSeconds\":25,\"other\":true}}";
  CheckinResponse r;
  ASSERT_TRUE(FromJSON(body, &r));
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.commands[0].id, "c1");
  // No payload key leaves the text empty, which is how absent differs from a payload of null.
  EXPECT_EQ(r.commands[0].payload, "");
  EXPECT_EQ(r.commands[1].type, "CREATE_ORDER");
  EXPECT_EQ(r.commands[1].issued_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r.commands[1].payload, "{ \"sum\": 1.50 ,\"s\":\"\\u00e9\" }");
  // The white space around the value is gone, but the line break inside it stays.
  EXPECT_EQ(r.config, "{\"revision\": 7,\n \"x\": null}");
  EXPECT_TRUE(r.HasConfig());
  ASSERT_TRUE(r.directives);
  EXPECT_EQ(r.directives->min_supported_version, "1.0");
  EXPECT_EQ(r.directives->update_channel, "stable");
  EXPECT_EQ(r.directives->latest_version, "1.4");
  EXPECT_EQ(r.directives->checkin_interval_seconds, 30);
  EXPECT_EQ(r.directives->poll_interval_seconds, 9);
  EXPECT_EQ(r.directives->checkin_wait_seconds, 25);
}

TEST(WireReadTest, ConfigPresenceAndNullMembers) {
  // A config of {}, [] or 0 counts as present, because only null and absence mean none. Likewise
  // "directives":{} engages the optional although it sets nothing. A body that is just null reads
  // as an object without members.
  struct Case {
    const char* body;
    bool has_config;
    bool has_directives;
  } cases[] = {
      {R"({"commands":[]})", false, false},
      {R"({"config":null,"directives":null,"commands":null})", false, false},
      {R"({"config":  null  })", false, false},
      {R"({"config":{}})", true, false},
      {R"({"config":[]})", true, false},
      {R"({"config":0,"directives":{}})", true, true},
      {"null", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CheckinResponse r;
    ASSERT_TRUE(FromJSON(c.body, &r));
    EXPECT_EQ(r.HasConfig(), c.has_config);
    EXPECT_EQ(r.directives.has_value(), c.has_directives);
    EXPECT_TRUE(r.commands.empty());

    // The same bodies go through the enrollment reader, where commands and directives are unknown
    // keys, so both HasConfig methods are held to one rule.
    EnrollResponse e;
    ASSERT_TRUE(FromJSON(c.body, &e));
    EXPECT_EQ(e.HasConfig(), c.has_config);
  }
  EXPECT_FALSE(hasJSON(" \n\t"));
  // The bytes C2 A0 are a no-break space, so the trimming has to cover more than ASCII blanks.
  EXPECT_FALSE(hasJSON("\xC2\xA0null\n"));
  EXPECT_TRUE(hasJSON("nulls"));
}

TEST(WireReadTest, MalformedOrMistypedBodiesFail) {
  // The rows run from empty and cut-off input through foreign text to wrong types. The last two
  // put the fault inside config and inside an unknown key, so even members the reader does not
  // interpret must be valid JSON.
  struct Case {
    const char* body;
    const char* error_part;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"<html><body>Bad gateway</body></html>", "invalid character '<'"},
      {R"({"commands":[{"id":"c1"})", "unexpected end"},
      {R"({"commands":[]} trailing)", "after top-level value"},
      {R"([1,2])", "cannot read array as an object"},
      {R"("text")", "cannot read string as an object"},
      {R"({"commands":{}})", "cannot read object as an array"},
      {R"({"directives":{"checkinWaitSeconds":"25"}})", "\"checkinWaitSeconds\""},
      {R"({"directives":{"checkinWaitSeconds":2.5}})", "\"checkinWaitSeconds\""},
      {R"({"commands":[],"config":{"a":tru}})", "in literal true"},
      {"{\"commands\":[],\"x\":\"a\x01\"}", "in string literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CheckinResponse r;
    auto st = FromJSON(c.body, &r);
    ASSERT_FALSE(st);
    // Matches only a part of the message, so the wording around it may change, but the key or the
    // kind of fault must stay named.
    EXPECT_THAT(st.error().text(), HasSubstr(c.error_part));
  }
}

TEST(WireReadTest, OneUnreadableCommandDoesNotHideTheOthers) {
  CheckinResponse r;
  ASSERT_TRUE(FromJSON(R"({"commands":[
      {"id":"c1","type":"PING","issuedAt":17},
      {"id":"c2","type":7},
      {"id":"c3"},
      {"id":4,"type":"PING"},
      "PING",
      {"id":"c6","type":"SYNC_TABLES","payload":{"x":1}}]})",
                       &r));
  // Rows stand in the order of the commands above, since failed elements keep their place in the
  // list.
  struct Want {
    const char* id;
    const char* type;
    const char* error_part;  // "" when the command was read
  };
  // c1 is fine although its issuedAt is a number. c2 has a type that is no text, c3 has none, the
  // fourth has a numeric id but keeps its type, the fifth is a bare string with nothing to keep,
  // and c6 shows that reading goes on after four failures.
  const Want want[] = {{"c1", "PING", ""},     {"c2", "", "\"type\""}, {"c3", "", "type"},
                       {"", "PING", "\"id\""}, {"", "", "string"},     {"c6", "SYNC_TABLES", ""}};
  // ASSERT stops the test here, because the loop indexes both lists by the same i.
  ASSERT_EQ(r.commands.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.commands[i].id, want[i].id);
    EXPECT_EQ(r.commands[i].type, want[i].type);
    if (*want[i].error_part == '\0') {
      EXPECT_EQ(r.commands[i].decode_error, "");
    } else {
      EXPECT_THAT(r.commands[i].decode_error, HasSubstr(want[i].error_part));
    }
  }
  // The number 17 was dropped instead of being turned into text.
  EXPECT_EQ(r.commands[0].issued_at, "");
  EXPECT_EQ(r.commands[5].payload, R"({"x":1})");
}

TEST(WireReadTest, OversizedDirectiveNumbersAreClampedToTheirCaps) {
  // Covers both ways to the clamp: 1099511627776 is 2^40, which fits int64_t but would become 0 if
  // cut to 32 bits, while the twenty-digit numbers overflow int64_t itself. 51 is the first value
  // above the cap of 50, and the negative row shows that nothing raises it to 0.
  struct Case {
    const char* directives;
    int interval, poll, wait;
  } cases[] = {
      {R"({"checkinWaitSeconds":1099511627776})", 0, 0, 50},
      {R"({"checkinWaitSeconds":51})", 0, 0, 50},
      {R"({"checkinWaitSeconds":25})", 0, 0, 25},
      {R"({"checkinWaitSeconds":-99999999999999999999})", 0, 0, INT32_MIN},
      {R"({"checkinIntervalSeconds":99999999999,"pollIntervalSeconds":99999999999999999999})",
       INT32_MAX, INT32_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives);
    CheckinResponse r;
    // Goes through the check-in reader, so the nested path is tested along with the clamping.
    ASSERT_TRUE(FromJSON(std::string(R"({"directives":)") + c.directives + "}", &r));
    ASSERT_TRUE(r.directives);
    EXPECT_EQ(r.directives->checkin_interval_seconds, c.interval);
    EXPECT_EQ(r.directives->poll_interval_seconds, c.poll);
    EXPECT_EQ(r.directives->checkin_wait_seconds, c.wait);
  }
}

TEST(WireReadTest, OtherAnswerRecords) {
  EnrollResponse e;
  ASSERT_TRUE(FromJSON(R"({"agentToken":"tok\u002f1","venuePublicId":"v-9","extra":1})", &e));
  EXPECT_EQ(e.agent_token, "tok/1");
  EXPECT_EQ(e.venue_public_id, "v-9");
  EXPECT_FALSE(e.HasConfig());

  LogBatchResponse l;
  ASSERT_TRUE(FromJSON(R"({"accepted":3,"dropped":1,"enabled":true,"effectiveLevel":"WARN",)"
                       R"("maxBatchRecords":200,"minIntervalSeconds":15})",
                       &l));
  EXPECT_EQ(l.accepted, 3);
  EXPECT_EQ(l.dropped, 1);
  EXPECT_TRUE(l.enabled);
  EXPECT_EQ(l.effective_level, "WARN");
  EXPECT_EQ(l.max_batch_records, 200);
  EXPECT_EQ(l.min_interval_seconds, 15);

  // Null members must leave the defaults, but a text where a bool belongs must fail, as the last
  // line of the test checks.
  LogBatchResponse nulls;
  ASSERT_TRUE(FromJSON(R"({"accepted":null,"enabled":null})", &nulls));
  EXPECT_EQ(nulls.accepted, 0);
  EXPECT_FALSE(nulls.enabled);
  EXPECT_FALSE(FromJSON(R"({"enabled":"yes"})", &nulls));
}

TEST(WireReadTest, EveryPrefixOfAnAnswerIsHandledWithoutCrashing) {
  const std::string body =
      R"({"commands":[{"id":"c\u00e9","type":"PING","payload":{"a":[1,-2.5e3,true,null]}}],)"
      R"("config":{"k":"v"},"directives":{"checkinWaitSeconds":25}})";
  // Each prefix lacks at least the closing brace, so success at any length would mean that cut-off
  // input was accepted. The lengths also cut inside an escape, a number and a literal.
  for (size_t n = 0; n < body.size(); ++n) {
    CheckinResponse r;
    EXPECT_FALSE(FromJSON(body.substr(0, n), &r)) << n;
  }
  // The uncut body must read, which proves that the failures above come from the cut and not from
  // a mistake in the text.
  CheckinResponse whole;
  ASSERT_TRUE(FromJSON(body, &whole));
  EXPECT_EQ(whole.commands.at(0).id, "c\xC3\xA9");
}

}  // namespace
}  // namespace tavrix::wire
