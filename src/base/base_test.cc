#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/log_testing.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"
#include "base/time.h"
#include "base/wait_testing.h"
#include "platform/env_testing.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

struct KindDetail : ErrorDetail {
  explicit KindDetail(int k) : kind(k) {}
  int kind;
};

Result<int> Half(int x) {
  if (x % 2 != 0) return Failf("odd number {}", x);
  return x / 2;
}

Result<int> Quarter(int x) {
  TAVRIX_ASSIGN_OR_RETURN(int h, Half(x));
  TAVRIX_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ErrorTest, ChainKeepsCauseAndFindsDetailAtAnyDepth) {
  Error root = Error("connection refused").WithDetail(KindDetail(3));
  Error mid = Wrapf(root, "rk7: {}", root.text());
  Error top = Wrapf(mid, "probe failed: {}", mid.text());
  EXPECT_EQ(top.text(), "probe failed: rk7: connection refused");
  ASSERT_NE(top.As<KindDetail>(), nullptr);
  EXPECT_EQ(top.As<KindDetail>()->kind, 3);
  EXPECT_EQ(top.Root().text(), "connection refused");
  EXPECT_EQ(Error("plain").As<KindDetail>(), nullptr);
}

TEST(ErrorTest, AssignOrReturnPropagatesTheFirstFailure) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().text(), "odd number 3");
  EXPECT_EQ(Quarter(5).error().text(), "odd number 5");
}

TEST(TextTest, TrimSpaceHandlesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  abc \t\n", "abc"},
      {"\u00a0{GUID}\u00a0", "{GUID}"},
      {"\u2003x\u3000", "x"},
      {"", ""},
      {" \u00a0 ", ""},
      {"a b", "a b"},
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes are not white space
      {"Привет ", "Привет"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::TrimSpace(c.in), c.want);
  }
}

TEST(TextTest, LowerCasing) {
  EXPECT_EQ(text::AsciiLower("VisitID Ä"), "visitid Ä");
  EXPECT_EQ(text::UnicodeLower("ЗАКАЗ Ёлка ÄÖ Stol"), "заказ ёлка äö stol");
  EXPECT_TRUE(text::EqualFoldAscii("GUID", "guid"));
  EXPECT_FALSE(text::EqualFoldAscii("GUID", "guids"));
}

TEST(TextTest, TruncateUtf8NeverSplitsASequence) {
  EXPECT_EQ(text::TruncateUtf8("абв", 3), "а");
  EXPECT_EQ(text::TruncateUtf8("абв", 4), "аб");
  EXPECT_EQ(text::TruncateUtf8("abc", 10), "abc");
}

