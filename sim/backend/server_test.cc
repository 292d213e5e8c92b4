#include "sim/backend/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "net/http.h"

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

  BackendSim sim_{BackendSimOptions{.wait_unit = 10ms}};
  net::Client client_;
};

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
      {Endpoint::kTableHolds,
       R"({"holds":[{"posTableRef":"2003"},{"posTableRef":"2004"}]})",
       {"table-holds n=2 tables=2003,2004"}},
      {Endpoint::kTableHolds, R"({"takeTableMinutes":15,"holds":[]})", {"table-holds n=0"}},
      {Endpoint::kOrders, "not json", {"orders (body is not a JSON object, 8 bytes)"}},
      {Endpoint::kCheckin, "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RecordedRequest rec;
    rec.endpoint = c.endpoint;
    rec.body = c.body;
    EXPECT_EQ(DescribeRequest(rec), c.lines);
  }
}

}  // namespace
}  // namespace tavrix::sim
