// Self-update, end to end: the built `tavrix`, installed as a service of the built-in service
// manager, takes UPDATE_AGENT from the backend simulator, which serves release archives made
// of the test builds (tests/releases): one that works and reports another version, and one
// that ends at once when started as a service. The applier the agent starts swaps the
// executables, restarts the service and waits for the new build's check-in; a new build that
// does not come up is rolled back and the previous one runs again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "base/wait_testing.h"
#include "platform/process.h"
#include "sim/backend/server.h"
#include "tests/e2e/agent_fixture.h"

namespace tavrix::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::HasSubstr;

constexpr char kToken[] = "tok-update-e2e";
constexpr char kOld[] = "0.8.0";
constexpr char kNext[] = "0.9.0";   // tests/releases/next
constexpr char kCrash[] = "0.9.1";  // tests/releases/crash
// A settle of 5 s, a stop, a start and the new build's first check-in, on a loaded machine.
constexpr std::chrono::seconds kApplyLimit(90);

// Check-ins every 2 s, no long polling: a restarted agent is heard from soon.
constexpr char kConfig[] =
    R"({"revision":1,"pollIntervalSeconds":30,"checkinIntervalSeconds":2,)"
    R"("defaultStationCode":"1","defaultCreatorCode":"1","defaultManagerCode":"1",)"
    R"("defaultDeleteReasonCode":"1"})";

class UpdateTest : public AgentFixture {
 protected:
  // Enrolls and installs the agent as a service (not started yet).
  void SetUp() override {
    Enroll(kToken, kConfig);
    original_ = Slurp(exe_);
    auto o = RunProcess(exe_, {"install"}, dir_, env_);
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      // An applier still waiting would act on a removed folder: wait for its end first.
      (void)WaitUntil([&] { return !ApplierBusy(); }, std::chrono::seconds(30));
      (void)RunProcess(exe_, {"remove"}, dir_, env_);
      if (HasFailure()) {
        for (const auto& e : fs::directory_iterator(DataDir() / "update")) {
          if (e.path().extension() == ".log" && e.path().filename().string().starts_with("apply-"))
            std::cerr << "--- " << e.path().filename().string() << "\n" << Slurp(e.path());
        }
        std::cerr << "--- service output\n"
                  << Slurp(dir_ / "services" / "pellar-rk7-tavrix" / "output.log");
      }
    }
    AgentFixture::TearDown();
  }

  void StartService() {
    auto o = RunProcess(exe_, {"start"}, dir_, env_);
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  }
  int64_t ServicePid() const {
    std::string pid = Slurp(dir_ / "services" / "pellar-rk7-tavrix" / "pid");
    return pid.empty() ? 0 : std::stoll(pid);
  }
  bool ServiceRunning() const { return platform::ProcessExists(ServicePid()); }

  // The release archive `name` holding `binary` as the executable; the UPDATE_AGENT payload.
  json Release(const std::string& name, const std::string& binary, const std::string& version) {
    auto made = backend_->PutReleaseOf(name, binary, "tavrix", version);
    EXPECT_EQ(made.index(), 0u) << std::get<1>(made);
    const auto& r = std::get<0>(made);
    return {{"version", version}, {"url", r.url}, {"sha256", r.sha256}};
  }

  std::string ApplierLog(const std::string& version) const {
    return Slurp(DataDir() / "update" / ("apply-" + version + ".log"));
  }
  bool ApplierBusy() const {
    for (const char* v : {kNext, kCrash}) {
      std::string log = ApplierLog(v);
      // A failed run ends with the fatal line, written after its last record.
      if (!log.empty() && log.find("update complete") == std::string::npos &&
          log.find("apply-update failed: ") == std::string::npos)
        return true;
    }
    return false;
  }
  // The versions reported by the check-ins received from `from` on.
  std::vector<std::string> HeartbeatVersions(size_t from = 0) const {
    std::vector<std::string> out;
    auto reqs = backend_->Requests(sim::Endpoint::kCheckin);
    for (size_t i = from; i < reqs.size(); ++i) {
      auto j = json::parse(reqs[i].body, nullptr, false);
      if (j.is_object()) out.push_back(j.value("agentVersion", ""));
    }
    return out;
  }
  bool HeardFrom(const std::string& version, size_t from = 0) const {
    auto vs = HeartbeatVersions(from);
    return std::find(vs.begin(), vs.end(), version) != vs.end();
  }

  std::string original_;
};

