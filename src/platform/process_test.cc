#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/process_testing.h"
#include "platform/sysinfo.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Eventually;
using ::testing::HasSubstr;

// In C++20 u8string() gives char8_t text, which does not convert to std::string, so the bytes are
// copied over.
std::string Utf8(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// Gives -1 while the file cannot be read or is still empty, so a poll for a value above 0 also
// covers a file created but not yet written.
int64_t ReadPid(const fs::path& file) {
  auto text = ReadFile(file);
  return text && !text->empty() ? std::stoll(*text) : -1;
}

TEST(RunAndWaitTest, ArgumentsArriveExactly) {
  // On Windows the arguments travel as one command line, so quotes and backslashes are the hard
  // cases: two backslashes before a quote must be sent as five and the quote. The entries with %,
  // $, * and ; would change if a shell came in between.
  const std::vector<std::string> cases = {
      "plain",
      "with space",
      "",
      "two  spaces",
      "quote\"inside",
      "\"",
      "\\",
      "back\\slash",
      "trailing\\",
      "space then\\",
      "\\\"",
      "a\\\\\"b c",
      "tab\there",
      "кассир пароль ✓",
      R"({"k": ["v", 1]})",
      "%PATH%",
      "$HOME",
      "*",
      "; & | < > ^",
      "-flag=value",
      "\"\"",
  };
  // The child prints one line per argument, so a lost empty argument shows up as a missing blank
  // line.
  std::vector<std::string> args = {"args"};
  std::string expected;
  for (const auto& c : cases) {
    args.push_back(c);
    expected += c + "\n";
  }
  auto r = RunAndWait({}, Child(), args);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output, expected);
}

TEST(RunAndWaitTest, MergesOutputAndGivesExitCode) {
  // The words alternate between the two output streams; their order is kept because both lead into
  // the same pipe. A non-zero exit code is a result, not an error.
  auto r = RunAndWait({}, Child(), {"out", "one", "err", "two", "out", "three", "exit", "7"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_EQ(r->output, "one\ntwo\nthree\n");
  EXPECT_FALSE(r->output_truncated);
}

TEST(RunAndWaitTest, OutputBeyondTheLimitIsDroppedWithoutBlockingTheProgram) {
  struct Case {
    size_t written, limit;
  };
  // A megabyte is far more than a pipe holds: the program only ends if we keep reading.
  for (auto c : {Case{1000, 1000}, Case{1001, 1000}, Case{1 << 20, 10}, Case{5, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.written << " bytes, limit " << c.limit);
    RunOptions options;
    options.output_limit = c.limit;
    auto r = RunAndWait({}, Child(), {"fill", std::to_string(c.written), "exit", "3"}, options);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->output, std::string(std::min(c.written, c.limit), 'x'));
    // Exactly reaching the limit is not truncation: 1000 bytes at limit 1000 are kept whole, 1001
    // lose one and set the flag, and 5 at limit 0 give empty output with the flag set.
    EXPECT_EQ(r->output_truncated, c.written > c.limit);
  }
}

TEST(RunAndWaitTest, TimeLimitKillsTheProgram) {
  TempDir dir("tavrix-proc");
  auto pidfile = dir.path() / "pid";
  RunOptions options;
  options.time_limit = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunAndWait({}, Child(), {"pidfile", Utf8(pidfile), "sleep", "30000"}, options);
  ASSERT_FALSE(r);
  // Far above the 200ms limit to allow for slow machines, yet well below the child's 30 second
  // sleep, so it shows that the sleep was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(r.error().text(), HasSubstr(Utf8(Child())));
  EXPECT_THAT(r.error().text(), HasSubstr("200ms"));
  EXPECT_THAT(r.error().text(), HasSubstr("killed"));
  // A slow system (wine) may not have got the program as far as writing its id.
  if (int64_t pid = ReadPid(pidfile); pid > 0) {
    EXPECT_TRUE(Eventually([&] { return !ProcessExists(pid); }));
  }
}

TEST(RunAndWaitTest, StopRequestKillsTheProgram) {
  TempDir dir("tavrix-proc");
  auto pidfile = dir.path() / "pid";
  std::stop_source stop;
  std::thread stopper([&] {
    // Waiting for the id makes the stop hit a running child. If no id appears, Eventually gives up
    // after ten seconds and the stop is still requested.
    Eventually([&] { return ReadPid(pidfile) > 0; });
    stop.request_stop();
  });
  auto r = RunAndWait(stop.get_token(), Child(), {"pidfile", Utf8(pidfile), "sleep", "30000"});
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread terminates the program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("cancelled"));
  int64_t pid = ReadPid(pidfile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(pid); }));

  // Already stopped: nothing is left running either.
  auto again = RunAndWait(stop.get_token(), Child(), {"sleep", "30000"});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), HasSubstr("cancelled"));
}

