#include "logging/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log_testing.h"
#include "logging/test_util.h"
#include "platform/fs.h"
#include "platform/mode_testing.h"

namespace tavrix::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeReporter;
using testing::FakeSink;
using ::testing::HasSubstr;
using ::testing::Pair;

std::vector<json> ReadLines(const fs::path& p) {
  auto data = platform::ReadFile(p);
  EXPECT_TRUE(data.has_value());
  std::vector<json> out;
  if (!data) return out;
  size_t start = 0;
  while (start < data->size()) {
    size_t lf = data->find('\n', start);
    EXPECT_NE(lf, std::string::npos) << "unterminated line";
    if (lf == std::string::npos) break;
    out.push_back(json::parse(data->substr(start, lf - start)));
    start = lf + 1;
  }
  return out;
}

std::vector<std::string> Messages(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& j : ReadLines(p)) out.push_back(j["msg"]);
  return out;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestDir("setup") / "deep" / "logs";
    SetupOptions opts;
    opts.reporter = reporter_;
    auto s = logging::Setup::New(dir_, false, opts);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    setup_ = std::move(*s);
  }

  fs::path dir_;
  std::shared_ptr<FakeReporter> reporter_ = std::make_shared<FakeReporter>();
  std::unique_ptr<logging::Setup> setup_;
};

TEST_F(SetupTest, CreatesPrivateDirectoryAndFileAndWritesJsonLines) {
  EXPECT_EQ(setup_->FilePath(), dir_ / "tavrix.log");
  platform::testing::ExpectMode(dir_, 0700);
  platform::testing::ExpectMode(dir_.parent_path(), 0700);
  platform::testing::ExpectMode(setup_->FilePath(), 0600);
  EXPECT_EQ(setup_->LevelVar(), log::kInfo);

  setup_->Logger().Info("order opened", {{"key", "v1:o2"}, {"sum", 1250}});
  setup_->Logger().Debug("below the gate");
  setup_->LocalLogger().Warn("local", {{"n", 1}});
  auto lines = ReadLines(setup_->FilePath());
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : lines[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("time", "level", "msg", "key", "sum"));
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["sum"], 1250);
  EXPECT_EQ(lines[1]["msg"], "local");
  EXPECT_EQ(lines[1]["level"], "WARN");
}

TEST_F(SetupTest, NewFailsWhenTheDirectoryCannotBeMade) {
  fs::path blocker = testing::TestDir("setup_block");
  fs::create_directories(blocker);
  ASSERT_TRUE(platform::WriteFileAtomic(blocker / "file", "x").has_value());
  auto s =
      logging::Setup::New(blocker / "file" / "logs", false, SetupOptions{.reporter = reporter_});
  EXPECT_FALSE(s.has_value());
}

TEST(ParseLevelTest, Table) {
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"", log::kInfo},           {"  ", log::kInfo},         {"info", log::kInfo},
      {"INFO", log::kInfo},       {"warn", log::kWarn},       {"Warning", log::kWarn},
      {" Debug ", log::kDebug},   {"\tERROR\n", log::kError}, {"trace", log::kTrace},
      {"verbose", std::nullopt},  {"off", std::nullopt},      {"OFF", std::nullopt},
      {"warn ing", std::nullopt}, {"fatal", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseLevel(text), want) << '"' << text << '"';
}

TEST_F(SetupTest, GateIsTheLowerOfConfiguredAndShipLevels) {
  struct Step {
    bool ship;  // SetShipLevel instead of SetLevel
    std::string text;
    int want_gate;
  };
  const Step steps[] = {
      {false, "warn", log::kInfo},     // ship level INFO keeps INFO records flowing
      {false, "verbose", log::kInfo},  // ignored
      {true, "verbose", log::kWarn},   // ship OFF: back to the configured level
      {true, "OFF", log::kWarn},       {true, "trace", log::kTrace},
      {false, "error", log::kTrace},   {true, "error", log::kError},
      {false, " Debug ", log::kDebug}, {false, "nonsense", log::kDebug},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE((s.ship ? "SetShipLevel " : "SetLevel ") + s.text);
    if (s.ship) {
      setup_->SetShipLevel(s.text);
    } else {
      setup_->SetLevel(s.text);
    }
    EXPECT_EQ(setup_->LevelVar(), s.want_gate);
  }
}