// Two UPDATE_AGENT commands in one check-in answer: the first stages the working build and
// starts the applier, the second is put off, so exactly one applier swaps the executable. The
// new build comes up, checks in with its version and confirms the update; the previous
// executable stays beside it as ".old". The command put off reaches the new build, which has
// nothing left to do.
//
// Ahead of them, the same build offered as 0.9.0 under a good signature for 0.9.9 is refused
// and nothing of it runs: a signed release cannot be replayed as another version.
TEST_F(UpdateTest, AWorkingBuildIsAppliedOnceAndConfirmedByItsCheckIn) {
  json replayed = Release("tavrix-0.9.9.zip", TAVRIX_NEXT_BINARY, "0.9.9");
  replayed["version"] = kNext;
  Queue("U-0", "UPDATE_AGENT", replayed.dump());
  json payload = Release("tavrix-0.9.0.zip", TAVRIX_NEXT_BINARY, kNext);
  Queue("U-1", "UPDATE_AGENT", payload.dump());
  // Delivered again after its result, so that it also reaches the new build.
  Queue("U-2", "UPDATE_AGENT", payload.dump(), 10);
  StartService();

  json refused = AwaitResult("U-0");
  EXPECT_EQ(refused["outcome"], "FAILED") << refused;
  EXPECT_THAT(refused.value("error", ""),
              testing::StartsWith(R"(release signature is for version "0.9.9", not "0.9.0")"));
  json first = AwaitResult("U-1");
  EXPECT_EQ(first["outcome"], "OK") << first;
  EXPECT_EQ(first["payload"], json::parse(R"({"version":"0.9.0","applied":true})")) << first;
  json second = AwaitResult("U-2");
  EXPECT_EQ(second["outcome"], "RETRYABLE") << second;
  EXPECT_EQ(second["error"], "an update is already being applied");

  ASSERT_TRUE(WaitUntil(
      [&] { return ApplierLog(kNext).find("update complete") != std::string::npos; }, kApplyLimit))
      << ApplierLog(kNext);
  std::string log = ApplierLog(kNext);
  EXPECT_THAT(log, HasSubstr("update applied and confirmed by a check-in"));
  EXPECT_EQ(LogRecords("applier started").size(), 1u);
  EXPECT_EQ(Slurp(exe_), Slurp(TAVRIX_NEXT_BINARY));
  EXPECT_EQ(Slurp(fs::path(exe_.string() + ".old")), original_);
  EXPECT_TRUE(ServiceRunning());
  EXPECT_TRUE(HeardFrom(kNext));
  auto o = RunProcess(exe_, {"version"}, dir_, env_);
  EXPECT_EQ(o.out, std::string(kNext) + "\n");

  // Redelivered to the new build, the command finds its version running.
  json again;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& r : ResultsFor("U-2")) {
          if (r.body.value("outcome", "") == "OK") again = r.body;
        }
        return !again.is_null();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(again["payload"], json::parse(R"({"version":"0.9.0","applied":false})")) << again;
}

// A good build is kept whatever the old agent's directives were: the configured check-in
// interval is 5 minutes and the backend's directive 5 s. Right after the swap the new build
// checks in at once (the health marker names another version), so the applier confirms the
// update within seconds instead of rolling it back for a check-in due minutes later. The old
// agent is started the same way (its marker names an older build), so it hears of the
// command at once too.
TEST_F(UpdateTest, AWorkingBuildIsConfirmedUnderAShortDirectiveAndALongConfiguredInterval) {
  std::ofstream(DataDir() / "remote-config.json", std::ios::trunc)
      << R"({"revision":1,"pollIntervalSeconds":30,"checkinIntervalSeconds":300,)"
      << R"("defaultStationCode":"1","defaultCreatorCode":"1","defaultManagerCode":"1",)"
      << R"("defaultDeleteReasonCode":"1"})";
  fs::create_directories(DataDir() / "update");
  std::ofstream(DataDir() / "update" / "healthy.json", std::ios::trunc)
      << R"({"version":"0.7.0","at":"2026-12-31T00:00:00Z"})";
  backend_->SetDirectives(R"({"checkinIntervalSeconds":5})");
  Queue("U-4", "UPDATE_AGENT", Release("tavrix-0.9.0.zip", TAVRIX_NEXT_BINARY, kNext).dump());
  StartService();

  json r = AwaitResult("U-4", 1, std::chrono::seconds(30));
  EXPECT_EQ(r["outcome"], "OK") << r;
  ASSERT_TRUE(
      WaitUntil([&] { return ApplierLog(kNext).find("update complete") != std::string::npos; },
                std::chrono::seconds(60)))
      << ApplierLog(kNext);
  EXPECT_THAT(ApplierLog(kNext), HasSubstr("update applied and confirmed by a check-in"));
  EXPECT_EQ(Slurp(exe_), Slurp(TAVRIX_NEXT_BINARY));
  EXPECT_TRUE(HeardFrom(kNext));
}

