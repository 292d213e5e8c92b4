#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string_view>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_testing.h"
#include "platform/service.h"

namespace tavrix::platform {
namespace {

using testing::Child;
using testing::Eventually;
using ::testing::HasSubstr;

constexpr char kName[] = "tavrix-test";

// A registration of the test child under a root folder of our own, and the service's
// control. The child's actions are given in TAVRIX_TEST_CHILD_ARGS, which it inherits.
class LinuxServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVRIX_SERVICE_ROOT", root_.path().c_str(), 1);
    ASSERT_TRUE(MakeDirs(Dir()));
    ASSERT_TRUE(Register(Child()));
    auto control = NewServiceControl({kName, "Test", "A test service"});
    ASSERT_TRUE(control) << control.error().text();
    control_ = std::move(*control);
  }
  void TearDown() override {
    (void)control_->Control("stop");
    ::unsetenv("TAVRIX_TEST_CHILD_ARGS");
    ::unsetenv("TAVRIX_SERVICE_ROOT");
  }
  std::filesystem::path Dir() const { return root_.path() / kName; }
  // The registration as install writes it (temporary paths need no JSON escapes).
  Status Register(const std::filesystem::path& exe) {
    return WriteFileAtomic(Dir() / "service.json",
                           R"({"name": "tavrix-test", "executable": ")" + exe.string() + "\"}\n");
  }
  int64_t Pid() const {
    auto text = ReadFile(Dir() / "pid");
    return text ? std::atoll(text->c_str()) : 0;
  }
  // The service's own process, which the supervisor (Pid) started.
  int64_t ChildPid() const {
    int64_t pid = 0;
    (void)Eventually([&] {
      auto text = ReadFile(Dir() / "child.pid");
      pid = text ? std::atoll(text->c_str()) : 0;
      return pid != 0;
    });
    return pid;
  }
  bool OutputHas(std::string_view text) const {
    return ReadFile(Dir() / "output.log").value_or("").find(text) != std::string::npos;
  }

  TempDir root_{"tavrix-svc"};
  std::unique_ptr<ServiceControl> control_;
};

TEST_F(LinuxServiceTest, StartRunsTheProgramWithTheMarkerAndStopEndsIt) {
  auto go = root_.path() / "go";
  ::setenv("TAVRIX_TEST_CHILD_ARGS", ("service cwd waitfile " + go.string()).c_str(), 1);
  ASSERT_TRUE(control_->Control("start"));
  EXPECT_EQ(*control_->QueryStatus(), ServiceStatus::kRunning);
  EXPECT_TRUE(ProcessExists(Pid()));
  EXPECT_THAT(control_->Control("start").error().text(), ::testing::HasSubstr("already running"));
  // The marker tells the program it runs as the service; it runs in "/" so it holds no
  // caller's folder busy.
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(Dir() / "output.log").value_or("") == "service\n/\n";
  })) << ReadFile(Dir() / "output.log").value_or("(no output)");
  const int64_t child = ChildPid();
  EXPECT_TRUE(ProcessExists(child));
  EXPECT_NE(child, Pid());

  ASSERT_TRUE(control_->Control("stop"));
  EXPECT_EQ(*control_->QueryStatus(), ServiceStatus::kStopped);
  EXPECT_FALSE(ProcessExists(child));
  EXPECT_FALSE(Exists(Dir() / "pid"));
  EXPECT_FALSE(Exists(Dir() / "child.pid"));
  EXPECT_FALSE(control_->Control("stop"));
}

// The service's process dies without a stop request (a crash, the out-of-memory killer): the
// supervisor starts it again after 5 s and says so in the output log; the service counts as
// running throughout, and stop ends both the new process and the supervisor.
TEST_F(LinuxServiceTest, AProcessKilledWithoutAStopRequestIsStartedAgainAfterFiveSeconds) {
  ::setenv("TAVRIX_TEST_CHILD_ARGS", "sleep 60000", 1);
  ASSERT_TRUE(control_->Control("start"));
  const int64_t first = ChildPid();
  ASSERT_TRUE(ProcessExists(first));
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return OutputHas("without a stop request"); }))
      << ReadFile(Dir() / "output.log").value_or("");
  EXPECT_EQ(*control_->QueryStatus(), ServiceStatus::kRunning);
  const std::string out = ReadFile(Dir() / "output.log").value_or("");
  EXPECT_THAT(out, HasSubstr(R"("delay":"5s")"));
  EXPECT_THAT(out, HasSubstr("killed by signal 9 (SIGKILL)"));

  ASSERT_TRUE(Eventually([&] {
    const int64_t now = ChildPid();
    return now != 0 && now != first && ProcessExists(now);
  })) << ReadFile(Dir() / "output.log").value_or("");
  EXPECT_TRUE(Eventually([&] { return OutputHas("service process restarted"); }));
  const int64_t second = ChildPid();
  ASSERT_TRUE(control_->Control("stop"));
  EXPECT_FALSE(ProcessExists(second));
  EXPECT_EQ(*control_->QueryStatus(), ServiceStatus::kStopped);
}

// A stop while a restart is pending ends the supervisor at once; nothing is started again.
TEST_F(LinuxServiceTest, StopWhileARestartIsPendingStartsNothing) {
  ::setenv("TAVRIX_TEST_CHILD_ARGS", "sleep 60000", 1);
  ASSERT_TRUE(control_->Control("start"));
  const int64_t supervisor = Pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(ChildPid()), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return OutputHas("without a stop request"); }))
      << ReadFile(Dir() / "output.log").value_or("");
  ASSERT_TRUE(control_->Control("stop"));
  EXPECT_FALSE(ProcessExists(supervisor));
  EXPECT_FALSE(Exists(Dir() / "child.pid"));
  EXPECT_FALSE(OutputHas("service process restarted"));
}

// Where the service's process is adopted by a parent that does not collect it at once (a
// container's init, a subreaper), it lingers as a zombie after it ended; stop must see it
// as ended rather than wait for its whole limit and fail.
TEST_F(LinuxServiceTest, StopTreatsAnUncollectedEndedProcessAsStopped) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ::setenv("TAVRIX_TEST_CHILD_ARGS", "sleep 60000", 1);
  ASSERT_TRUE(control_->Control("start"));
  const auto pid = static_cast<pid_t>(Pid());
  EXPECT_TRUE(control_->Control("stop"));
  EXPECT_EQ(*control_->QueryStatus(), ServiceStatus::kStopped);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A program that ends right after it started (a broken build) is a failed start, so the
// caller can act on it instead of taking the service for running.
TEST_F(LinuxServiceTest, StartOfAProgramThatEndsAtOnceFails) {
  ::setenv("TAVRIX_TEST_CHILD_ARGS", "sleep 50 exit 3", 1);
  auto start = control_->Control("start");
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error().text(), ::testing::HasSubstr("process exited at start"));
  EXPECT_EQ(*control_->QueryStatus(), ServiceStatus::kStopped);
}

TEST_F(LinuxServiceTest, StartOfAProgramThatCannotRunFails) {
  ASSERT_TRUE(Register(root_.path() / "missing"));
  auto start = control_->Control("start");
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error().text(), ::testing::HasSubstr("missing"));
  EXPECT_EQ(*control_->QueryStatus(), ServiceStatus::kStopped);
}

}  // namespace
}  // namespace tavrix::platform
