/*
 * Checks the log printer at two levels: single lines go straight through FormatLogRecord, and
 * whole runs go through logs() over a temporary installation folder filled with hand-made log
 * files. The fixture sends output to a real file, since logs() takes a FILE*, and reads it back as
 * text. That file also lets the follow test watch the output from outside while the verb is still
 * running on another thread. The clock is fixed and passed in, so the filters by age give the same
 * result whenever the tests run.
 */
#include "ops/logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/temp_dir_testing.h"
#include "base/time.h"
#include "platform/fs.h"

namespace tavrix::ops {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The level is padded to five columns, so INFO is followed by two spaces and ERROR by one. A
// nested object keeps its JSON text without outer quotes, and an empty string is shown as "" so
// that its key is not left bare.
TEST(FormatLogRecord, TimeLevelMessageThenEveryAttribute) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"time":"2027-01-02T09:14:22.123+03:00","level":"WARN","msg":"rk7 poll failed",)"
       R"("error":"rk7 UNREACHABLE: connect \"x\"","attempt":3,"ok":false,"key":"v1:o2"})",
       R"(2027-01-02T09:14:22.123+03:00 WARN  rk7 poll failed error="rk7 UNREACHABLE: connect \"x\"" attempt=3 ok=false key=v1:o2)"},
      {R"({"time":"t","level":"INFO","msg":"started","dir":"C:\\Program Files\\Tavrix"})",
       R"(t INFO  started dir="C:\\Program Files\\Tavrix")"},
      {R"({"time":"t","level":"ERROR","msg":"m","group":{"a":1},"empty":""})",
       R"(t ERROR m group={"a":1} empty="")"},
      // Not records: printed as they are.
      {"plain text from a crash", "plain text from a crash"},
      {R"({"time":"t","level":"INF)", R"({"time":"t","level":"INF)"},
      {R"({"msg":"no level"})", R"({"msg":"no level"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FormatLogRecord(c.line), c.want);
  }
}

// The trailing newline is what makes the record complete. The message goes in unescaped, so it
// must hold no quotes or backslashes.
std::string Record(SysTime t, std::string_view level, std::string_view msg) {
  return "{\"time\":\"" + FormatRFC3339LocalMillis(t) + "\",\"level\":\"" + std::string(level) +
         "\",\"msg\":\"" + std::string(msg) + "\"}\n";
}

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "logs"); }
  void Append(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // Append returns and a running follower can pick it up.
    std::ofstream(dir_ / "logs" / name, std::ios::app) << text;
  }
  // The verb's output, written to a file of its own.
  std::string Run(const LogsFlags& f, std::stop_token st = {}) {
    // Mode "wb" empties the file, so a test can call Run several times and see just the latest
    // output.
    std::FILE* out = std::fopen(out_path_.string().c_str(), "wb");
    Status s = logs(f, dir_, out, st, now_, std::chrono::milliseconds(5));
    std::fclose(out);
    EXPECT_TRUE(s) << s.error().text();
    return *platform::ReadFile(out_path_);
  }
  // Keeps the last word of each line, so messages under test are single words without attributes.
  // "not a record" comes back as "record".
  static std::vector<std::string> Messages(const std::string& out) {
    std::vector<std::string> msgs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      msgs.push_back(line.substr(line.rfind(' ') + 1));
    return msgs;
  }

  // Declared before dir_ and out_path_, which are built from its path.
  TempDir tmp_{"tavrix-logs"};
  fs::path dir_ = tmp_.path() / "install";
  fs::path out_path_ = tmp_.path() / "out.txt";
  SysTime now_ = std::chrono::sys_days{std::chrono::year(2027) / 1 / 2} + std::chrono::hours(12);
};

// Rotated files are read in the order of their names, then tavrix.log. With noon as now, "2h" cuts
// at 10:00: e1, 90 minutes old, stays and w1, 170 minutes old, goes. The line that is not a record
// has neither time nor level and passes both filters.
TEST_F(LogsTest, RotatedFilesComeFirstAndTheFlagsFilter) {
  using std::chrono::minutes;
  Append("tavrix-2027-01-02T09-00-00.000.log",
         Record(now_ - minutes(180), "INFO", "oldest") + Record(now_ - minutes(170), "WARN", "w1"));
  Append("tavrix-2027-01-02T10-00-00.000.log", Record(now_ - minutes(90), "ERROR", "e1"));
  Append("tavrix.log", Record(now_ - minutes(30), "DEBUG", "d1") + "not a record\n" +
                           Record(now_ - minutes(5), "WARN", "w2") +
                           R"({"time":"partial)");  // a line being written: not shown yet
  Append("other.log", Record(now_, "ERROR", "not the agent's"));

  struct Case {
    LogsFlags flags;
    std::vector<std::string> msgs;
  } cases[] = {
      {{}, {"oldest", "w1", "e1", "d1", "record", "w2"}},
      {{.level = "warn"}, {"w1", "e1", "record", "w2"}},
      {{.since = "2h"}, {"e1", "d1", "record", "w2"}},
      {{.level = "ERROR", .since = FormatRFC3339(now_ - minutes(100))}, {"e1", "record"}},
      {{.lines = 2}, {"record", "w2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.msgs));
    EXPECT_EQ(Messages(Run(c.flags)), c.msgs);
  }
}

TEST_F(LogsTest, NoLogFolderPrintsNothing) {
  fs::remove_all(dir_ / "logs");
  EXPECT_EQ(Run({}), "");
}

TEST_F(LogsTest, FollowPrintsNewRecordsAcrossARotationUntilStopped) {
  Append("tavrix.log", Record(now_, "INFO", "before"));
  std::stop_source stop;
  std::string out;
  std::jthread follower([&] { out = Run({.follow = true}, stop.get_token()); });
  // Waits about five seconds at most, 500 tries 10 ms apart. Finding the text while the verb still
  // runs shows that it was flushed, not held in the stream's buffer.
  auto printed = [&](const std::string& what) {
    for (int i = 0; i < 500; ++i) {
      auto text = platform::ReadFile(out_path_);
      if (text && text->find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(printed("before"));
  Append("tavrix.log", Record(now_, "INFO", "appended"));
  ASSERT_TRUE(printed("appended"));
  // The writer moves the file aside and starts a new, shorter one.
  fs::rename(dir_ / "logs" / "tavrix.log", dir_ / "logs" / "tavrix-2027-01-02T12-00-00.000.log");
  Append("tavrix.log", Record(now_, "INFO", "new"));
  ASSERT_TRUE(printed("new"));
  stop.request_stop();
  // The follower thread writes `out`, so it must have ended before the comparison reads it.
  follower.join();
  // The exact list also shows that the renamed file's records are not printed a second time.
  EXPECT_EQ(Messages(out), (std::vector<std::string>{"before", "appended", "new"}));
}

}  // namespace
}  // namespace tavrix::ops