TEST_F(SetupTest, ConfiguredWarnWithShippingAtInfoStillWritesInfo) {
  setup_->SetLevel("warn");
  setup_->Logger().Info("kept");
  setup_->SetShipLevel("OFF");
  setup_->Logger().Info("dropped");
  setup_->Logger().Warn("warned");
  EXPECT_THAT(Messages(setup_->FilePath()), ElementsAre("kept", "warned"));
}

TEST_F(SetupTest, TraceWantedByTheSinkIsShippedAndWrittenAsTrace) {
  setup_->SetLevel("debug");
  setup_->SetShipLevel("debug");
  ASSERT_EQ(setup_->LevelVar(), log::kDebug);
  auto sink = std::make_shared<FakeSink>(log::kTrace);
  setup_->SetSink(sink);

  setup_->Logger().Trace("fine detail", {{"n", 1}});
  setup_->LocalLogger().Trace("local detail");

  auto shipped = sink->Records();
  ASSERT_EQ(shipped.size(), 1u);
  EXPECT_EQ(shipped[0].level, log::kTrace);
  EXPECT_EQ(shipped[0].message, "fine detail");
  auto lines = ReadLines(setup_->FilePath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "fine detail");
  EXPECT_EQ(lines[0]["level"], "TRACE");
}

TEST_F(SetupTest, SinkOnlySeesLevelsItAcceptsAndNeverLocalRecords) {
  auto sink = std::make_shared<FakeSink>(log::kWarn);
  setup_->SetSink(sink);
  setup_->Logger().Info("info");
  setup_->Logger().Warn("warn");
  setup_->LocalLogger().Error("local error");
  setup_->Logger().Log(log::kOff, "off");
  auto shipped = sink->Records();
  ASSERT_EQ(shipped.size(), 1u);
  EXPECT_EQ(shipped[0].message, "warn");
  EXPECT_THAT(Messages(setup_->FilePath()), ElementsAre("info", "warn", "local error"));

  setup_->SetSink(nullptr);
  setup_->Logger().Warn("after removal");
  EXPECT_EQ(sink->Records().size(), 1u);
}

void EmitFromNamedFunction(const log::Logger& l) {
  l.Info("named", {{"dup", "record"}, {"g", log::Group{{"x", 1}}}});
}

TEST_F(SetupTest, ShippedRecordCarriesDerivedAttrsLoggerNameAndTime) {
  // Loggers are derived at construction, long before the shipper exists.
  auto derived = setup_->Logger().With({{"component", "poller"}, {"dup", "handler"}});
  auto sink = std::make_shared<FakeSink>(log::kInfo);
  setup_->SetSink(sink);

  auto before = std::chrono::system_clock::now();
  EmitFromNamedFunction(derived);
  auto shipped = sink->Records();
  ASSERT_EQ(shipped.size(), 1u);
  EXPECT_GE(shipped[0].time, before);
  EXPECT_THAT(shipped[0].logger, ::testing::StartsWith("logging."));
  EXPECT_THAT(shipped[0].logger, ::testing::EndsWith(".EmitFromNamedFunction"));
  EXPECT_THAT(shipped[0].fields,
              ElementsAre(Pair("component", "poller"), Pair("dup", "record"), Pair("g.x", "1")));
  // The file line keeps every attribute in order.
  auto data = platform::ReadFile(setup_->FilePath());
  ASSERT_TRUE(data.has_value());
  EXPECT_THAT(*data, HasSubstr("\"msg\":\"named\",\"component\":\"poller\",\"dup\":\"handler\","
                               "\"dup\":\"record\",\"g\":{\"x\":1}}\n"));
}

TEST_F(SetupTest, ErrorsAreNotReportedWhileReportingIsOff) {
  auto sink = std::make_shared<FakeSink>(log::kInfo);
  setup_->SetSink(sink);
  setup_->InitSentry("", "1.2.3", "production", "venue-1", setup_->Logger());
  EXPECT_FALSE(setup_->ReportingOn());
  setup_->Logger().Error("failed", {{"error", Error("boom")}});
  EXPECT_TRUE(reporter_->inits.empty());
  EXPECT_TRUE(reporter_->events.empty());
  EXPECT_EQ(sink->Records().size(), 1u);
  EXPECT_THAT(Messages(setup_->FilePath()), ElementsAre("failed"));
  setup_->Close();
  EXPECT_TRUE(reporter_->flushes.empty());
}

