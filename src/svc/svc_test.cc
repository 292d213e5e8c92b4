#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log_testing.h"
#include "base/wait_testing.h"
#include "svc/service.h"
#include "svc/supervise.h"

namespace tavrix::svc {
namespace {

using namespace std::chrono_literals;

class SuperviseTest : public testing::Test {
 protected:
  std::shared_ptr<log::CaptureHandler> cap_ = std::make_shared<log::CaptureHandler>();
  log::Logger logger_{cap_};
  ManualClock clock_;
  std::stop_source stop_;
};

TEST_F(SuperviseTest, ReturningLoopIsRestartedEveryFiveSeconds) {
  std::atomic<int> runs{0};
  std::jthread t([&] {
    Supervise(
        stop_.get_token(), "rk7-poll", logger_, [&](std::stop_token) { ++runs; }, clock_);
  });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(runs, 1);
  clock_.Advance(4s);
  EXPECT_EQ(runs, 1);
  clock_.Advance(1s);
  // The second run happens, and then it waits again.
  ASSERT_TRUE(WaitUntil([&] { return runs >= 2; })) << "the loop was not restarted";
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  stop_.request_stop();
  t.join();
  EXPECT_EQ(runs, 2);
  auto warns = cap_->WithMessage("loop exited, restarting");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].level, log::kWarn);
  EXPECT_EQ(log::FindAttr(warns[0], "loop")->Text(), "rk7-poll");
  EXPECT_EQ(log::FindAttr(warns[0], "delay")->Text(), "5s");
}

TEST_F(SuperviseTest, ThrowingLoopLogsErrorThenWarnAndIsRestarted) {
  std::atomic<int> runs{0};
  std::jthread t([&] {
    Supervise(
        stop_.get_token(), "checkin", logger_,
        [&](std::stop_token) {
          ++runs;
          throw std::runtime_error("index out of range");
        },
        clock_);
  });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  auto recs = cap_->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "loop panicked, restarting");
  EXPECT_EQ(recs[0].level, log::kError);
  EXPECT_EQ(log::FindAttr(recs[0], "panic")->Text(), "index out of range");
  EXPECT_EQ(recs[1].message, "loop exited, restarting");
  clock_.Advance(5s);
  EXPECT_TRUE(WaitUntil([&] { return runs >= 2; })) << "the loop was not restarted";
  stop_.request_stop();
}

TEST_F(SuperviseTest, StopDuringTheRestartWaitReturnsAtOnceWithoutAnotherRun) {
  std::atomic<int> runs{0};
  std::jthread t([&] {
    Supervise(
        stop_.get_token(), "table-holds", logger_, [&](std::stop_token) { ++runs; }, clock_);
  });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  stop_.request_stop();
  t.join();
  EXPECT_EQ(runs, 1);
}

TEST_F(SuperviseTest, LoopThatEndsBecauseOfTheStopIsNotReportedAsExited) {
  std::jthread t([&] {
    Supervise(
        stop_.get_token(), "checkin", logger_, [&](std::stop_token st) { clock_.Wait(st, 1h); },
        clock_);
  });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  stop_.request_stop();
  t.join();
  EXPECT_TRUE(cap_->Records().empty());
}

TEST(ProgramTest, StopCancelsTheRunAndWaitsForIt) {
  std::atomic<bool> returned{false};
  Program program([&](std::stop_token st) {
    SystemClock().Wait(st, 1h);
    returned = true;
  });
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(program.Stop());
  EXPECT_TRUE(returned);
}

TEST(ProgramTest, StopGivesUpAfterFifteenSeconds) {
  ManualClock clock;
  // Shared with the run, which Stop leaves behind on its own thread and which may outlive
  // this test's frame.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  Program program(
      // Deaf to the stop request; bounded so that a failed test still ends.
      [release, returned](std::stop_token) {
        (void)WaitUntil([&] { return release->load(); });
        returned->store(true);
      },
      clock);
  ASSERT_TRUE(program.Start());
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    EXPECT_TRUE(program.Stop());
    stopped = true;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(14s);
  EXPECT_FALSE(stopped);
  clock.Advance(1s);
  stopper.join();
  EXPECT_TRUE(stopped);
  release->store(true);
  EXPECT_TRUE(WaitUntil([&] { return returned->load(); })) << "the run never returned";
}