TEST(ProcessTest, ProgramsThatCannotStartAreErrorsNamingThem) {
  TempDir dir("tavrix-proc");
  auto not_a_program = dir.path() / "not-a-program.exe";
  ASSERT_TRUE(WriteFileAtomic(not_a_program, "just text\n"));
  // A missing file, a file that is no program, and a directory. StartDetached must also report
  // these to its caller instead of handing back an id.
  for (const auto& exe : {dir.path() / "missing.exe", not_a_program, dir.path()}) {
    SCOPED_TRACE(Utf8(exe));
    auto run = RunAndWait({}, exe, {"version"});
    ASSERT_FALSE(run);
    EXPECT_THAT(run.error().text(), HasSubstr(Utf8(exe)));
    auto started = StartDetached(exe, {"version"}, dir.path() / "out.log");
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().text(), HasSubstr(Utf8(exe)));
  }
}

TEST(ProcessTest, DetachedProgramAppendsItsOutputToTheFileAndEnds) {
  TempDir dir("tavrix-proc");
  auto log = dir.path() / "apply.log";
  auto first = StartDetached(Child(), {"out", "first"}, log);
  ASSERT_TRUE(first) << first.error().text();
  // The first program must be done before the second starts, or the order of lines in the log
  // would not be fixed.
  ASSERT_TRUE(Eventually([&] { return !ProcessExists(*first); }));
  if (HasPermissionBits()) {
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  auto pidfile = dir.path() / "pid";
  auto go = dir.path() / "go";
  // "waitfile" keeps the program alive until `go` is written, so its id can be compared and looked
  // up while it surely runs.
  auto second = StartDetached(
      Child(), {"pidfile", Utf8(pidfile), "waitfile", Utf8(go), "out", "second", "err", "third"},
      log);
  ASSERT_TRUE(second) << second.error().text();
  // The id given back is the program's own, not that of some helper in between.
  ASSERT_TRUE(Eventually([&] { return ReadPid(pidfile) > 0; }));
  EXPECT_EQ(ReadPid(pidfile), *second);
  EXPECT_TRUE(ProcessExists(*second));
  ASSERT_TRUE(WriteFileAtomic(go, ""));
  ASSERT_TRUE(Eventually([&] { return !ProcessExists(*second); }));
  EXPECT_EQ(*ReadFile(log), "first\nsecond\nthird\n");
}

// `status` believes a status file only while the process that wrote it runs: a process of
// another program, a reused id and an ended process are all told apart.
TEST(ProcessTest, CheckProcessKnowsThisProgramFromOthersAndFromTheGone) {
  const int64_t self = CurrentProcessId();
  const int64_t started = ProcessStartTime(self);
  EXPECT_NE(started, 0);
  EXPECT_EQ(ProcessStartTime(self), started) << "stable for one process";
  EXPECT_EQ(CheckProcess(self, started, ExecutablePath()), ProcessIdentity::kSame);
  EXPECT_EQ(CheckProcess(self, 0, ExecutablePath()), ProcessIdentity::kSame);
  EXPECT_EQ(CheckProcess(self, started + 1, ExecutablePath()), ProcessIdentity::kOther);
  EXPECT_EQ(CheckProcess(self, started, Child()), ProcessIdentity::kOther);

  TempDir dir("tavrix-proc");
  auto pidfile = dir.path() / "pid";
  auto go = dir.path() / "go";
  auto child = StartDetached(Child(), {"pidfile", Utf8(pidfile), "waitfile", Utf8(go)});
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(Eventually([&] { return ReadPid(pidfile) > 0; }));
  const int64_t child_started = ProcessStartTime(*child);
  EXPECT_EQ(CheckProcess(*child, child_started, Child()), ProcessIdentity::kSame);
  EXPECT_EQ(CheckProcess(*child, child_started, ExecutablePath()), ProcessIdentity::kOther);
  ASSERT_TRUE(WriteFileAtomic(go, ""));
  ASSERT_TRUE(Eventually([&] { return !ProcessExists(*child); }));
  EXPECT_EQ(CheckProcess(*child, child_started, Child()), ProcessIdentity::kGone);
  EXPECT_EQ(CheckProcess(0, 0, ExecutablePath()), ProcessIdentity::kGone);
}

TEST(ProcessTest, ProcessExists) {
  EXPECT_TRUE(ProcessExists(CurrentProcessId()));
  // Neither names a single process. POSIX kill takes 0 and -1 as groups of processes, so a bare
  // probe with them could succeed.
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-1));
}

}  // namespace
}  // namespace tavrix::platform
