// `tavrix status` on a real installation: before enrollment, enrolled but never run, beside a
// running agent that checks in, and while the backend refuses. The verb reads the
// installation's files only; the agent runs in the foreground (no service is installed), so
// its fresh status file is what shows it running.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/wait_testing.h"
#include "sim/backend/server.h"
#include "sim/rk7/server.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/process.h"

namespace tavrix::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

constexpr char kToken[] = "tok-status-e2e";
constexpr char kConfig[] = R"({"revision":1,"pollIntervalSeconds":2,"checkinIntervalSeconds":5})";
// A few check-in intervals and the agent's start on a loaded machine.
constexpr std::chrono::seconds kLong(60);

class StatusTest : public AgentFixture {
 protected:
  Outcome Status(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "status");
    return RunProcess(exe_, args, dir_, env_);
  }
  // The agent status file as it is now; null when missing or being replaced.
  json AgentStatus() const {
    const fs::path file = DataDir() / "agent-status.json";
    if (!fs::exists(file)) return json();
    return json::parse(Slurp(file), nullptr, false);
  }
  // "checkinOk" of the agent status file; none while there is no readable file.
  std::optional<bool> CheckinOk() const {
    json s = AgentStatus();
    if (!s.is_object() || !s.contains("checkinOk")) return std::nullopt;
    return s["checkinOk"].get<bool>();
  }
  std::string FirstLine(const std::string& text) const { return text.substr(0, text.find('\n')); }
};

TEST_F(StatusTest, NeverEnrolledNeedsAttention) {
  Installation in = NewInstallation("StatusTest-NeverEnrolled", TAVRIX_BINARY);
  dir_ = in.dir;
  exe_ = in.exe;
  env_ = in.env;
  auto o = Status();
  EXPECT_EQ(o.exit_code, 3) << o.out << o.err;
  EXPECT_EQ(FirstLine(o.out), "ATTENTION: not enrolled — run `tavrix.exe enroll`");
  EXPECT_THAT(o.out, HasSubstr("\nservice:"));
  EXPECT_EQ(o.err, "");

  auto usage = Status({"--yaml"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err,
            "not a flag or value of this verb: --yaml\nRun `tavrix.exe status --help` for its "
            "flags.\n");
}

TEST_F(StatusTest, EnrolledButNeverRunNeedsAttention) {
  Enroll(kToken, kConfig);
  auto o = Status();
  EXPECT_EQ(o.exit_code, 3) << o.out << o.err;
  EXPECT_EQ(FirstLine(o.out),
            "ATTENTION: the agent is not running (service not installed) — install and start the "
            "service: `tavrix.exe install`, then `tavrix.exe start`; no successful check-in yet");
  auto j = json::parse(Status({"--json"}).out);
  EXPECT_EQ(j["enrolled"], true);
  EXPECT_EQ(j["backendUrl"], backend_->BaseURL());
  EXPECT_EQ(j["rk7Port"], rk7_->Port());
  EXPECT_EQ(j["service"], "not installed");
}

// Starting right after the start, OK while it runs and checks in, and "not running" at once
// after the process is gone, however it went.
TEST_F(StatusTest, RunningAndCheckingInIsOKAndAGoneAgentIsSeenAtOnce) {
  Enroll(kToken, kConfig);
  StartAgent();
  ASSERT_TRUE(WaitUntil(
      [&] {
        json s = AgentStatus();
        return s.is_object() && s.value("starting", false);
      },
      kLong))
      << "no start recorded";
  // The first check-in comes one interval (5 s) after the start.
  auto starting = Status({"--json"});
  EXPECT_EQ(starting.exit_code, 0) << starting.out << starting.err;
  EXPECT_THAT(json::parse(starting.out).value("verdict", ""),
              StartsWith("starting — first check-in due in "));
  ASSERT_TRUE(WaitUntil(
      [&] {
        json s = AgentStatus();
        return s.is_object() && s.value("checkinOk", false) && s.value("rk7Status", "") == "OK";
      },
      kLong))
      << "no successful check-in recorded";

  auto o = Status();
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_EQ(FirstLine(o.out), "OK");
  EXPECT_THAT(o.out, HasSubstr("\nlast check-in:"));

  auto js = Status({"--json"});
  EXPECT_EQ(js.exit_code, 0);
  json j = json::parse(js.out);
  EXPECT_EQ(j["verdict"], "OK");
  EXPECT_EQ(j["attention"], json::array());
  EXPECT_EQ(j["agentStatus"]["checkinOk"], true);
  EXPECT_EQ(j["agentStatus"]["checkinIntervalSeconds"], 5);
  EXPECT_TRUE(j["lastCheckinOkAt"].is_string());
  EXPECT_EQ(j["spool"]["dead"], 0);
  EXPECT_EQ(j["agentRunning"], true);

  StopAgent();
  auto stopped = Status();
  EXPECT_EQ(stopped.exit_code, 3) << stopped.out;
  EXPECT_THAT(FirstLine(stopped.out), StartsWith("ATTENTION: the agent is not running"));

  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return Status().exit_code == 0; }, kLong)) << Status().out;
  KillAgent();
  auto killed = Status();
  EXPECT_EQ(killed.exit_code, 3) << killed.out;
  EXPECT_THAT(FirstLine(killed.out), StartsWith("ATTENTION: the agent is not running"));
}

TEST_F(StatusTest, BackendRefusingNeedsAttentionWhileTheSpoolFills) {
  Enroll(kToken, kConfig);
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return CheckinOk() == true; }, kLong))
      << "no successful check-in recorded";

  for (auto e : {sim::Endpoint::kCheckin, sim::Endpoint::kOrders}) {
    backend_->PushFault(e, {.status = 503, .body = R"({"error":"maintenance"})", .times = -1});
  }
  rk7_->WithRestaurant([](sim::rk7::Restaurant& r) {
    std::string g = r.OpenOrder("3", 2);
    r.SetExtProp(g, "posReserveRef", "R-9001");
    r.SetExtProp(g, "reservationCode", "KR-9001");
    EXPECT_TRUE(r.AddDish(g, "101", 1000));
    return 0;
  });
  ASSERT_TRUE(backend_->AwaitRequests(sim::Endpoint::kOrders, 1, kLong));
  ASSERT_TRUE(WaitUntil([&] { return CheckinOk() == false; }, kLong))
      << "no failed check-in recorded";

  auto o = Status();
  EXPECT_EQ(o.exit_code, 3) << o.out << o.err;
  EXPECT_THAT(FirstLine(o.out), StartsWith("ATTENTION: check-ins failing ("));
  EXPECT_THAT(FirstLine(o.out), HasSubstr("503"));
  EXPECT_THAT(FirstLine(o.out), HasSubstr("check the backend address in tavrix.yaml"));

  auto js = Status({"--json"});
  EXPECT_EQ(js.exit_code, 3);
  json j = json::parse(js.out);
  EXPECT_THAT(j["verdict"].get<std::string>(), StartsWith("ATTENTION: check-ins failing ("));
  EXPECT_GE(j["agentStatus"]["failuresInARow"].get<int>(), 1);
  EXPECT_GE(j["spool"]["pending"].get<int>(), 1);
  EXPECT_TRUE(j["spool"]["oldestPendingAt"].is_string());
}

}  // namespace
}  // namespace tavrix::e2e
