#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_testing.h"
#include "platform/sysinfo.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;

using testing::Child;
using testing::Eventually;

TEST(ProcessLinuxTest, DetachedProgramRunsInAnotherSessionAndIsNotOurChild) {
  TempDir dir("tavrix-proc");
  auto go = dir.path() / "go";
  auto pid = StartDetached(Child(), {"waitfile", go.string()});
  ASSERT_TRUE(pid) << pid.error().text();
  // A terminal hang-up or Ctrl+C of our session does not reach it.
  pid_t session = ::getsid(static_cast<pid_t>(*pid));
  EXPECT_GT(session, 0);
  EXPECT_NE(session, ::getsid(0));
  EXPECT_NE(::getpgid(static_cast<pid_t>(*pid)), ::getpgid(0));
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ASSERT_TRUE(WriteFileAtomic(go, ""));
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(*pid); }));
}

// A caller that blocks or ignores SIGTERM (as a thread turning signals into stop requests
// does) must not pass that on: the new program would never end on SIGTERM.
TEST(ProcessLinuxTest, ProgramsDoNotInheritBlockedOrIgnoredSignals) {
  TempDir dir("tavrix-proc");
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  auto old_action = ::signal(SIGPIPE, SIG_IGN);
  auto old_term = ::signal(SIGTERM, SIG_IGN);

  auto detached = StartDetached(Child(), {"waitfile", (dir.path() / "never").string()});
  ASSERT_TRUE(detached) << detached.error().text();
  ::kill(static_cast<pid_t>(*detached), SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(*detached); }));

  auto pidfile = dir.path() / "pid";
  std::thread terminator([&] {
    Eventually([&] {
      std::error_code ec;
      auto size = fs::file_size(pidfile, ec);
      return !ec && size > 0;
    });
    auto text = ReadFile(pidfile);
    if (text) ::kill(static_cast<pid_t>(std::stoll(*text)), SIGTERM);
  });
  auto run = RunAndWait({}, Child(), {"pidfile", pidfile.string(), "sleep", "30000"});
  terminator.join();
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().text(), ::testing::HasSubstr("signal 15 SIGTERM"));

  ::signal(SIGTERM, old_term);
  ::signal(SIGPIPE, old_action);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(ProcessLinuxTest, ZombieDoesNotCountAsRunning) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  // Not collected yet, so still visible to kill(pid, 0).
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(pid); }));
  EXPECT_EQ(::kill(pid, 0), 0);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(ProcessExists(pid));
}

}  // namespace
}  // namespace tavrix::platform
