#include "base/pacing.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/log_testing.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

// A random source that answers a fixed fraction of its bound, so the test knows the draw.
RandomDuration Fraction(double f) {
  return [f](Duration bound) { return Duration(static_cast<int64_t>(bound.count() * f)); };
}

const MonoTime kT0 = MonoTime(std::chrono::hours(1000));

TEST(ServerWaitTest, HoldsCallsBackForTheAskedWaitCappedAtAnHour) {
  struct Case {
    Duration asked;
    Duration held;
  };
  const Case cases[] = {{7s, 7s}, {0s, 0s}, {59min, 59min}, {1h, 1h}, {1h + 1s, 1h}, {48h, 1h}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.asked.count());
    ServerWait wait("orders", log::Logger());
    wait.Note(kT0, c.asked);
    EXPECT_EQ(wait.Remaining(kT0), c.held);
    EXPECT_EQ(wait.Remaining(kT0 + c.held), 0s);
    if (c.held > 1s) {
      EXPECT_EQ(wait.Remaining(kT0 + c.held - 1s), 1s);
    }
  }
}

TEST(ServerWaitTest, FailureWithoutRetryAfterKeepsTheWaitAndSuccessEndsIt) {
  ServerWait wait("checks", log::Logger());
  EXPECT_EQ(wait.Remaining(kT0), 0s);
  wait.Note(kT0, 30s);
  // A 500 without a header, or a shorter wait, must not cut the asked pause short.
  wait.Note(kT0 + 1s, std::nullopt);
  wait.Note(kT0 + 2s, 5s);
  EXPECT_EQ(wait.Remaining(kT0 + 10s), 20s);
  // A longer one extends it.
  wait.Note(kT0 + 10s, 60s);
  EXPECT_EQ(wait.Remaining(kT0 + 10s), 60s);
  wait.Note(kT0 + 11s, std::nullopt, /*ok=*/true);
  EXPECT_EQ(wait.Remaining(kT0 + 11s), 0s);
  EXPECT_FALSE(wait.NotBefore());
}

TEST(ServerWaitTest, LogsOncePerChangeOfTheAskedWait) {
  auto capture = std::make_shared<log::CaptureHandler>();
  ServerWait wait("logs", log::Logger(capture));
  const std::string msg = "backend asked to wait before the next call";
  wait.Note(kT0, 7s);
  wait.Note(kT0 + 7s, 7s);
  wait.Note(kT0 + 14s, 7s);
  EXPECT_EQ(capture->WithMessage(msg).size(), 1u);
  wait.Note(kT0 + 21s, 30s);
  EXPECT_EQ(capture->WithMessage(msg).size(), 2u);
  // After a success the same value is news again.
  wait.Note(kT0 + 60s, std::nullopt, true);
  wait.Note(kT0 + 61s, 30s);
  EXPECT_EQ(capture->WithMessage(msg).size(), 3u);
  const auto first = capture->WithMessage(msg).front();
  ASSERT_FALSE(first.attrs.empty());
  EXPECT_EQ(first.attrs[0].key, "calls");
  EXPECT_EQ(first.attrs[0].value.Text(), "logs");
}

TEST(FullJitterBackoffTest, WindowDoublesFromFiveSecondsToFiveMinutes) {
  FullJitterBackoff b;
  const Duration expected[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s};
  for (int n = 1; n <= 9; ++n) EXPECT_EQ(b.Window(n), expected[n - 1]) << n;
  EXPECT_EQ(b.Window(1000), 300s);
}

TEST(FullJitterBackoffTest, PausesSpreadOverTheWholeWindowAndResetStartsAgain) {
  FullJitterBackoff b;
  // The lowest draw is no pause at all, the highest just under the window.
  EXPECT_EQ(b.Fail(Fraction(0)), 0s);
  EXPECT_EQ(b.failures(), 1);
  EXPECT_EQ(b.Fail(Fraction(0.5)), 5s);
  Duration top = b.Fail(Fraction(1.0));  // a source answering its bound is held below it
  EXPECT_LT(top, 20s);
  EXPECT_GT(top, 20s - 1ms);
  for (int i = 0; i < 10; ++i) (void)b.Fail(Fraction(0.999));
  EXPECT_LT(b.Fail(Fraction(2.0)), 300s);
  EXPECT_GE(b.Fail(Fraction(-1.0)), 0s);
  b.Reset();
  EXPECT_EQ(b.failures(), 0);
  EXPECT_EQ(b.Fail(Fraction(0.5)), 2500ms);
}