// A new build that ends as soon as the service starts it is rolled back at once: the previous
// executable is back in place, running and checking in, and the failed one is kept aside.
TEST_F(UpdateTest, ABuildThatEndsAtStartIsRolledBack) {
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return HeardFrom(kOld); }, std::chrono::seconds(30)));
  Queue("U-3", "UPDATE_AGENT", Release("tavrix-0.9.1.zip", TAVRIX_CRASH_BINARY, kCrash).dump());
  json r = AwaitResult("U-3");
  EXPECT_EQ(r["outcome"], "OK") << r;

  ASSERT_TRUE(WaitUntil(
      [&] { return ApplierLog(kCrash).find("apply-update failed: ") != std::string::npos; },
      kApplyLimit))
      << ApplierLog(kCrash);
  std::string log = ApplierLog(kCrash);
  EXPECT_THAT(log, HasSubstr("the new build would not start, rolling back"));
  EXPECT_THAT(log, HasSubstr("rolled back to the previous binary"));
  EXPECT_THAT(log, HasSubstr("update did not complete"));
  EXPECT_THAT(log, HasSubstr("apply-update failed: update to 0.9.1 rolled back"));
  EXPECT_EQ(Slurp(exe_), original_);
  EXPECT_EQ(Slurp(fs::path(exe_.string() + ".failed-0.9.1")), Slurp(TAVRIX_CRASH_BINARY));
  EXPECT_FALSE(fs::exists(exe_.string() + ".old"));

  const size_t seen = backend_->Requests(sim::Endpoint::kCheckin).size();
  ASSERT_TRUE(WaitUntil([&] { return HeardFrom(kOld, seen); }, std::chrono::seconds(30)))
      << "the previous build did not check in again";
  EXPECT_TRUE(ServiceRunning());
}

// A new build that runs but never checks in (the backend refuses every check-in) is rolled
// back when its time is up; the applier is started here by hand with a short wait.
TEST_F(UpdateTest, ABuildThatNeverChecksInIsRolledBack) {
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return HeardFrom(kOld); }, std::chrono::seconds(30)));
  sim::Fault refuse;
  refuse.status = 503;
  refuse.times = -1;
  backend_->PushFault(sim::Endpoint::kCheckin, refuse);

  const fs::path staged = dir_ / "staged" / "tavrix";
  fs::create_directories(staged.parent_path());
  fs::copy_file(TAVRIX_NEXT_BINARY, staged);
  auto o = RunProcess(staged,
                      {"apply-update", "--target", exe_.string(), "--data-dir", DataDir().string(),
                       "--version", kNext, "--settle", "0s", "--health-wait", "8s"},
                      dir_, env_, std::chrono::seconds(90));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_THAT(o.err,
              HasSubstr("apply-update failed: update to 0.9.0 rolled back: timed out after 8s"));
  EXPECT_THAT(o.out, HasSubstr("the new build did not check in, rolling back"));
  EXPECT_EQ(Slurp(exe_), original_);
  EXPECT_EQ(Slurp(fs::path(exe_.string() + ".failed-0.9.0")), Slurp(TAVRIX_NEXT_BINARY));

  backend_->ClearFaults();
  const size_t seen = backend_->Requests(sim::Endpoint::kCheckin).size();
  ASSERT_TRUE(WaitUntil([&] { return HeardFrom(kOld, seen); }, std::chrono::seconds(30)))
      << "the previous build did not check in again";
}

// The service's process killed outright (no stop request) is started again by the service
// manager and checks in again; stop then ends it for good.
using ServiceTest = UpdateTest;
TEST_F(ServiceTest, AKilledAgentIsStartedAgainAndChecksIn) {
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return HeardFrom(kOld); }, std::chrono::seconds(30)));
  const fs::path child_pid = dir_ / "services" / "pellar-rk7-tavrix" / "child.pid";
  const int64_t killed = std::stoll(Slurp(child_pid));
  ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
  const size_t seen = backend_->Requests(sim::Endpoint::kCheckin).size();

  ASSERT_TRUE(WaitUntil([&] { return HeardFrom(kOld, seen); }, std::chrono::seconds(30)))
      << Slurp(dir_ / "services" / "pellar-rk7-tavrix" / "output.log");
  const std::string again = Slurp(child_pid);
  ASSERT_FALSE(again.empty());
  EXPECT_NE(std::stoll(again), killed);
  EXPECT_TRUE(platform::ProcessExists(std::stoll(again)));
  EXPECT_THAT(Slurp(dir_ / "services" / "pellar-rk7-tavrix" / "output.log"),
              HasSubstr("service process died without a stop request, restarting"));

  auto o = RunProcess(exe_, {"stop"}, dir_, env_);
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_FALSE(platform::ProcessExists(std::stoll(again)));
  EXPECT_FALSE(ServiceRunning());
}

}  // namespace
}  // namespace tavrix::e2e
