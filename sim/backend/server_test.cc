#include "sim/backend/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "net/http.h"
#include "update/signature.h"

namespace tavrix::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kPrefix = "/api/v1/integrations/pos/rkeeper";

class BackendSimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }

  net::Response Call(std::string method, std::string target, std::string body = "",
                     std::string token = "") {
    net::Request req;
    req.method = std::move(method);
    req.url = sim_.BaseURL() + target;
    req.body = std::move(body);
    req.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) req.headers.emplace_back("X-Pos-Token", token);
    req.timeout = 10s;
    auto r = client_.Do(std::stop_token(), req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : net::Response{};
  }

  net::Response Checkin(const std::string& token, int wait_seconds = 0) {
    std::string body = wait_seconds > 0 ? R"({"waitSeconds":)" + std::to_string(wait_seconds) + "}"
                                        : std::string("{}");
    return Call("POST", std::string(kPrefix) + "/agent/checkin", body, token);
  }

  // The ids of the commands a check-in answer carries, in order.
  static std::vector<std::string> CommandIds(const net::Response& r) {
    std::vector<std::string> ids;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("commands")) return {"<no commands list: " + r.body + ">"};
    for (const auto& c : j["commands"]) ids.push_back(c.value("id", "?"));
    return ids;
  }

  void PostResult(const std::string& token, const std::string& id) {
    EXPECT_EQ(Call("POST", std::string(kPrefix) + "/agent/commands/" + id + "/result",
                   R"({"outcome":"OK"})", token)
                  .status,
              200);
  }

  BackendSim sim_{BackendSimOptions{.wait_unit = 10ms, .deliver_once = true}};
  net::Client client_;
};

using Ids = std::vector<std::string>;

TEST_F(BackendSimTest, EveryEndpointButEnrollmentNeedsAValidToken) {
  sim_.AddAgent("good");
  struct Case {
    const char* method;
    std::string path;
    const char* body;
  } cases[] = {
      {"POST", "/agent/checkin", R"({"agentVersion":"1"})"},
      {"POST", "/agent/commands/c1/result", R"({"outcome":"OK"})"},
      {"POST", "/agent/orders", R"({"events":[]})"},
      {"POST", "/checks", R"({"amount":1.00})"},
      {"POST", "/agent/table-holds", R"({"holds":[]})"},
      {"POST", "/logs", R"({"records":[]})"},
      {"GET", "/agent/reservation-terms?since=0&limit=10", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string target = std::string(kPrefix) + c.path;
    EXPECT_EQ(Call(c.method, target, c.body).status, 401);
    EXPECT_EQ(Call(c.method, target, c.body, "bad").status, 401);
    EXPECT_EQ(Call(c.method, target, c.body, "good").status, 200);
  }
  EXPECT_EQ(
      Call("POST", std::string(kPrefix) + "/agent/enroll", R"({"pairingCode":"nope"})").status,
      400);
  EXPECT_EQ(Call("POST", std::string(kPrefix) + "/agent/nothing", "{}", "good").status, 404);
  EXPECT_EQ(Call("GET", std::string(kPrefix) + "/agent/checkin", "", "good").status, 404);
  EXPECT_EQ(sim_.Requests().size(), std::size(cases) * 3 + 3);
}

TEST_F(BackendSimTest, CommandQueuesArePerAgentAndHoldsEndWhenTheWaitRunsOut) {
  sim_.AddAgent("a");
  sim_.AddAgent("b");
  auto held = std::async(std::launch::async, [&] {
    return Call("POST", std::string(kPrefix) + "/agent/checkin", R"({"waitSeconds":30})", "a");
  });
  ASSERT_TRUE(sim_.AwaitHeld(1));
  sim_.EnqueueCommand("b", {"for-b", "PING", "", ""});
  net::Response a = held.get();  // 30 "seconds" of 10 ms
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"commands":[]})");
  net::Response b = Call("POST", std::string(kPrefix) + "/agent/checkin", "{}", "b");
  EXPECT_EQ(b.body, R"({"commands":[{"id":"for-b","type":"PING"}]})");
}