// A fleet told the same Retry-After in one second must come back spread: the asked wait plus a
// draw below the larger of the back-off window and half the wait.
TEST(PauseAfterFailureTest, AnAskedWaitGetsASpreadOnTop) {
  struct Case {
    Duration window, asked;
    double draw;
    Duration want;
  };
  const Case cases[] = {
      {5s, 0s, 0.5, 2500ms},    // no asked wait: the back-off's own draw
      {5s, 30s, 0.0, 30s},      // never earlier than asked
      {5s, 30s, 0.5, 37500ms},  // half of 15 s on top
      {80s, 30s, 0.5, 70s},     // a wider back-off window spreads wider
      {5s, 1h, 0.5, 1h + 15min},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PauseAfterFailure(c.window, c.asked, Fraction(c.draw)), c.want)
        << c.window.count() << " " << c.asked.count();
  }
  EXPECT_LT(PauseAfterFailure(5s, 30s, Fraction(1.0)), 45s);
}

TEST(RecoveryPacerTest, NoStreakMeansNoPacing) {
  RecoveryPacer p;
  for (int i = 0; i < 100; ++i) {
    p.Sent(kT0 + i * 1ms, true, Fraction(0.5));
    EXPECT_EQ(p.Due(), kT0 + i * 1ms);
  }
  EXPECT_FALSE(p.pacing());
}

TEST(RecoveryPacerTest, AfterAStreakTheFirstItemIsSpreadAndTheRestGoAtTheRate) {
  RecoveryPacer p;
  p.Sent(kT0, false, Fraction(0.5));
  p.Sent(kT0 + 5s, false, Fraction(0.5));
  EXPECT_FALSE(p.pacing());
  // The probe that ends the streak: the next item waits a share of the minute.
  p.Sent(kT0 + 10s, true, Fraction(0.25));
  EXPECT_TRUE(p.pacing());
  EXPECT_EQ(p.Due(), kT0 + 10s + 15s);
  // Then 10 a second: 100 ms apart (±10 %: this draw gives 95 ms), measured from the end of
  // each call.
  p.Sent(kT0 + 25s, true, Fraction(0.25));
  EXPECT_EQ(p.Due(), kT0 + 25s + 95ms);
  p.Sent(kT0 + 25s + 130ms, true, Fraction(0.5));
  EXPECT_EQ(p.Due(), kT0 + 25s + 230ms);
  for (double f : {0.0, 0.999999}) {
    p.Sent(kT0 + 26s, true, Fraction(f));
    EXPECT_GE(p.Due(), kT0 + 26s + 90ms);
    EXPECT_LT(p.Due(), kT0 + 26s + 110ms);
  }
  // An empty backlog ends the recovery.
  p.Idle();
  p.Sent(kT0 + 30s, true, Fraction(0.25));
  EXPECT_EQ(p.Due(), kT0 + 30s);
}

TEST(RecoveryPacerTest, SpreadStaysUnderAMinuteAndUnderItsCap) {
  for (double f : {0.0, 0.5, 0.999999, 1.0, 3.0}) {
    RecoveryPacer p;
    p.Sent(kT0, false, Fraction(f));
    p.Sent(kT0, true, Fraction(f));
    EXPECT_GE(p.Due(), kT0);
    EXPECT_LT(p.Due(), kT0 + 60s) << f;
    RecoveryPacer capped;
    capped.Sent(kT0, false, Fraction(f));
    capped.Sent(kT0, true, Fraction(f), 5s);
    EXPECT_LT(capped.Due(), kT0 + 5s) << f;
  }
}

TEST(RecoveryPacerTest, ServerMayOnlyLowerTheRate) {
  RecoveryPacer p;
  EXPECT_EQ(p.Interval(), 100ms);
  p.SetServerRate(2);
  EXPECT_EQ(p.Interval(), 500ms);
  p.SetServerRate(0.25);
  EXPECT_EQ(p.Interval(), 4s);
  for (double r : {50.0, 0.0, -3.0}) {
    p.SetServerRate(r);
    EXPECT_EQ(p.rate(), RecoveryPacer::kDefaultRate) << r;
  }
}

TEST(RetryAfterOfTest, FindsTheWaitAlongTheChain) {
  RetryAfterDetail d;
  d.retry_after = 9s;
  Error inner = Error("busy").WithDetail(d);
  Error outer = Wrapf(inner, "post: {}", inner.text());
  EXPECT_EQ(RetryAfterOf(outer), 9s);
  EXPECT_EQ(RetryAfterOf(Error("plain")), std::nullopt);
}

}  // namespace
}  // namespace tavrix
