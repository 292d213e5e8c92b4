/*
 * Checks how log records become wire records, wait in a bounded buffer, go out in batches and are
 * retried, and how the server's answer changes level, batch size and interval. Tests feed records
 * through Ship, trigger a post with Flush or by running Run on a second thread, then read what
 * FakeSender, FakeLevels and the captured log saw. The fakes lock their state because that loop
 * thread calls them while the test reads. Loop tests move a manual clock by hand, and must see the
 * loop waiting before they advance it. The last test sends the same records through a real client
 * to the backend simulator.
 */
#include "logship/shipper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/client.h"
#include "base/clock.h"
#include "base/clock_testing.h"
#include "base/log.h"
#include "base/log_testing.h"
#include "base/wait_testing.h"
#include "logship/shipper_internal.h"
#include "sim/backend/server.h"

namespace tavrix::logship {
namespace {

using internal::MakeRecord;
using internal::RetryDelay;
using internal::WireLevel;

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const SysTime kT0{std::chrono::seconds(1'700'000'000)};  // 2023-11-14T22:13:20Z

// A sender that records every batch and answers from a script: queued replies first, then
// the default (shipping on at INFO, nothing else asked), or a failure while failing. With
// hang set it blocks until its stop token fires and then fails.
class FakeSender : public LogSender {
 public:
  // One call as it arrived. stopped_at_entry keeps the state of the stop token at that moment,
  // since the token may fire later, while the post is still running.
  struct Post {
    wire::LogBatchRequest req;
    bool stopped_at_entry = false;
  };

  // Takes the first case that applies: hang, then a queued reply, then failure, then the default.
  // A queued reply therefore wins over failing_.
  Result<wire::LogBatchResponse> PostLogs(std::stop_token st,
                                          const wire::LogBatchRequest& req) override {
    std::unique_lock lock(mu_);
    // Recorded before any outcome is chosen, so that failed and hanging posts count too.
    // LastPostIsCutAfterThreeSeconds relies on seeing the post while it still blocks.
    posts_.push_back({req, st.stop_requested()});
    if (hang_) {
      // The predicate is constantly false, so the stop token alone ends this wait; SetHang(false)
      // does not release a post already in it. The wait gives up mu_, which lets Posts() be called
      // meanwhile.
      cv_.wait(lock, st, [] { return false; });
      return Fail(Error("post cancelled"));
    }
    if (!replies_.empty()) {
      auto r = replies_.front();
      replies_.pop_front();
      return r;
    }
    if (failing_) {
      RetryAfterDetail d;
      // The detail goes on every scripted failure; an empty retry_after_ makes it one without a
      // requested wait.
      d.retry_after = retry_after_;
      return Fail(Error("backend: HTTP 503: busy").WithDetail(d));
    }
    return wire::LogBatchResponse{.enabled = true, .effective_level = "INFO"};
  }

  void Reply(wire::LogBatchResponse r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  void SetFailing(bool on) {
    std::lock_guard lock(mu_);
    failing_ = on;
  }
  // The Retry-After the failing answers carry; none: no header.
  void SetRetryAfter(std::optional<Duration> d) {
    std::lock_guard lock(mu_);
    retry_after_ = d;
  }
  void SetHang(bool on) {
    std::lock_guard lock(mu_);
    hang_ = on;
  }
  // Returns a copy, so a test can examine it while the loop goes on posting. References into the
  // result last only as long as that copy.
  std::vector<Post> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  mutable std::mutex mu_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  std::deque<wire::LogBatchResponse> replies_;
  bool failing_ = false;
  std::optional<Duration> retry_after_;
  bool hang_ = false;
  std::vector<Post> posts_;
};

// Keeps the level texts in the order they were set, so a test can check both the value and that a
// repeated verdict caused no second call.
class FakeLevels : public LevelSetter {
 public:
  void SetShipLevel(std::string_view text) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(text);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A request without a record list gives an empty result, the same as one with an empty list.
std::vector<std::string> Messages(const wire::LogBatchRequest& req) {
  std::vector<std::string> out;
  for (const auto& r : req.records.value_or(std::vector<wire::LogRecord>{}))
    out.push_back(r.message);
  return out;
}

// The names ShipRange gives to the same half-open range: Range(904, 1404) is "r904" to "r1403",
// 500 names.
std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("r" + std::to_string(i));
  return out;
}

// The fakes are members and the Shipper is a local of the test body, so they outlive the Shipper
// that refers to them.
class ShipperTest : public ::testing::Test {
 protected:
  // The random source returns exactly half its bound, which makes the spread on a retry wait
  // predictable: a bound of 45 s adds 22.5 s.
  Shipper::Deps MakeDeps() {
    return {.sender = sender_,
            .version = "1.2.3",
            .log = log::Logger(capture_),
            .levels = &levels_,
            .clock = clock_,
            .random = [](Duration bound) { return bound / 2; }};
  }

  static void ShipRange(Shipper& s, int from, int to, int level = log::kInfo) {
    for (int i = from; i < to; ++i) s.Ship(kT0, level, "r" + std::to_string(i), "test.Ship", {});
  }

  // Lets the running loop finish the wait it is in and come back to the next one.
  void Pass() {
    // Advancing before the loop has registered its wait would move the time without waking it.
    // Once it waits, the last entry of Waits() is the length of that wait, so advancing by it ends
    // the wait exactly.
    ASSERT_TRUE(clock_.manual.AwaitWaiters(1)) << "the loop never waited";
    const auto waits = clock_.Waits();
    clock_.manual.Advance(waits.back());
    // The new wait is recorded after the round's post has returned, so callers may check Posts()
    // right after Pass(). A failed ASSERT leaves just this helper; the calling test runs on.
    ASSERT_TRUE(WaitUntil([&] { return clock_.Waits().size() > waits.size(); }))
        << "the loop never came back to its wait";
  }

  std::vector<log::Record> Logged(std::string_view msg) const { return capture_->WithMessage(msg); }

  FakeSender sender_;
  FakeLevels levels_;
  RecordingClock clock_{kT0};
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
};

// ---- Records in wire form ----

TEST(RecordTest, LevelNames) {
  struct Case {
    int level;
    std::string_view want;
  };
  // Values between two named levels take the lower name: 3 is still INFO, 7 still WARN, and -5
  // lies below kDebug and so becomes TRACE.
  const Case cases[] = {
      {-100, "TRACE"}, {log::kTrace, "TRACE"}, {-5, "TRACE"},  {log::kDebug, "DEBUG"},
      {-1, "DEBUG"},   {log::kInfo, "INFO"},   {3, "INFO"},    {log::kWarn, "WARN"},
      {7, "WARN"},     {log::kError, "ERROR"}, {100, "ERROR"},
  };
  for (auto c : cases) {
    EXPECT_EQ(WireLevel(c.level), c.want) << c.level;
  }
}

TEST(RecordTest, TimestampIsUTCWithTrimmedFraction) {
  // Fractions in steps of 100 ns, which every platform's system clock can hold.
  struct Case {
    Duration after;
    std::string want;
  };
  // Trailing zeros go, and with a zero fraction the dot goes too: 120 ms prints as .12, while 100
  // ns needs all seven digits. The last case carries into the hour, from 22:13:20 to 23:13:21.
  const Case cases[] = {
      {0ns, "2023-11-14T22:13:20Z"},           {500ms, "2023-11-14T22:13:20.5Z"},
      {120ms, "2023-11-14T22:13:20.12Z"},      {123456700ns, "2023-11-14T22:13:20.1234567Z"},
      {100ns, "2023-11-14T22:13:20.0000001Z"}, {1h + 1s, "2023-11-14T23:13:21Z"},
  };
  for (const auto& c : cases) {
    // The system clock may tick more coarsely than Duration, so the conversion has to be explicit.
    auto t = kT0 + std::chrono::duration_cast<SysTime::duration>(c.after);
    EXPECT_EQ(MakeRecord(t, log::kInfo, "m", "", {}).ts, c.want);
  }
}

TEST(RecordTest, CarriesMessageLoggerAndFields) {
  auto r = MakeRecord(kT0, log::kWarn, "order opened", "poll.Poller.Run",
                      {{"key", "K-1"}, {"sum", "1250"}});
  EXPECT_EQ(r.level, "WARN");
  EXPECT_EQ(r.message, "order opened");
  EXPECT_EQ(r.logger, "poll.Poller.Run");
  // The fields are a std::map, so they come out in key order and an ordered matcher fits. The
  // pairs spell out its element type, whose key is const.
  EXPECT_THAT(r.fields, ElementsAre(std::pair<const std::string, std::string>("key", "K-1"),
                                    std::pair<const std::string, std::string>("sum", "1250")));
}

TEST(RetryDelayTest, DoublesPerFailureUpToFiveMinutes) {
  // Five doublings of 10 s would give 320 s, which is past the cap, so the sixth entry and those
  // after it are 300 s.
  const std::vector<Duration> want = {10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s};
  for (int f = 0; f < static_cast<int>(want.size()); ++f)
    EXPECT_EQ(RetryDelay(10s, f), want[f]) << f << " failures";
  // Doubling a million times would overflow the duration, so the calculation has to stop once it
  // reaches the cap.
  EXPECT_EQ(RetryDelay(10s, 1'000'000), 300s);
  // Without a failure the interval stands whatever its size.
  EXPECT_EQ(RetryDelay(400s, 0), 400s);
  // Above the cap a failure shortens the pause: 400 s doubled is 800 s, which is cut to 300 s. The
  // next case lands on the cap exactly.
  EXPECT_EQ(RetryDelay(400s, 1), 300s);
  EXPECT_EQ(RetryDelay(150s, 1), 300s);
}

// ---- Buffering ----

TEST_F(ShipperTest, ShipsOnlyWantedLevels) {
  Shipper s(MakeDeps());
  // No answer has arrived yet, so this is the starting state: on, at INFO.
  EXPECT_TRUE(s.Enabled(log::kInfo));
  EXPECT_FALSE(s.Enabled(log::kDebug));
  s.Ship(kT0, log::kDebug, "quiet", "", {});
  s.Ship(kT0, log::kWarn, "loud", "", {});
  ASSERT_TRUE(s.Flush({}));
  ASSERT_EQ(sender_.Posts().size(), 1u);
  EXPECT_THAT(Messages(sender_.Posts()[0].req), ElementsAre("loud"));
}

TEST_F(ShipperTest, CountBoundKeepsTheNewest) {
  Shipper s(MakeDeps());
  ShipRange(s, 0, 5000);
  auto st = s.Stats();
  // Of 5000 records the oldest 904 give way, leaving r904 to r4999.
  EXPECT_EQ(st.buffered, 4096u);
  EXPECT_EQ(st.dropped, 904u);

  // One Flush posts one batch, not the whole buffer: the 500 oldest survivors go and 3596 stay.
  ASSERT_TRUE(s.Flush({}));
  ASSERT_EQ(sender_.Posts().size(), 1u);
  EXPECT_EQ(Messages(sender_.Posts()[0].req), Range(904, 1404));
  EXPECT_EQ(sender_.Posts()[0].req.agent_version, "1.2.3");
  EXPECT_EQ(s.Stats().buffered, 4096u - 500u);
}

TEST_F(ShipperTest, ByteBoundDropsTheOldestLargeRecords) {
  Shipper s(MakeDeps());
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 200; ++i) {
    char idx[8];
    // A fixed width of three digits gives every record the same size, so the number that fits does
    // not depend on which ones are held.
    std::snprintf(idx, sizeof idx, "%03d", i);
    s.Ship(kT0, log::kInfo, big, "lg", {{"i", idx}});
    // Checked after each record, since the bound must hold all along and not just at the end.
    ASSERT_LE(s.Stats().bytes, Shipper::kMaxBytes) << "after record " << i;
  }
  // 128 messages of 64 KiB alone make 8 MiB; with ts, level, logger and field only 127 fit.
  auto st = s.Stats();
  // 200 shipped less 127 kept makes 73 dropped, so the survivors are 073 to 199.
  EXPECT_EQ(st.buffered, 127u);
  EXPECT_EQ(st.dropped, 73u);

  ASSERT_TRUE(s.Flush({}));
  // Copies the list, because the snapshot returned by Posts() is gone at the end of this
  // statement.
  auto records = *sender_.Posts().at(0).req.records;
  ASSERT_EQ(records.size(), 127u);
  EXPECT_EQ(records.front().fields.at("i"), "073");
  EXPECT_EQ(records.back().fields.at("i"), "199");
  // Back to exactly zero: a post must take off as many bytes as buffering its records added.
  EXPECT_EQ(s.Stats().bytes, 0u);
}

TEST_F(ShipperTest, RecordLargerThanTheByteBoundIsDroppedAlone) {
  Shipper s(MakeDeps());
  ShipRange(s, 0, 2);
  // The message alone is one byte over the bound, so evicting older records could not make room.
  // r0 and r1 must survive it.
  s.Ship(kT0, log::kInfo, std::string(Shipper::kMaxBytes + 1, 'x'), "", {});
  ShipRange(s, 2, 3);
  auto st = s.Stats();
  EXPECT_EQ(st.buffered, 3u);
  EXPECT_EQ(st.dropped, 1u);
  ASSERT_TRUE(s.Flush({}));
  EXPECT_EQ(Messages(sender_.Posts()[0].req), Range(0, 3));
}

TEST_F(ShipperTest, ConcurrentShipAndFlushLoseNoCount) {
  Shipper s(MakeDeps());
  constexpr int kThreads = 4, kEach = 3000;
  {
    // The jthreads join at the end of this block, so the totals below are read once shipping has
    // finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { ShipRange(s, t * kEach, (t + 1) * kEach); });
    // Ten flushes of at most 500 take 5000 of the 12000 records and the buffer holds 4096, so at
    // least 2904 are dropped and the sum below covers all three outcomes.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.Flush({}));
  }
  size_t posted = 0;
  for (const auto& p : sender_.Posts()) posted += p.req.records->size();
  auto st = s.Stats();
  EXPECT_EQ(posted + st.buffered + st.dropped, size_t{kThreads * kEach});
  EXPECT_LE(st.buffered, Shipper::kMaxRecords);
}

// ---- Posting and the server's verdict ----

TEST_F(ShipperTest, FlushOfAnEmptyBufferPostsNothing) {
  Shipper s(MakeDeps());
  // Having nothing to send counts as success.
  EXPECT_TRUE(s.Flush({}));
  EXPECT_TRUE(sender_.Posts().empty());
}

TEST_F(ShipperTest, FailedPostLosesItsBatchAndCountsIt) {
  Shipper s(MakeDeps());
  ShipRange(s, 0, 3);
  sender_.SetFailing(true);
  EXPECT_FALSE(s.Flush({}));
  EXPECT_EQ(s.Stats().buffered, 0u);
  EXPECT_EQ(s.Stats().dropped, 3u);

  sender_.SetFailing(false);
  // Succeeds because the buffer is empty, not because the batch went through on a second try.
  EXPECT_TRUE(s.Flush({}));
  EXPECT_EQ(sender_.Posts().size(), 1u) << "the lost batch was posted again";

  s.ReportDrops();
  auto warns = Logged("log records dropped before reaching Loki");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::kWarn);
  // The report covers the three records lost with the failed post.
  EXPECT_EQ(log::FindAttr(warns[0], "count")->Text(), "3");
  s.ReportDrops();  // nothing dropped since: no report
  EXPECT_EQ(Logged("log records dropped before reaching Loki").size(), 1u);
}

TEST_F(ShipperTest, VerdictLevels) {
  struct Case {
    std::string effective;
    bool enabled;
    int want_level;
    bool changed;  // from the start: on at INFO
  };
  // Level names match in upper case only: "debug" and "VERBOSE" leave INFO in place and count as
  // no change. The last case keeps the level but turns shipping off, which does count as one.
  const Case cases[] = {
      {"DEBUG", true, log::kDebug, true}, {"TRACE", true, log::kTrace, true},
      {"WARN", true, log::kWarn, true},   {"ERROR", true, log::kError, true},
      {"OFF", true, log::kOff, true},     {"INFO", true, log::kInfo, false},
      {"info", true, log::kInfo, false},  {"debug", true, log::kInfo, false},
      {"", true, log::kInfo, false},      {"VERBOSE", true, log::kInfo, false},
      {"INFO", false, log::kInfo, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effective + (c.enabled ? " on" : " off"));
    // Fresh fakes for each case, as a verdict stays in force and would change the starting point
    // of the next. They are declared before the Shipper so that they outlive it.
    FakeSender sender;
    FakeLevels levels;
    auto capture = std::make_shared<log::CaptureHandler>();
    Shipper s({.sender = sender, .log = log::Logger(capture), .levels = &levels, .clock = clock_});
    sender.Reply({.enabled = c.enabled, .effective_level = c.effective});
    // An empty buffer posts nothing and so fetches no verdict; one record is needed to get the
    // reply.
    ShipRange(s, 0, 1, log::kError);
    ASSERT_TRUE(s.Flush({}));

    auto st = s.Stats();
    EXPECT_EQ(st.level, c.want_level);
    EXPECT_EQ(st.enabled, c.enabled);
    EXPECT_EQ(s.Enabled(c.want_level), c.enabled);
    EXPECT_FALSE(s.Enabled(c.want_level - 1));
    const auto infos = capture->WithMessage("log shipping level set by server");
    if (c.changed) {
      EXPECT_THAT(levels.Calls(), ElementsAre(c.effective));
      EXPECT_EQ(infos.size(), 1u);
    } else {
      EXPECT_TRUE(levels.Calls().empty());
      EXPECT_TRUE(infos.empty());
    }
  }
}

TEST_F(ShipperTest, DebugVerdictOpensDebugAndIsLoggedOnce) {
  Shipper s(MakeDeps());
  sender_.Reply({.enabled = true, .effective_level = "DEBUG", .max_batch_records = 200});
  // The same verdict twice: the second must cause neither another level call nor another log line.
  sender_.Reply({.enabled = true, .effective_level = "DEBUG", .max_batch_records = 200});
  ShipRange(s, 0, 1);
  ASSERT_TRUE(s.Flush({}));

  // With DEBUG now in force r1 is accepted, while r2 at TRACE is still below the level and is left
  // out.
  ShipRange(s, 1, 2, log::kDebug);
  ShipRange(s, 2, 3, log::kTrace);
  ASSERT_TRUE(s.Flush({}));
  EXPECT_THAT(Messages(sender_.Posts().at(1).req), ElementsAre("r1"));

  EXPECT_THAT(levels_.Calls(), ElementsAre("DEBUG"));
  auto infos = Logged("log shipping level set by server");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].level, log::kInfo);
  EXPECT_EQ(log::FindAttr(infos[0], "level")->Text(), "DEBUG");
  EXPECT_EQ(log::FindAttr(infos[0], "enabled")->Text(), "true");
  EXPECT_EQ(log::FindAttr(infos[0], "maxBatchRecords")->Text(), "200");
  // The reply named no interval, and the log line shows that as 0.
  EXPECT_EQ(log::FindAttr(infos[0], "minIntervalSeconds")->Text(), "0");
}

TEST_F(ShipperTest, DisabledVerdictEmptiesTheBufferAndStopsAccepting) {
  Shipper s(MakeDeps());
  // 500 of these go out with the post; the answer then discards the other 100 without counting
  // them as dropped.
  ShipRange(s, 0, 600);
  sender_.Reply({.enabled = false, .effective_level = "INFO"});
  ASSERT_TRUE(s.Flush({}));
  auto st = s.Stats();
  EXPECT_EQ(st.buffered, 0u);
  EXPECT_EQ(st.bytes, 0u);
  EXPECT_EQ(st.dropped, 0u) << "records the server does not want are no loss";

  EXPECT_FALSE(s.Enabled(log::kError));
  ShipRange(s, 600, 610, log::kError);
  EXPECT_EQ(s.Stats().buffered, 0u);
  ASSERT_TRUE(s.Flush({}));
  EXPECT_EQ(sender_.Posts().size(), 1u);

  // The level text is still INFO, but the setter is called because shipping went from on to off.
  EXPECT_THAT(levels_.Calls(), ElementsAre("INFO"));
  auto infos = Logged("log shipping level set by server");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(log::FindAttr(infos[0], "enabled")->Text(), "false");
}

TEST_F(ShipperTest, BatchAndIntervalFollowPositiveServerValuesOnly) {
  Shipper s(MakeDeps());
  sender_.Reply({.enabled = true,
                 .effective_level = "INFO",
                 .max_batch_records = 0,
                 .min_interval_seconds = 0});
  ShipRange(s, 0, 1);
  ASSERT_TRUE(s.Flush({}));
  EXPECT_EQ(s.Stats().batch, Shipper::kDefaultBatch);
  EXPECT_EQ(s.Stats().interval, Shipper::kDefaultInterval);

  sender_.Reply({.enabled = true,
                 .effective_level = "INFO",
                 .max_batch_records = 2,
                 .min_interval_seconds = 30});
  // This post leaves before its own answer is read, so the batch size of two first applies to the
  // flush after it.
  ShipRange(s, 1, 2);
  ASSERT_TRUE(s.Flush({}));
  EXPECT_EQ(s.Stats().interval, 30s);
  ShipRange(s, 2, 7);
  ASSERT_TRUE(s.Flush({}));
  // r2 to r6 are waiting, and the new limit lets r2 and r3 go.
  EXPECT_EQ(Messages(sender_.Posts().at(2).req), Range(2, 4));
}

// ---- The loop ----

TEST_F(ShipperTest, LoopPostsEveryIntervalAndReportsDropsAfterTenMinutes) {
  Shipper s(MakeDeps());
  ShipRange(s, 0, 5000);
  // Declared after the Shipper, so that it is destroyed first: its destructor requests the stop
  // and joins before the Shipper goes away.
  std::jthread loop([&](std::stop_token st) { s.Run(st); });

  ASSERT_TRUE(clock_.manual.AwaitWaiters(1));
  EXPECT_TRUE(sender_.Posts().empty()) << "posted before the first interval";
  for (int i = 0; i < 9; ++i) Pass();  // 90 s
  auto posts = sender_.Posts();
  ASSERT_EQ(posts.size(), 9u);  // 4096 records in batches of 500
  EXPECT_EQ(Messages(posts[0].req), Range(904, 1404));
  // Eight full batches take 4000 of the 4096 records; the ninth carries the remaining 96, r4904 to
  // r4999.
  EXPECT_EQ(Messages(posts[8].req), Range(4904, 5000));
  EXPECT_TRUE(Logged("log records dropped before reaching Loki").empty());
  // Emptied, the loop sleeps out the rest of the ten minutes and reports the drops then.
  EXPECT_THAT(clock_.Waits(), ElementsAre(10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 10s, 510s));
  Pass();  // 600 s
  EXPECT_EQ(sender_.Posts().size(), 9u);
  auto warns = Logged("log records dropped before reaching Loki");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(log::FindAttr(warns[0], "count")->Text(), "904");
  EXPECT_EQ(clock_.Waits().back(), 600s);
}

// An idle loop does not wake every interval: a record wakes it, and the record goes one
// interval later together with those that came meanwhile.
TEST_F(ShipperTest, AnEmptyLoopSleepsUntilARecordComes) {
  Shipper s(MakeDeps());
  std::jthread loop([&](std::stop_token st) { s.Run(st); });
  ASSERT_TRUE(clock_.manual.AwaitWaiters(1));
  EXPECT_THAT(clock_.Waits(), ElementsAre(600s));
  // Half of the idle sleep, so the loop must stay asleep and no new wait may be recorded.
  clock_.manual.Advance(300s);
  EXPECT_EQ(clock_.Waits().size(), 1u) << "woke without a record";

  ShipRange(s, 0, 1);
  // The loop wakes on its own thread, so its new wait has to be polled for rather than read at
  // once.
  ASSERT_TRUE(WaitUntil([&] { return clock_.Waits().size() == 2; })) << "the record woke nothing";
  EXPECT_EQ(clock_.Waits().back(), 10s);
  // Shipped during the interval that r0 started; these must join r0's batch without starting an
  // interval of their own.
  ShipRange(s, 1, 3);
  EXPECT_TRUE(sender_.Posts().empty()) << "posted before the interval";
  Pass();
  ASSERT_EQ(sender_.Posts().size(), 1u);
  EXPECT_EQ(Messages(sender_.Posts()[0].req), Range(0, 3));

  // Empty again: asleep until the drops report is due, ten minutes after the start.
  ASSERT_TRUE(WaitUntil([&] { return clock_.Waits().size() == 3; }));
  // 300 s advanced while idle and the 10 s interval make 310 s, which leaves 290 of the 600.
  EXPECT_EQ(clock_.Waits().back(), 290s);
}

TEST_F(ShipperTest, LoopBacksOffWhilePostsFail) {
  Shipper s(MakeDeps());
  sender_.SetFailing(true);
  // Each post's record is there before the loop comes to its wait, so it never sleeps idle.
  ShipRange(s, 0, 1);
  std::jthread loop([&](std::stop_token st) { s.Run(st); });
  for (int i = 0; i < 7; ++i) {
    Pass();
    ShipRange(s, i + 1, i + 2);
  }
  EXPECT_EQ(sender_.Posts().size(), 7u);
  // Seven failures but eight waits: the first precedes any post, and the loop is already in the
  // one that follows the seventh failure.
  EXPECT_THAT(clock_.Waits(), ElementsAre(10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s));

  // One success ends the back-off; the server's interval then applies.
  sender_.SetFailing(false);
  sender_.Reply({.enabled = true, .effective_level = "INFO", .min_interval_seconds = 30});
  Pass();
  // The successful post took r7 and emptied the buffer, so a new record is needed to start the
  // next interval.
  ShipRange(s, 8, 9);
  ASSERT_TRUE(WaitUntil([&] { return clock_.Waits().back() == 30s; }))
      << "the next post did not wait the server's interval";
}

// A busy backend's Retry-After outweighs a shorter back-off and is capped at an hour, with a
// spread on top so that a fleet told the same wait does not return together; without it the
// back-off rules as before.
TEST_F(ShipperTest, LoopWaitsAtLeastTheRetryAfterOfAFailedPost) {
  Shipper s(MakeDeps());
  sender_.SetFailing(true);
  sender_.SetRetryAfter(90s);
  ShipRange(s, 0, 1);  // before the loop starts, which then never sleeps idle
  std::jthread loop([&](std::stop_token st) { s.Run(st); });
  Pass();  // fails asking 90 s: more than the 20 s back-off
  ShipRange(s, 1, 2);
  Pass();  // asks again; 40 s back-off, 90 s wait
  sender_.SetRetryAfter(3h);
  ShipRange(s, 2, 3);
  Pass();
  sender_.SetRetryAfter(std::nullopt);
  ShipRange(s, 3, 4);
  Pass();
  // The asked wait, and half of the larger of the back-off window and half the wait on top.
  EXPECT_THAT(clock_.Waits(), ElementsAre(10s, 90s + 22500ms, 90s + 22500ms, 1h + 15min, 160s));
  // Three failures asked for a wait, 90 s, 90 s and 3 h, yet two lines are expected, so not each
  // of them adds one.
  EXPECT_EQ(Logged("backend asked to wait before the next call").size(), 2u);
}

TEST_F(ShipperTest, StopPostsOneLastBatch) {
  Shipper s(MakeDeps());
  ShipRange(s, 0, 1200);
  std::jthread loop([&](std::stop_token st) { s.Run(st); });
  ASSERT_TRUE(clock_.manual.AwaitWaiters(1));
  // The clock is not advanced here: the stop itself has to end the wait. Joining before the checks
  // means they see the state after Run returned.
  loop.request_stop();
  loop.join();

  auto posts = sender_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  // The loop's own token has already fired, so the last post must be given a different one or it
  // would be cancelled at once.
  EXPECT_FALSE(posts[0].stopped_at_entry) << "the last post ran under the fired stop";
  EXPECT_EQ(Messages(posts[0].req), Range(0, 500));
  // Just one batch goes out at stop: 1200 less 500 stay in the buffer.
  EXPECT_EQ(s.Stats().buffered, 700u);
}

TEST_F(ShipperTest, LastPostIsCutAfterThreeSeconds) {
  Shipper s(MakeDeps());
  sender_.SetHang(true);
  ShipRange(s, 0, 10);
  // Set by the loop thread and read by the test, hence atomic, and declared before the thread so
  // that it outlives it.
  std::atomic<bool> returned = false;
  std::jthread loop([&](std::stop_token st) {
    s.Run(st);
    returned = true;
  });
  ASSERT_TRUE(clock_.manual.AwaitWaiters(1));
  loop.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return sender_.Posts().size() == 1; }));
  // The 3 s limit runs on the manual clock too, so its timer must be registered before the time is
  // advanced, or it would not fire.
  ASSERT_TRUE(clock_.manual.AwaitWaiters(1)) << "no timer for the last post";
  EXPECT_EQ(clock_.Waits().back(), 3s);
  EXPECT_FALSE(returned);

  clock_.manual.Advance(3s);
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); })) << "the hanging post was never cut";
  // A post that is cut counts as failed, and its ten records are lost like those of other failed
  // posts.
  EXPECT_EQ(s.Stats().dropped, 10u);
}

