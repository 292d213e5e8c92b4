/*
 * Calls the PING and SEND_LOGS handlers directly, without a dispatcher, and checks outcome, error
 * text and payload. The SEND_LOGS cases write numbered lines through a real logging Setup in a
 * temporary directory, so the numbers that come back show where the tail was cut. A separate test
 * passes no Setup at all.
 */
#include "commands/builtin.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/temp_dir_testing.h"

namespace tavrix::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

wire::CommandResult Handle(const checkin::CommandHandler& handler, std::string payload) {
  // A default-constructed stop token has no stop state, so a stop is never requested. The PING
  // test comes through here under the SEND_LOGS type too; neither handler reads the type.
  return handler(std::stop_token(), wire::Command{"cmd-1", "SEND_LOGS", "", std::move(payload)});
}

// The "log" text of a SEND_LOGS result payload.
std::string LogText(const wire::CommandResult& r) {
  std::string log;
  Status read = json::ForEachMember(r.payload, [&](const std::string& key, std::string_view raw) {
    if (key == "log") return json::ReadString(key, raw, &log);
    return Ok();
  });
  // A non-fatal check, because gtest's ASSERT macros need a function that returns void. A payload
  // without "log" passes here and yields an empty text.
  EXPECT_TRUE(read) << r.payload;
  return log;
}

TEST(PingTest, AnswersOKWithNothingWhateverThePayload) {
  for (const char* payload : {"", R"({"tailLines":3})", "not json"}) {
    SCOPED_TRACE(payload);
    wire::CommandResult r = Handle(PingHandler(), payload);
    EXPECT_EQ(r.outcome, "OK");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.payload, "");
  }
}

class SendLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = logging::Setup::New(dir_.path() / "logs", false);
    // A fatal failure in SetUp keeps gtest from running the test body, which would dereference a
    // null setup_.
    ASSERT_TRUE(s) << s.error().text();
    setup_ = std::move(*s);
  }
  // Log records "line 0000" .. "line <n-1>", one per line of the file.
  void WriteLines(int n, size_t filler = 0) {
    const std::string pad(filler, 'x');
    for (int i = 0; i < n; ++i) setup_->Logger().Info(fmt::format("line {:04}", i), {{"pad", pad}});
  }

  // Declared before setup_ and so destroyed after it: the log setup goes away before its directory
  // does.
  TempDir dir_{"builtin-test"};
  std::unique_ptr<logging::Setup> setup_;
};

TEST_F(SendLogsTest, SendsTheAskedForTailOrTwoHundredLines) {
  WriteLines(300);
  struct Case {
    const char* Payload;
    int Lines;
  };
  const Case cases[] = {
      {R"({"tailLines":10})", 10},
      {R"({"note":"x","tailLines":3})", 3},
      {R"({"tailLines":-5})", 200},
      {R"({"tailLines":0})", 200},
      {"", 200},  // no payload at all
      {"null", 200},
      {"[5]", 200},                    // not an object
      {R"({"tailLines":"10"})", 200},  // does not decode
      {"{", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Payload);
    wire::CommandResult r = Handle(SendLogsHandler(setup_.get()), c.Payload);
    ASSERT_EQ(r.outcome, "OK") << r.error;
    EXPECT_EQ(r.error, "");
    const std::string log = LogText(r);
    const auto lines = std::count(log.begin(), log.end(), '\n');
    // The tail's last piece is the empty text after the file's final line feed.
    EXPECT_GE(lines, c.Lines - 1);
    EXPECT_LE(lines, c.Lines);
    EXPECT_THAT(log, HasSubstr("line 0299"));
    // For 10 lines the oldest one allowed is 0290, so 0289 must be missing; for the default of 200
    // the first missing one is 0099.
    EXPECT_THAT(log, ::testing::Not(HasSubstr(fmt::format("line {:04}", 299 - c.Lines))));
  }
}

TEST_F(SendLogsTest, ReadsAtMostHalfAMebibyte) {
  WriteLines(700, 1000);  // about 700 KiB
  // The count is far above the 700 lines written, so the byte limit makes the cut; the lower bound
  // below catches a tail much shorter than that limit.
  wire::CommandResult r = Handle(SendLogsHandler(setup_.get()), R"({"tailLines":100000})");
  ASSERT_EQ(r.outcome, "OK") << r.error;
  const std::string log = LogText(r);
  EXPECT_LE(log.size(), 524288u);
  EXPECT_GT(log.size(), 500000u);
  EXPECT_THAT(log, HasSubstr("line 0699"));
}

TEST_F(SendLogsTest, FailsWhenTheLogCannotBeRead) {
  setup_->Close();
  std::filesystem::remove(setup_->FilePath());
  wire::CommandResult r = Handle(SendLogsHandler(setup_.get()), R"({"tailLines":5})");
  EXPECT_EQ(r.outcome, "FAILED");
  EXPECT_THAT(r.error, StartsWith("read log: "));
  EXPECT_GT(r.error.size(), std::string("read log: ").size());
  EXPECT_EQ(r.payload, "");
}

TEST(SendLogsWithoutSetupTest, FailsWithoutALogFile) {
  wire::CommandResult r = Handle(SendLogsHandler(nullptr), R"({"tailLines":5})");
  EXPECT_EQ(r.outcome, "FAILED");
  EXPECT_EQ(r.error, "log file not configured");
  EXPECT_EQ(r.payload, "");
}

}  // namespace
}  // namespace tavrix::commands