TEST(TextTest, Fnv1aKnownValues) {
  EXPECT_EQ(text::Fnv1a64(""), 14695981039346656037ULL);
  EXPECT_EQ(text::Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(TimeTest, FormatsUtcForms) {
  SysTime t = SysTime(std::chrono::seconds(1136214245));  // 2006-01-02T15:04:05Z
  EXPECT_EQ(FormatRFC3339(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 500ms), "2006-01-02T15:04:05.5Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 123456789ns), "2006-01-02T15:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339(t + 999ms), "2006-01-02T15:04:05Z");
}

TEST(TimeTest, ParseRoundTripsAndAppliesOffsets) {
  SysTime t = SysTime(std::chrono::seconds(1136214245)) + 1500us;
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(t)), t);
  EXPECT_EQ(*ParseRFC3339("2006-01-02T18:04:05+03:00"), SysTime(std::chrono::seconds(1136214245)));
  EXPECT_EQ(*ParseRFC3339("2006-01-02T15:04:05.000Z"), SysTime(std::chrono::seconds(1136214245)));
  for (const char* bad :
       {"", "2006-01-02", "2006-01-02T15:04:05", "2006-13-02T15:04:05Z", "2006-01-02T15:04:05Zjunk",
        "2006-01-02T15:04:05.Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).has_value());
  }
}

TEST(TimeTest, LocalFormHasMillisAndOffset) {
  std::string s = FormatRFC3339LocalMillis(SysTime(std::chrono::seconds(1136214245)) + 7ms);
  // std::regex: gtest's own matcher knows only simple patterns on some platforms.
  EXPECT_TRUE(
      std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.007(Z|[+-]\d\d:\d\d))")))
      << s;
}

// putenv keeps the pointer, so the text must outlive the setting.
void SetTimeZone(const std::string& tz) {
  static std::string setting;
  static std::string previous;
  previous.swap(setting);
  setting = "TZ=" + tz;
  ::putenv(setting.data());
  ::tzset();
}

TEST(TimeTest, LocalFormCarriesTheZoneOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {{"XST-5:30", "2006-01-02T20:34:05.000+05:30"},
               {"XST+3:30", "2006-01-02T11:34:05.000-03:30"},
               {"UTC0", "2006-01-02T15:04:05.000Z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    SetTimeZone(c.tz);
    EXPECT_EQ(FormatRFC3339LocalMillis(SysTime(std::chrono::seconds(1136214245))), c.want);
  }
  SetTimeZone(saved);
}

TEST(TimeTest, DurationText) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {{0s, "0s"},       {5s, "5s"},       {90s, "1m30s"}, {2h, "2h0m0s"},
               {1500ms, "1.5s"}, {250ms, "250ms"}, {-5s, "-5s"},   {300s, "5m0s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(ManualClockTest, WaitEndsWhenTimeReachesDeadline) {
  ManualClock clock;
  std::stop_source stop;
  WaitResult result{};
  std::jthread t([&] { result = clock.Wait(stop.get_token(), 5s); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(4s);
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(result, WaitResult::kElapsed);
}

TEST(ManualClockTest, CancelAndWakeEndTheWait) {
  ManualClock clock;
  std::stop_source stop;
  WakeSignal wake;
  WaitResult r1{}, r2{};
  std::jthread t([&] { r1 = clock.Wait(stop.get_token(), 1h, &wake); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  wake.Notify();
  t.join();
  EXPECT_EQ(r1, WaitResult::kWoken);
  EXPECT_FALSE(wake.TryConsume());  // consumed by the wait

  std::jthread t2([&] { r2 = clock.Wait(stop.get_token(), 1h, &wake); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  stop.request_stop();
  t2.join();
  EXPECT_EQ(r2, WaitResult::kCancelled);
}

TEST(DeadlineTest, FiresWhenTimeIsUpOrTheParentFires) {
  {
    ManualClock clock;
    Deadline deadline(clock, 45s);
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(44s);
    EXPECT_FALSE(deadline.token().stop_requested());
    clock.Advance(1s);
    EXPECT_TRUE(WaitUntil([&] { return deadline.token().stop_requested(); }));
  }
  {
    ManualClock clock;
    std::stop_source parent;
    Deadline deadline(clock, 45s, parent.get_token());
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_FALSE(deadline.token().stop_requested());
    parent.request_stop();
    EXPECT_TRUE(deadline.token().stop_requested());
  }
  {
    ManualClock clock;
    std::stop_source parent;
    parent.request_stop();
    Deadline deadline(clock, 45s, parent.get_token());
    EXPECT_TRUE(deadline.token().stop_requested());
  }
}

TEST(DeadlineTest, DestroyedBeforeTimeIsUpLeavesNoWaiter) {
  ManualClock clock;
  std::stop_token token;
  {
    Deadline deadline(clock, 1h);
    token = deadline.token();
    ASSERT_TRUE(clock.AwaitWaiters(1));
  }
  EXPECT_EQ(clock.Waiters(), 0);
  clock.Advance(2h);
  EXPECT_FALSE(token.stop_requested());
}

TEST(WakeSignalTest, HoldsOnePendingWakeUp) {
  WakeSignal wake;
  wake.Notify();
  wake.Notify();
  ManualClock clock;
  std::stop_source stop;
  EXPECT_EQ(clock.Wait(stop.get_token(), 1h, &wake), WaitResult::kWoken);
  EXPECT_EQ(clock.Wait(stop.get_token(), 0s, &wake), WaitResult::kElapsed);
}

TEST(SystemClockTest, RealWaitIsCancellableAndWakeable) {
  std::stop_source stop;
  WakeSignal wake;
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    wake.Notify();
  });
  EXPECT_EQ(SystemClock().Wait(stop.get_token(), 30s, &wake), WaitResult::kWoken);
  std::jthread t2([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(SystemClock().Wait(stop.get_token(), 30s), WaitResult::kCancelled);
  std::stop_source fresh;
  EXPECT_EQ(SystemClock().Wait(fresh.get_token(), 10ms), WaitResult::kElapsed);
}

TEST(LogTest, LoggerNameDropsReturnTypeNamespaceAndParameters) {
  EXPECT_EQ(log::LoggerName("void tavrix::agent::Agent::Run(std::stop_token)"), "agent.Agent.Run");
  EXPECT_EQ(log::LoggerName("tavrix::Result<int> tavrix::spool::Spool::Enqueue(int)"),
            "spool.Spool.Enqueue");
  EXPECT_EQ(log::LoggerName(""), "");
}

TEST(LogTest, CaptureHandlerKeepsDerivedAttributesFirst) {
  auto cap = std::make_shared<log::CaptureHandler>(log::kInfo);
  log::Logger logger(cap);
  logger.With({{"loop", "checkin"}}).Warn("loop exited, restarting", {{"delay", 5s}});
  logger.Debug("dropped");
  auto recs = cap->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].attrs[0].key, "loop");
  EXPECT_EQ(log::FindAttr(recs[0], "delay")->Text(), "5s");
  EXPECT_EQ(log::LevelName(-6), "TRACE");
  EXPECT_EQ(log::Value(Error("boom")).Text(), "boom");
}

// Points the system's temporary folder (TMPDIR; TMP and TEMP on Windows) at `folder` for
// the object's life.
class TempFolderOverride {
 public:
  explicit TempFolderOverride(const std::filesystem::path& folder) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      platform::SetEnv(name, folder.string());
    }
  }
  ~TempFolderOverride() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        platform::SetEnv(name, *old);
      } else {
        platform::UnsetEnv(name);
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(TempDirTest, MakesAFreshFolderAndRemovesItWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir a("tavrix-t"), b("tavrix-t");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    std::ofstream(a.path() / "f") << "x";
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// An unusable temporary folder is an error naming it, never an endless search for a name.
TEST(TempDirTest, UnusableTemporaryFolderFailsNamingIt) {
  TempDir scratch("tavrix-t");
  std::ofstream(scratch.path() / "file") << "x";
  std::vector<std::filesystem::path> folders = {scratch.path() / "missing",
                                                scratch.path() / "file"};
  // A folder where no one may make anything (for root too), where there is one. Under wine
  // the name reads back as a drive path, so it is a Linux case only.
#if !defined(_WIN32)
  if (std::filesystem::is_directory("/proc/self")) folders.push_back("/proc/self");
#endif
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.string());
    TempFolderOverride use(folder);
    try {
      TempDir dir("tavrix-t");
      ADD_FAILURE() << "made " << dir.path().string();
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(folder.string()));
    }
  }
}

}  // namespace
}  // namespace tavrix