// ---- Against the backend simulator ----

class ClientSender : public LogSender {
 public:
  // Adapts the real client to the LogSender interface. It holds a reference, so the client must
  // outlive it.
  explicit ClientSender(const backend::Client& c) : client_(c) {}
  Result<wire::LogBatchResponse> PostLogs(std::stop_token st,
                                          const wire::LogBatchRequest& req) override {
    return client_.PostLogs(st, req);
  }

 private:
  const backend::Client& client_;
};

TEST(ShipperSimTest, BatchesReachTheLogEndpoint) {
  sim::BackendSim sim;
  ASSERT_TRUE(sim.Start());
  sim.AddAgent("tok-1");
  backend::Client client(sim.BaseURL(), [] { return std::string("tok-1"); });
  ClientSender sender(client);
  FakeLevels levels;
  // The time stands still at kT0; this test does not run the loop and posts through Flush.
  ManualClock clock(kT0);
  auto capture = std::make_shared<log::CaptureHandler>();
  Shipper s({.sender = sender,
             .version = "0.8.0",
             .log = log::Logger(capture),
             .levels = &levels,
             .clock = clock});

  s.Ship(kT0 + 250ms, log::kWarn, "rk7 unreachable", "poll.Poller.Run",
         {{"error", "timeout"}, {"attempt", "3"}});
  s.Ship(kT0, log::kError, "plain", "", {});
  // Set before the flush, as the new level and limits come back in the answer to that post.
  sim.SetLogResponse(R"({"accepted":2,"dropped":0,"enabled":true,"effectiveLevel":"DEBUG",)"
                     R"("maxBatchRecords":2,"minIntervalSeconds":15})");
  ASSERT_TRUE(s.Flush({}));

  auto reqs = sim.Requests(sim::Endpoint::kLogs);
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["agentVersion"], "0.8.0");
  ASSERT_EQ(body["records"].size(), 2u);
  EXPECT_EQ(body["records"][0], nlohmann::json::parse(R"({
      "ts": "2023-11-14T22:13:20.25Z", "level": "WARN", "message": "rk7 unreachable",
      "logger": "poll.Poller.Run", "fields": {"attempt": "3", "error": "timeout"}})"));
  // The whole object is compared, which also proves that an empty logger and empty fields are left
  // out of the JSON rather than sent as empty values.
  EXPECT_EQ(body["records"][1],
            nlohmann::json::parse(
                R"({"ts": "2023-11-14T22:13:20Z", "level": "ERROR", "message": "plain"})"));

  // The answer set DEBUG and batches of two.
  EXPECT_THAT(levels.Calls(), ElementsAre("DEBUG"));
  // The first of these checks that DEBUG is now accepted; with batches of two, d0 and d1 are
  // posted and d2 is not.
  for (int i = 0; i < 3; ++i) s.Ship(kT0, log::kDebug, "d" + std::to_string(i), "", {});
  ASSERT_TRUE(s.Flush({}));
  // The simulator's list includes the earlier request, so the second post is at index 1.
  reqs = sim.Requests(sim::Endpoint::kLogs);
  ASSERT_EQ(reqs.size(), 2u);
  body = nlohmann::json::parse(reqs[1].body);
  ASSERT_EQ(body["records"].size(), 2u);
  EXPECT_EQ(body["records"][0]["message"], "d0");
  EXPECT_EQ(body["records"][1]["level"], "DEBUG");
  EXPECT_EQ(s.Stats().interval, 15s);
}

}  // namespace
}  // namespace tavrix::logship