TEST(ProgramTest, EachStartGetsAFreshSignal) {
  std::mutex mu;
  std::vector<bool> born_cancelled;
  std::atomic<int> ended{0};
  Program program([&](std::stop_token st) {
    {
      std::lock_guard lock(mu);
      born_cancelled.push_back(st.stop_requested());
    }
    SystemClock().Wait(st, 1h);
    ++ended;
  });
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(program.Stop());
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return born_cancelled.size() == 2;
  })) << "the second run never started";
  // The second run is not born cancelled: it is still waiting.
  EXPECT_FALSE(born_cancelled[1]);
  EXPECT_EQ(ended, 1);
  ASSERT_TRUE(program.Stop());
  EXPECT_EQ(ended, 2);
}

// A wrapper that records verbs and answers status from a table.
class FakeWrapper : public platform::ServiceControl {
 public:
  FakeWrapper(std::vector<std::string>* verbs, Result<platform::ServiceStatus> status)
      : verbs_(verbs), status_(std::move(status)) {}
  Status Control(const std::string& verb) override {
    verbs_->push_back(verb);
    if (verb == "stop") return Fail(Error("service not running"));
    return Ok();
  }
  Result<platform::ServiceStatus> QueryStatus() override { return status_; }
  Status Run(platform::ServiceProgram&) override { return Ok(); }

 private:
  std::vector<std::string>* verbs_;
  Result<platform::ServiceStatus> status_;
};

WrapperFactory FakeFactory(std::vector<std::string>* verbs, Result<platform::ServiceStatus> st,
                           platform::ServiceConfig* seen = nullptr) {
  return
      [=](const platform::ServiceConfig& cfg) -> Result<std::unique_ptr<platform::ServiceControl>> {
        if (seen) *seen = cfg;
        return std::make_unique<FakeWrapper>(verbs, st);
      };
}

TEST(ControlTest, RemoveIsUninstallAndErrorsPassUnchanged) {
  std::vector<std::string> verbs;
  platform::ServiceConfig seen;
  auto factory = FakeFactory(&verbs, platform::ServiceStatus::kStopped, &seen);
  EXPECT_TRUE(Control("install", factory));
  EXPECT_TRUE(Control("remove", factory));
  auto err = Control("stop", factory);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "service not running");
  EXPECT_EQ(verbs, (std::vector<std::string>{"install", "uninstall", "stop"}));
  EXPECT_EQ(seen.name, "pellar-rk7-tavrix");
  EXPECT_EQ(seen.display_name, "Pellar r_keeper 7 Tavrix");
}

TEST(ManagerTest, InstalledAndRunningFollowTheStatusQuery) {
  std::vector<std::string> verbs;
  struct Case {
    Result<platform::ServiceStatus> status;
    bool installed, running;
  } cases[] = {
      {Fail(Error("not installed")), false, false},
      {platform::ServiceStatus::kUnknown, false, false},
      {platform::ServiceStatus::kStopped, true, false},
      {platform::ServiceStatus::kRunning, true, true},
  };
  for (const auto& c : cases) {
    Manager m(FakeFactory(&verbs, c.status));
    EXPECT_EQ(m.Installed(), c.installed);
    EXPECT_EQ(m.Running(), c.running);
  }
}

// The applier drives the service through the platform interface: verbs and the status query
// reach the wrapper, and a wrapper that cannot be made fails each call with its own error.
TEST(ManagerTest, AsAServiceControlItPassesVerbsAndTheStatusThrough) {
  std::vector<std::string> verbs;
  Manager m(FakeFactory(&verbs, platform::ServiceStatus::kRunning));
  platform::ServiceControl& control = m;
  EXPECT_TRUE(control.Control("start"));
  EXPECT_TRUE(control.Control("remove"));
  EXPECT_EQ(verbs, (std::vector<std::string>{"start", "uninstall"}));
  auto status = control.QueryStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, platform::ServiceStatus::kRunning);

  Manager broken(
      [](const platform::ServiceConfig&) -> Result<std::unique_ptr<platform::ServiceControl>> {
        return Fail(Error("cannot open the service manager"));
      });
  platform::ServiceControl& none = broken;
  auto stop = none.Control("stop");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text(), "cannot open the service manager");
  auto query = none.QueryStatus();
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().text(), "cannot open the service manager");
  EXPECT_FALSE(broken.Installed());
}

}  // namespace
}  // namespace tavrix::svc
