#include "svc/loop_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log_testing.h"
#include "base/wait_testing.h"
#include "svc/supervise.h"

namespace tavrix::svc {
namespace {

using namespace std::chrono_literals;

class LoopGroupTest : public testing::Test {
 protected:
  std::shared_ptr<log::CaptureHandler> cap_ = std::make_shared<log::CaptureHandler>();
  ManualClock clock_;
  LoopGroup group_{log::Logger(cap_), clock_};
};

TEST_F(LoopGroupTest, LoopsRunAtTheSameTime) {
  // Each loop waits, with a deadline, for the other to be running too: only concurrent
  // threads can both get through.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  std::atomic<int> missed{0};
  auto meet = [&](std::stop_token st) {
    {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 10s, [&] { return arrived >= 2; })) {
        ++met;
      } else {
        ++missed;
      }
    }
    WaitForStop(st);
  };
  group_.Add("a", meet);
  group_.Add("b", meet);
  group_.Start();
  ASSERT_TRUE(WaitUntil([&] { return met + missed == 2; })) << "the loops never ran";
  EXPECT_EQ(met, 2) << "the loops did not run concurrently";
  group_.Stop();
}

TEST_F(LoopGroupTest, StopEndsAndJoinsEveryLoop) {
  // The stop comes from Stop itself, from the token given to Start, or from the destructor;
  // in every case each loop has returned, once, when the call comes back.
  enum class Via { kStop, kToken, kDestructor };
  for (Via via : {Via::kStop, Via::kToken, Via::kDestructor}) {
    SCOPED_TRACE(static_cast<int>(via));
    std::atomic<int> running{0}, runs{0}, returned{0};
    auto loop = [&](std::stop_token st) {
      ++runs;
      ++running;
      WaitForStop(st);
      // Slow to finish, so a Stop that did not join would come back before this.
      std::this_thread::sleep_for(20ms);
      --running;
      ++returned;
    };
    std::stop_source outer;
    auto group = std::make_unique<LoopGroup>(log::Logger(cap_), clock_);
    for (const char* name : {"checkin", "rk7-poll", "spool-pusher"}) group->Add(name, loop);
    group->Start(outer.get_token());
    ASSERT_TRUE(WaitUntil([&] { return running == 3; })) << "not every loop started";
    switch (via) {
      case Via::kStop:
        group->Stop();
        break;
      case Via::kToken:
        outer.request_stop();
        ASSERT_TRUE(WaitUntil([&] { return returned == 3; })) << "the token did not stop";
        group->Stop();
        break;
      case Via::kDestructor:
        group.reset();
        break;
    }
    EXPECT_EQ(returned, 3);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(runs, 3) << "a loop stopped by the stop must not be restarted";
    EXPECT_TRUE(cap_->WithMessage("loop exited, restarting").empty());
    group.reset();
  }
}

TEST_F(LoopGroupTest, ThrowingLoopIsRestartedWithoutDisturbingTheOthers) {
  std::atomic<int> bad_runs{0}, good_runs{0}, good_returned{0};
  group_.Add("checkin", [&](std::stop_token st) {
    if (++bad_runs == 1) throw std::runtime_error("index out of range");
    WaitForStop(st);
  });
  group_.Add("rk7-poll", [&](std::stop_token st) {
    ++good_runs;
    WaitForStop(st);
    ++good_returned;
  });
  group_.Start();
  ASSERT_TRUE(WaitUntil([&] { return good_runs == 1; })) << "the other loop never started";

  // The thrown loop waits out its restart delay on the injected clock.
  ASSERT_TRUE(clock_.AwaitWaiters(1)) << "the failed loop is not waiting to restart";
  clock_.Advance(kRestartDelay);
  ASSERT_TRUE(WaitUntil([&] { return bad_runs == 2; })) << "the failed loop was not restarted";
  EXPECT_EQ(good_runs, 1);
  EXPECT_EQ(good_returned, 0);

  auto panics = cap_->WithMessage("loop panicked, restarting");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(log::FindAttr(panics[0], "loop")->Text(), "checkin");
  EXPECT_EQ(log::FindAttr(panics[0], "panic")->Text(), "index out of range");
  auto exits = cap_->WithMessage("loop exited, restarting");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(log::FindAttr(exits[0], "loop")->Text(), "checkin");

  group_.Stop();
  EXPECT_EQ(good_returned, 1);
  EXPECT_EQ(bad_runs, 2);
}

TEST_F(LoopGroupTest, NamesKeepRegistrationOrderAndStopBeforeStartRunsNothing) {
  std::atomic<int> runs{0};
  group_.Add("spool-pusher", [&](std::stop_token) { ++runs; });
  group_.Add("checkin", [&](std::stop_token) { ++runs; });
  EXPECT_EQ(group_.Names(), (std::vector<std::string>{"spool-pusher", "checkin"}));
  group_.Stop();
  group_.Start();
  group_.Stop();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace tavrix::svc
