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

}  // namespace
}  // namespace tavrix::sim