TEST_F(BackendSimTest, ControlsOverHttp) {
  EXPECT_EQ(Call("POST", "/_sim/agents", R"({"token":"t1"})").status, 200);
  EXPECT_EQ(Call("POST", "/_sim/agents/t1/commands",
                 R"({"id":"c1","type":"CREATE_ORDER","payload":{"a":1}})")
                .status,
            200);
  EXPECT_EQ(Call("POST", "/_sim/pairing-codes",
                 R"({"code":"P-1","agentToken":"t2","config":{"revision":2}})")
                .status,
            200);
  EXPECT_EQ(Call("POST", "/_sim/faults", R"({"endpoint":"logs","status":503,"times":1})").status,
            200);
  EXPECT_EQ(Call("POST", "/_sim/faults", R"({"endpoint":"nowhere"})").status, 400);

  net::Response checkin = Call("POST", std::string(kPrefix) + "/agent/checkin", "{}", "t1");
  EXPECT_EQ(checkin.body, R"({"commands":[{"id":"c1","type":"CREATE_ORDER","payload":{"a":1}}]})");
  net::Response enroll =
      Call("POST", std::string(kPrefix) + "/agent/enroll", R"({"pairingCode":"P-1"})");
  EXPECT_EQ(enroll.body,
            R"({"agentToken":"t2","venuePublicId":"venue-1","config":{"revision":2}})");
  EXPECT_EQ(Call("POST", std::string(kPrefix) + "/logs", "{}", "t2").status, 503);
  EXPECT_EQ(Call("POST", std::string(kPrefix) + "/logs", "{}", "t2").status, 200);
  EXPECT_EQ(Call("POST", std::string(kPrefix) + "/agent/commands/c%2F1/result",
                 R"({"outcome":"OK"})", "t1")
                .status,
            200);

  net::Response results = Call("GET", "/_sim/results");
  EXPECT_EQ(results.body,
            R"([{"agentToken":"t1","commandId":"c/1","body":"{\"outcome\":\"OK\"}"}])");
  net::Response requests = Call("GET", "/_sim/requests");
  EXPECT_THAT(requests.body, HasSubstr(R"("endpoint":"command-result")"));
  EXPECT_THAT(requests.body, Not(HasSubstr("/_sim/")));
  // Each request carries the status it was answered with: the faulted log batch, then the
  // one taken.
  auto all = nlohmann::json::parse(requests.body);
  std::vector<int> logs;
  for (const auto& r : all) {
    if (r["endpoint"] == "logs") logs.push_back(r["status"].get<int>());
  }
  EXPECT_EQ(logs, (std::vector<int>{503, 200}));
}

TEST_F(BackendSimTest, DelayedFaultStillHandlesTheRequest) {
  sim_.AddAgent("t");
  sim_.PushFault(Endpoint::kTableHolds, {.delay = 20ms});
  EXPECT_EQ(Call("POST", std::string(kPrefix) + "/agent/table-holds", "{}", "t").status, 200);
  sim_.PushFault(Endpoint::kTableHolds, {.status = 500, .body = "x", .times = -1});
  EXPECT_EQ(Call("POST", std::string(kPrefix) + "/agent/table-holds", "{}", "t").status, 500);
  EXPECT_EQ(Call("POST", std::string(kPrefix) + "/agent/table-holds", "{}", "t").status, 500);
  sim_.ClearFaults();
  EXPECT_EQ(Call("POST", std::string(kPrefix) + "/agent/table-holds", "{}", "t").status, 200);
}