TEST_F(SetupTest, ReportsErrorsWithTheRecordsOwnAttributesOnly) {
  setup_->InitSentry("https://key@sentry.example/42", "1.2.3", "dev", "venue-7", setup_->Logger());
  ASSERT_TRUE(setup_->ReportingOn());
  ASSERT_EQ(reporter_->inits.size(), 1u);
  EXPECT_EQ(reporter_->inits[0].release, "rkeeper-tavrix@1.2.3");
  EXPECT_EQ(reporter_->inits[0].environment, "dev");
  EXPECT_THAT(reporter_->tags, ElementsAre(Pair("venue", "venue-7")));

  auto derived = setup_->Logger().With({{"component", "agent"}});
  derived.Warn("only a warning");
  derived.Error("command failed",
                {{"commandId", "c-1"}, {"wait", 5s}, {"g", log::Group{{"a", 1}, {"b", "x"}}}});
  setup_->LocalLogger().With({{"component", "shipper"}}).Error("ship failed", {{"n", 3}});

  ASSERT_EQ(reporter_->events.size(), 2u);
  const auto& e = reporter_->events[0];
  EXPECT_EQ(e.level, log::kError);
  EXPECT_EQ(e.message, "command failed");
  EXPECT_EQ(e.context_name, kReportContext);
  EXPECT_THAT(e.context,
              ElementsAre(Pair("commandId", "c-1"), Pair("g", "[a=1 b=x]"), Pair("wait", "5s")));
  EXPECT_EQ(reporter_->events[1].message, "ship failed");
  EXPECT_THAT(reporter_->events[1].context, ElementsAre(Pair("n", "3")));
  // The file still gets the derived attributes.
  auto lines = ReadLines(setup_->FilePath());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["component"], "agent");

  setup_->Close();
  EXPECT_THAT(reporter_->flushes, ElementsAre(Duration(3s)));
}

TEST_F(SetupTest, FailedSentryInitWarnsAndLeavesReportingAsItWas) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::Logger warn_to(capture);

  setup_->InitSentry("bad-dsn", "1.2.3", "production", "venue-1", warn_to);
  EXPECT_FALSE(setup_->ReportingOn());
  EXPECT_TRUE(reporter_->tags.empty());
  auto warns = capture->WithMessage("sentry init failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::kWarn);
  const log::Value* err = log::FindAttr(warns[0], "error");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "sentry: invalid DSN: no scheme");

  // On once, a later failure or an empty DSN does not turn it off.
  setup_->InitSentry("https://key@sentry.example/42", "1.2.3", "production", "", warn_to);
  EXPECT_TRUE(reporter_->tags.empty());
  setup_->InitSentry("bad-again", "1.2.3", "production", "", warn_to);
  setup_->InitSentry("", "1.2.3", "production", "", warn_to);
  EXPECT_TRUE(setup_->ReportingOn());
  EXPECT_EQ(reporter_->inits.size(), 3u);
}

TEST_F(SetupTest, RecordsAfterCloseAreDropped) {
  setup_->Logger().Info("before");
  setup_->Close();
  setup_->Logger().Info("after");
  setup_->Close();
  EXPECT_THAT(Messages(setup_->FilePath()), ElementsAre("before"));
}

TEST(SetupConsoleTest, InteractiveRunCopiesEveryLineToTheConsole) {
  for (bool interactive : {true, false}) {
    SCOPED_TRACE(interactive);
    fs::path dir = testing::TestDir(interactive ? "tty" : "service");
    std::FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    SetupOptions opts;
    opts.reporter = std::make_shared<FakeReporter>();
    opts.console = console;
    auto s = Setup::New(dir, interactive, opts);
    ASSERT_TRUE(s.has_value());
    (*s)->Logger().Info("one");
    (*s)->Logger().Warn("two");
    (*s)->Close();
    auto file = platform::ReadFile((*s)->FilePath());
    ASSERT_TRUE(file.has_value());
    std::rewind(console);
    std::string copied;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, console)) > 0) copied.append(buf, n);
    std::fclose(console);
    EXPECT_EQ(copied, interactive ? *file : "");
  }
}

TEST_F(SetupTest, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::string payload(500, 'p');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto l = setup_->Logger().With({{"thread", t}});
        for (int i = 0; i < kPerThread; ++i) l.Info("line", {{"i", i}, {"payload", payload}});
      });
    }
  }
  auto lines = ReadLines(setup_->FilePath());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& j : lines) {
    int t = j["thread"];
    EXPECT_EQ(j["i"], next[t]++);
    EXPECT_EQ(j["payload"], payload);
  }
}

}  // namespace
}  // namespace tavrix::logging
