#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/wait_testing.h"
#include "platform/interrupt.h"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The times the thread named `name` of this process has gone to sleep and woken again
// (voluntary context switches); empty when no thread has that name.
std::optional<long> Wakeups(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
  }
  return std::nullopt;
}

TEST(StopOnInterruptTest, TheWaiterSleepsUntilASignalComes) {
  std::stop_source stop;
  StopOnInterrupt interrupts(stop);
  std::optional<long> before;
  ASSERT_TRUE(WaitUntil([&] { return (before = Wakeups("interrupt")).has_value(); }));
  // A waiter that looks for signals on a timer wakes several times in this span.
  std::this_thread::sleep_for(400ms);
  std::optional<long> after = Wakeups("interrupt");
  ASSERT_TRUE(after.has_value());
  EXPECT_LE(*after - *before, 1);
  EXPECT_FALSE(stop.stop_requested());

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return stop.stop_requested(); }));
}

TEST(StopOnInterruptTest, EndsWithoutASignalAndRestoresTheMask) {
  sigset_t before{};
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  std::stop_source stop;
  // The destructor wakes the waiter itself; a waiter that only a signal wakes hangs here.
  { StopOnInterrupt interrupts(stop); }
  EXPECT_FALSE(stop.stop_requested());
  sigset_t after{};
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));

  // A second one works after the first is gone (one at a time).
  StopOnInterrupt again(stop);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_TRUE(WaitUntil([&] { return stop.stop_requested(); }));
}

}  // namespace
}  // namespace tavrix::platform