TEST_F(BackendSimTest, TimedFaultAnswersEveryRequestUntilItRunsOutOrIsCleared) {
  sim_.AddAgent("t");
  const std::string orders = std::string(kPrefix) + "/agent/orders";
  EXPECT_EQ(
      Call("POST", "/_sim/faults", R"({"endpoint":"orders","status":503,"seconds":600})").status,
      200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("POST", orders, R"({"events":[]})", "t").status, 503);
  EXPECT_EQ(Call("DELETE", "/_sim/faults").status, 200);
  EXPECT_EQ(Call("POST", orders, R"({"events":[]})", "t").status, 200);

  // A fault whose time is up is dropped, and the one queued behind it answers next.
  sim_.PushFault(Endpoint::kChecks, {.status = 503, .until = std::chrono::steady_clock::now()});
  sim_.PushFault(Endpoint::kChecks, {.status = 500});
  const std::string checks = std::string(kPrefix) + "/checks";
  EXPECT_EQ(Call("POST", checks, "{}", "t").status, 500);
  EXPECT_EQ(Call("POST", checks, "{}", "t").status, 200);
}

TEST(DescribeRequestTest, OneLinePerEventCheckOrReport) {
  struct Case {
    Endpoint endpoint;
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {Endpoint::kOrders,
       R"({"events":[{"dedupKey":"{G1}:ORDER_OPENED","type":"ORDER_OPENED","orderGuid":"{G1}",)"
       R"("posReserveRef":"R-1","sum":1250.5,"paidSum":0,"occurredAt":"2026-12-15T10:00:00Z",)"
       R"("order":{"reservationCode":"K-1","tableCode":"3"}},)"
       R"({"dedupKey":"v2:o1:ORDER_GONE","type":"ORDER_GONE","reason":"VOIDED"}]})",
       {"event ORDER_OPENED ref=R-1 code=K-1 order={G1} sum=1250.50 paid=0.00 "
        "dedup={G1}:ORDER_OPENED",
        "event ORDER_GONE reason=VOIDED dedup=v2:o1:ORDER_GONE"}},
      {Endpoint::kChecks,
       R"({"posReserveRef":"R-1","amount":900.00,"grossAmount":1000.00,"externalRef":"{G1}",)"
       R"("payments":[{"amount":100.00,"typeName":"Карта"},{"amount":800.00,"typeName":"Наличные"}]})",
       {"check ref=R-1 amount=900.00 gross=1000.00 payments=Карта:100.00,Наличные:800.00 "
        "external={G1}"}},
      {Endpoint::kChecks,
       R"({"reservationCode":"K-2","amount":5,"payments":[],"externalRef":""})",
       {"check code=K-2 amount=5.00 payments=none"}},
      {Endpoint::kChecks,
       R"({"posReserveRef":"R-3","amount":450.00,"grossAmount":450.00,"externalRef":"{G3}",)"
       R"("payments":[{"amount":450.00,"typeName":"Наличные"}],)"
       R"("discounts":[{"amount":45.00,"typeName":"Бронь","typeCode":"10"}],)"
       R"("markups":[{"amount":45.00,"typeName":"Обслуживание 10%","typeCode":"12"}]})",
       {"check ref=R-3 amount=450.00 gross=450.00 payments=Наличные:450.00 discounts=Бронь:45.00 "
        "markups=Обслуживание 10%:45.00 external={G3}"}},
      {Endpoint::kTableHolds,
       R"({"holds":[{"posTableRef":"2003"},{"posTableRef":"2004"}]})",
       {"table-holds n=2 tables=2003,2004"}},
      {Endpoint::kTableHolds, R"({"takeTableMinutes":15,"holds":[]})", {"table-holds n=0"}},
      {Endpoint::kOrders, "not json", {"orders (body is not a JSON object, 8 bytes)"}},
      {Endpoint::kCheckin,
       R"({"agentVersion":"0.8.0","configRevision":3,"pos":{"status":"OK","netName":"M"},)"
       R"("stats":{"openOrdersTracked":2,"spoolPending":1,"spoolDead":0,"commandsExecuted":5},)"
       R"("waitSeconds":25})",
       {"checkin pos=OK pending=1 dead=0 open=2 commands=5 wait=25"}},
      {Endpoint::kCheckin,
       R"({"pos":{"status":"UNREACHABLE"},"stats":{"spoolDead":3}})",
       {"checkin pos=UNREACHABLE pending=- dead=3 open=- commands=- wait=0"}},
      {Endpoint::kCheckin, "{}", {"checkin pos=- pending=- dead=- open=- commands=- wait=0"}},
      {Endpoint::kEnroll, R"({"pairingCode":"P-1"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RecordedRequest rec;
    rec.endpoint = c.endpoint;
    rec.body = c.body;
    EXPECT_EQ(DescribeRequest(rec), c.lines);
  }
}

TEST(DescribeRequestTest, CommandResultNamesTheCommandAndTheErrorWhenNotOK) {
  struct Case {
    std::string id_segment;  // as sent in the path
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {"PING-1", R"({"outcome":"OK"})", {"result PING-1 OK"}},
      {"PING-1", R"({"outcome":"OK","error":"ignored"})", {"result PING-1 OK"}},
      {"C-7",
       R"({"outcome":"FAILED","error":"table 5 is busy"})",
       {"result C-7 FAILED: table 5 is busy"}},
      {"C-8",
       R"({"outcome":"RETRYABLE","error":"rk7 unreachable","payload":{"a":1}})",
       {"result C-8 RETRYABLE: rk7 unreachable"}},
      {"C-9", R"({"outcome":"FAILED"})", {"result C-9 FAILED"}},
      {"c%2F1", R"({"outcome":"OK"})", {"result c/1 OK"}},  // the id is decoded
      {"C-10", "[]", {"command-result (body is not a JSON object, 2 bytes)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RecordedRequest rec;
    rec.endpoint = Endpoint::kCommandResult;
    rec.method = "POST";
    rec.path = std::string(kPrefix) + "/agent/commands/" + c.id_segment + "/result";
    rec.target = rec.path;
    rec.body = c.body;
    EXPECT_EQ(DescribeRequest(rec), c.lines);
  }
}

TEST_F(BackendSimTest, CommandsAreRedeliveredUntilTheirResultAndOnDemandAfterIt) {
  BackendSim sim({.wait_unit = 10ms});
  ASSERT_TRUE(sim.Start());
  sim.AddAgent("a");
  sim.AddAgent("b");
  auto checkin = [&](const std::string& token) {
    net::Request req{.method = "POST",
                     .url = sim.BaseURL() + std::string(kPrefix) + "/agent/checkin",
                     .headers = {{"X-Pos-Token", token}},
                     .body = "{}",
                     .timeout = 10s};
    auto r = client_.Do(std::stop_token(), req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? CommandIds(*r) : Ids{"<failed>"};
  };
  auto result = [&](const std::string& token, const std::string& id) {
    net::Request req{
        .method = "POST",
        .url = sim.BaseURL() + std::string(kPrefix) + "/agent/commands/" + id + "/result",
        .headers = {{"X-Pos-Token", token}},
        .body = R"({"outcome":"OK"})",
        .timeout = 10s};
    auto r = client_.Do(std::stop_token(), req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
  };

  sim.EnqueueCommand("a", {"c1", "PING", "", ""});
  sim.EnqueueCommand("a", {.id = "c2", .type = "PING", .redeliver_after_result = 2});
  sim.EnqueueCommand("b", {"c1", "PING", "", ""});
  EXPECT_EQ(checkin("a"), (Ids{"c1", "c2"}));
  EXPECT_EQ(checkin("a"), (Ids{"c1", "c2"}));  // no result yet: delivered again
  result("b", "c1");                           // another agent's result settles only its own
  EXPECT_EQ(checkin("b"), Ids{});
  EXPECT_EQ(checkin("a"), (Ids{"c1", "c2"}));
  result("a", "c1");
  result("a", "c2");
  EXPECT_EQ(checkin("a"), Ids{"c2"});  // two more deliveries after its result
  result("a", "c2");                   // a second result does not restart the count
  EXPECT_EQ(checkin("a"), Ids{"c2"});
  EXPECT_EQ(checkin("a"), Ids{});
  EXPECT_EQ(sim.Results().size(), 4u);  // every posted result is recorded
}

TEST_F(BackendSimTest, DeliverOnceStillKeepsACommandOwedRedeliveriesUntilItsResult) {
  sim_.AddAgent("t");
  EXPECT_EQ(Call("POST", "/_sim/agents/t/commands", R"({"id":"once","type":"PING"})").status, 200);
  EXPECT_EQ(Call("POST", "/_sim/agents/t/commands",
                 R"({"id":"again","type":"PING","redeliverAfterResult":1})")
                .status,
            200);
  EXPECT_EQ(
      Call("POST", "/_sim/agents/t/commands", R"({"id":"x","redeliverAfterResult":"1"})").status,
      400);
  EXPECT_EQ(CommandIds(Checkin("t")), (Ids{"once", "again"}));
  EXPECT_EQ(CommandIds(Checkin("t")), Ids{"again"});  // kept until its result
  PostResult("t", "again");
  EXPECT_EQ(CommandIds(Checkin("t")), Ids{"again"});
  EXPECT_EQ(CommandIds(Checkin("t")), Ids{});
}

TEST_F(BackendSimTest, HeldCheckinIsCappedByTheHoldControlAndEndsAtOnceForANewCommand) {
  // A wait second lasts an hour here: a check-in that is not cut short never comes back
  // within the client's time-out.
  BackendSim sim({.wait_unit = 1h});
  ASSERT_TRUE(sim.Start());
  sim.AddAgent("t");
  auto call = [&](std::string path, std::string body) {
    net::Request req{.method = "POST",
                     .url = sim.BaseURL() + path,
                     .headers = {{"X-Pos-Token", "t"}},
                     .body = std::move(body),
                     .timeout = 10s};
    auto r = client_.Do(std::stop_token(), req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : net::Response{};
  };
  const std::string checkin = std::string(kPrefix) + "/agent/checkin";
  auto held_checkin = [&] {
    return std::async(std::launch::async, [&] { return call(checkin, R"({"waitSeconds":30})"); });
  };

  EXPECT_EQ(call("/_sim/checkin-hold", R"({"ms":50})").status, 200);
  auto first = held_checkin();
  ASSERT_TRUE(sim.AwaitHeld(1)) << "the check-in was not held";
  net::Response r = first.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(CommandIds(r), Ids{});

  // A new command is answered without holding.
  EXPECT_EQ(call("/_sim/agents/t/commands", R"({"id":"c1","type":"PING"})").status, 200);
  EXPECT_EQ(CommandIds(call(checkin, R"({"waitSeconds":30})")), Ids{"c1"});
  // One already delivered does not end a hold; it goes out again when the hold ends.
  auto second = held_checkin();
  ASSERT_TRUE(sim.AwaitHeld(1)) << "a redelivery cut the hold short";
  EXPECT_EQ(CommandIds(second.get()), Ids{"c1"});

  // Back to the agent's own wait: only a new command ends the hold.
  EXPECT_EQ(call("/_sim/checkin-hold", "{}").status, 200);
  auto third = held_checkin();
  ASSERT_TRUE(sim.AwaitHeld(1));
  sim.EnqueueCommand("t", {"c2", "PING", "", ""});
  EXPECT_EQ(CommandIds(third.get()), (Ids{"c1", "c2"}));

  EXPECT_EQ(call("/_sim/checkin-hold", R"({"ms":"soon"})").status, 400);
}

TEST_F(BackendSimTest, ConfigAndDirectivesOverHttp) {
  sim_.AddAgent("t1");
  sim_.AddAgent("t2");
  const std::string config = R"({"revision":7, "pollIntervalSeconds":2.50})";
  EXPECT_EQ(Call("POST", "/_sim/agents/t1/config", config).status, 200);
  EXPECT_EQ(Call("POST", "/_sim/directives", R"({"checkinWaitSeconds":5})").status, 200);
  // The config goes out once, to its agent, as it was posted; directives with every check-in.
  EXPECT_EQ(Checkin("t2").body, R"({"commands":[],"directives":{"checkinWaitSeconds":5}})");
  EXPECT_EQ(Checkin("t1").body,
            R"({"commands":[],"config":)" + config + R"(,"directives":{"checkinWaitSeconds":5}})");
  EXPECT_EQ(Checkin("t1").body, R"({"commands":[],"directives":{"checkinWaitSeconds":5}})");

  for (const char* clear : {"{}", " { } ", "null"}) {
    SCOPED_TRACE(clear);
    EXPECT_EQ(Call("POST", "/_sim/directives", R"({"latestVersion":"2.0"})").status, 200);
    EXPECT_EQ(Checkin("t1").body, R"({"commands":[],"directives":{"latestVersion":"2.0"}})");
    EXPECT_EQ(Call("POST", "/_sim/directives", clear).status, 200);
    EXPECT_EQ(Checkin("t1").body, R"({"commands":[]})");
  }

  EXPECT_EQ(Call("POST", "/_sim/agents/t1/config", "[1]").status, 400);
  EXPECT_EQ(Call("POST", "/_sim/agents/t1/config", "not json").status, 400);
  EXPECT_EQ(Call("POST", "/_sim/directives", "5").status, 400);
  EXPECT_EQ(Checkin("t1").body, R"({"commands":[]})");
}

TEST_F(BackendSimTest, OddAnswersOverHttp) {
  sim_.AddAgent("t1");
  // The current configuration with every check-in, a next-check-in one taking its place once.
  const std::string config = R"({"revision":7})";
  EXPECT_EQ(Call("POST", "/_sim/agents/t1/config-always", config).status, 200);
  EXPECT_EQ(Call("POST", "/_sim/agents/t1/config", R"({"revision":8})").status, 200);
  EXPECT_EQ(Checkin("t1").body, R"({"commands":[],"config":{"revision":8}})");
  EXPECT_EQ(Checkin("t1").body, R"({"commands":[],"config":)" + config + "}");
  EXPECT_EQ(Checkin("t1").body, R"({"commands":[],"config":)" + config + "}");
  EXPECT_EQ(Call("POST", "/_sim/agents/t1/config-always", "null").status, 200);
  EXPECT_EQ(Checkin("t1").body, R"({"commands":[]})");

  // A malformed command goes out as it was given, beside a well-formed one.
  EXPECT_EQ(Call("POST", "/_sim/agents/t1/commands", R"({"id":"bad","raw":{"id":"bad","type":7}})")
                .status,
            200);
  EXPECT_EQ(Call("POST", "/_sim/agents/t1/commands", R"({"id":"p1","type":"PING"})").status, 200);
  EXPECT_EQ(Checkin("t1").body,
            R"({"commands":[{"id":"bad","type":7},{"id":"p1","type":"PING"}]})");

  // A redirect carries its Location.
  EXPECT_EQ(Call("POST", "/_sim/faults",
                 R"({"endpoint":"checkin","status":307,"location":"http://127.0.0.1:1/x"})")
                .status,
            200);
  net::Client plain(net::ClientOptions{.proxy_from_env = false, .max_redirects = 0});
  net::Request req;
  req.method = "POST";
  req.url = sim_.BaseURL() + std::string(kPrefix) + "/agent/checkin";
  req.body = "{}";
  req.timeout = 10s;
  auto r = plain.Do(std::stop_token(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->Header("Location").value_or(""), "http://127.0.0.1:1/x");

  // A busy answer carries its Retry-After, once.
  EXPECT_EQ(Call("POST", "/_sim/faults",
                 R"({"endpoint":"checkin","status":429,"retryAfter":"7","body":"slow down"})")
                .status,
            200);
  r = plain.Do(std::stop_token(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->Header("Retry-After").value_or(""), "7");
  r = plain.Do(std::stop_token(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->Header("Retry-After"));
}

TEST_F(BackendSimTest, ManifestIsServedWithoutATokenAsProgrammed) {
  const std::string manifest = "/releases/manifest.json";
  EXPECT_EQ(Call("GET", manifest).status, 404);

  const std::string doc = R"({"version":"1.2.0","url":"https://r/x.zip"})";
  EXPECT_EQ(Call("POST", "/_sim/manifest", nlohmann::json{{"body", doc}}.dump()).status, 200);
  net::Response got = Call("GET", manifest);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, doc);

  EXPECT_EQ(Call("POST", "/_sim/manifest", R"({"status":503,"body":"busy"})").status, 200);
  got = Call("GET", manifest);
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "busy");

  // A fault for the manifest endpoint answers first.
  EXPECT_EQ(Call("POST", "/_sim/faults", R"({"endpoint":"manifest","status":500})").status, 200);
  EXPECT_EQ(Call("GET", manifest).status, 500);
  EXPECT_EQ(Call("GET", manifest).status, 503);
  EXPECT_EQ(sim_.Requests(Endpoint::kManifest).size(), 5u);

  EXPECT_EQ(Call("POST", "/_sim/manifest", R"({"status":"200"})").status, 400);
  EXPECT_EQ(Call("POST", "/_sim/manifest", R"({"status":42})").status, 400);
  EXPECT_EQ(Call("POST", "/_sim/manifest", "[]").status, 400);
  EXPECT_EQ(Call("POST", manifest, "{}").status, 404);  // only GET serves it
}

// A release archive made from a file is served without a token under its name; the control
// answer gives what an UPDATE_AGENT command needs (its address and digest).
TEST_F(BackendSimTest, ReleasesAreZippedFromAFileAndServedByName) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("sim-release-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  { std::ofstream(file, std::ios::binary) << "#!/bin/sh\necho 9.9.9\n"; }
  net::Response made = Call(
      "POST", "/_sim/releases",
      nlohmann::json{{"name", "r-9.zip"}, {"file", file.string()}, {"entry", "bin/tavrix"}}.dump());
  std::filesystem::remove(file);
  ASSERT_EQ(made.status, 200) << made.body;
  auto info = nlohmann::json::parse(made.body);
  EXPECT_EQ(info["url"], sim_.BaseURL() + "/releases/r-9.zip");

  net::Response got = Call("GET", "/releases/r-9.zip");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(info["size"], got.body.size());
  EXPECT_EQ(got.body.substr(0, 4), std::string("PK\x03\x04"));  // a zip's first entry
  EXPECT_NE(got.body.find("bin/tavrix"), std::string::npos);
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(got.body.data()), got.body.size(), md);
  std::string hex;
  for (unsigned char c : md) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  EXPECT_EQ(info["sha256"], hex);

  EXPECT_EQ(Call("GET", "/releases/other.zip").status, 404);
  EXPECT_EQ(Call("POST", "/_sim/faults", R"({"endpoint":"release","status":503})").status, 200);
  EXPECT_EQ(Call("GET", "/releases/r-9.zip").status, 503);
  EXPECT_EQ(sim_.Requests(Endpoint::kRelease).size(), 3u);
  EXPECT_EQ(Call("POST", "/_sim/releases", R"({"name":"x.zip","file":"/no/such/file"})").status,
            400);
}

// A release made for a version is served in a folder of its own with its signature beside it,
// by the test key, which the agent's own check accepts; "unsigned" leaves the signature out.
TEST_F(BackendSimTest, AReleaseForAVersionIsSignedWithTheTestKey) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("sim-signed-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  { std::ofstream(file, std::ios::binary) << "#!/bin/sh\necho 0.9.0\n"; }
  net::Response made =
      Call("POST", "/_sim/releases",
           nlohmann::json{{"name", "t.zip"}, {"file", file.string()}, {"version", "0.9.0"}}.dump());
  net::Response bare =
      Call("POST", "/_sim/releases",
           nlohmann::json{
               {"name", "t.zip"}, {"file", file.string()}, {"version", "0.9.1"}, {"unsigned", true}}
               .dump());
  std::filesystem::remove(file);
  ASSERT_EQ(made.status, 200) << made.body;
  auto info = nlohmann::json::parse(made.body);
  EXPECT_EQ(info["url"], sim_.BaseURL() + "/releases/0.9.0/t.zip");
  EXPECT_EQ(info["signatureUrl"], sim_.BaseURL() + "/releases/0.9.0/release.sig");

  net::Response sig = Call("GET", "/releases/0.9.0/release.sig");
  ASSERT_EQ(sig.status, 200);
  auto keys = update::ParsePublicKeys(update::BuiltInReleaseKeys());
  ASSERT_TRUE(keys);
  EXPECT_TRUE(update::VerifyRelease(*keys, sig.body, "0.9.0", info["sha256"].get<std::string>()))
      << sig.body;

  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(nlohmann::json::parse(bare.body)["signatureUrl"], "");
  EXPECT_EQ(Call("GET", "/releases/0.9.1/t.zip").status, 200);
  EXPECT_EQ(Call("GET", "/releases/0.9.1/release.sig").status, 404);
}

TEST_F(BackendSimTest, FullResyncStartsFromTheBeginningAndPagesOnFromTheCursor) {
  sim_.AddAgent("t");
  for (int rev : {10, 20, 30}) {
    EXPECT_EQ(Call("POST", "/_sim/terms",
                   R"({"reservationCode":"R-)" + std::to_string(rev) + R"(","revision":)" +
                       std::to_string(rev) + "}")
                  .status,
              200);
  }
  struct Page {
    int64_t revision;
    bool full_resync;
    bool has_more;
    std::vector<std::string> codes;
    bool operator==(const Page&) const = default;
  };
  auto page = [&](int64_t since, int limit) {
    net::Response r =
        Call("GET",
             std::string(kPrefix) + "/agent/reservation-terms?since=" + std::to_string(since) +
                 "&limit=" + std::to_string(limit),
             "", "t");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.body;
    if (!j.is_object()) return Page{};
    Page p{j["revision"].get<int64_t>(), j["fullResync"].get<bool>(), j["hasMore"].get<bool>(), {}};
    for (const auto& t : j["terms"]) p.codes.push_back(t["reservationCode"].get<std::string>());
    return p;
  };

  EXPECT_EQ(page(30, 2), (Page{30, false, false, {}}));  // up to date
  EXPECT_EQ(Call("POST", "/_sim/terms/full-resync").status, 200);
  EXPECT_EQ(page(30, 2), (Page{20, true, true, {"R-10", "R-20"}}));
  EXPECT_EQ(page(20, 2), (Page{30, false, false, {"R-30"}}));
  EXPECT_EQ(page(30, 2), (Page{30, false, false, {}}));  // the resync is over

  // After a reset the stored revisions start again from whatever the next puts carry.
  EXPECT_EQ(Call("POST", "/_sim/terms/reset").status, 200);
  EXPECT_EQ(page(0, 10), (Page{0, false, false, {}}));
  sim_.PutTerms(R"({"reservationCode":"R-new","revision":3})");
  EXPECT_EQ(page(30, 10), (Page{30, false, false, {}}));  // behind the agent's cursor
  sim_.RequestFullResync();
  EXPECT_EQ(page(30, 10), (Page{3, true, false, {"R-new"}}));
}

}  // namespace
}  // namespace tavrix::sim
