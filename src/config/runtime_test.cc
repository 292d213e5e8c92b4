#include "config/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace tavrix::config {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

Bootstrap BootstrapWithIntervals(int64_t checkin, int64_t poll) {
  Bootstrap b;
  b.Intervals = {checkin, poll};
  return b;
}

TEST(RuntimeTest, IntervalsTakeFirstPositiveSourceThenFloor) {
  struct Case {
    const char* Name;
    int64_t Directive, Remote, Bootstrap;
    seconds Checkin, Poll;
  };
  const Case cases[] = {
      {"all zero", 0, 0, 0, seconds(20), seconds(7)},
      {"bootstrap", 0, 0, 30, seconds(30), seconds(30)},
      {"remote over bootstrap", 0, 40, 30, seconds(40), seconds(40)},
      {"directive over all", 50, 40, 30, seconds(50), seconds(50)},
      {"negative skipped", 0, -10, 25, seconds(25), seconds(25)},
      {"floor", 3, 40, 30, seconds(5), seconds(3)},
      {"poll floor", 0, 1, 30, seconds(5), seconds(2)},
      {"no upper bound", 0, 7200, 0, seconds(7200), seconds(7200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Remote r;
    r.CheckinIntervalSeconds = c.Remote;
    r.PollIntervalSeconds = c.Remote;
    Runtime rt(BootstrapWithIntervals(c.Bootstrap, c.Bootstrap), r);
    rt.SetDirectives(c.Directive, c.Directive, 0);
    EXPECT_EQ(rt.CheckinInterval(), c.Checkin);
    EXPECT_EQ(rt.PollInterval(), c.Poll);
  }
}

TEST(RuntimeTest, DirectivesPersistUntilReplacedByPositiveValues) {
  Runtime rt(BootstrapWithIntervals(0, 0), Remote{});
  EXPECT_EQ(rt.CheckinWait(), seconds(0));

  rt.SetDirectives(60, 10, 0);
  rt.SetDirectives(0, 0, 30);
  EXPECT_EQ(rt.CheckinInterval(), seconds(60));
  EXPECT_EQ(rt.ConfiguredCheckinInterval(), seconds(20)) << "a directive is not configuration";
  EXPECT_EQ(rt.PollInterval(), seconds(10));
  EXPECT_EQ(rt.CheckinWait(), seconds(30));

  rt.SetDirectives(-1, -1, 80);
  EXPECT_EQ(rt.CheckinInterval(), seconds(60));
  EXPECT_EQ(rt.PollInterval(), seconds(10));
  EXPECT_EQ(rt.CheckinWait(), seconds(50));

  rt.SetDirectives(25, 4, -5);
  EXPECT_EQ(rt.CheckinInterval(), seconds(25));
  EXPECT_EQ(rt.PollInterval(), seconds(4));
  EXPECT_EQ(rt.CheckinWait(), seconds(0));

  rt.SetDirectives(0, 0, 50);
  EXPECT_EQ(rt.CheckinWait(), seconds(50));
  rt.SetDirectives(0, 0, 0);
  EXPECT_EQ(rt.CheckinWait(), seconds(0));
}

TEST(RuntimeTest, RemoteOnlySettings) {
  struct Case {
    const char* Name;
    int64_t RetentionDays, SyncSeconds;
    const char* Mode;
    hours Retention;
    seconds Sync;
    const char* WantMode;
  };
  const Case cases[] = {
      {"unset", 0, 0, "", hours(7 * 24), seconds(60), "AMOUNT"},
      {"negative", -2, -5, "AMOUNT", hours(7 * 24), seconds(60), "AMOUNT"},
      {"set", 30, 120, "PERCENT", hours(30 * 24), seconds(120), "PERCENT"},
      {"sync floor", 1, 5, "percent", hours(24), seconds(10), "AMOUNT"},
      {"mode needs exact text", 1, 10, " PERCENT", hours(24), seconds(10), "AMOUNT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Remote r;
    r.SpoolSentRetentionDays = c.RetentionDays;
    r.DiscountSyncSeconds = c.SyncSeconds;
    r.DiscountMode = c.Mode;
    Runtime rt(Bootstrap{}, r);
    EXPECT_EQ(rt.SentRetention(), c.Retention);
    EXPECT_EQ(rt.TermsSyncInterval(), c.Sync);
    EXPECT_EQ(rt.DiscountMode(), c.WantMode);
  }
}

TEST(RuntimeTest, SpoolLimitsTakeRemoteWithinRangeThenBootstrapThenDefaults) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* Name;
    int64_t RemoteCapMib, BootCap, RemoteFloorMib, BootFloor;
    uint64_t WantCap, WantFloor;
  };
  const Case cases[] = {
      {"defaults", 0, 0, 0, 0, 256 * kMiB, 512 * kMiB},
      {"remote in range", 100, 5000, 2048, 7, 100 * kMiB, 2048 * kMiB},
      {"remote below the range", 1, 5000, 0, 0, 16 * kMiB, 512 * kMiB},
      {"remote above the range", 100000, 0, 0, 0, 4096 * kMiB, 512 * kMiB},
      {"huge remote", kMax, 0, kMax, 0, 4096 * kMiB, (uint64_t{1} << 20) * kMiB},
      {"bootstrap as is", 0, 5000, 0, 7, 5000, 7},
      {"negatives are unset", -5, -1, -5, -1, 256 * kMiB, 512 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bootstrap b;
    b.Spool = {c.BootCap, c.BootFloor};
    Remote r;
    r.SpoolMaxPendingMB = c.RemoteCapMib;
    r.SpoolMinFreeMB = c.RemoteFloorMib;
    Runtime rt(b, r);
    EXPECT_EQ(rt.SpoolMaxPendingBytes(), c.WantCap);
    EXPECT_EQ(rt.SpoolMinFreeBytes(), c.WantFloor);
  }
}

TEST(RuntimeTest, DefaultsTakeNonEmptyRemoteCodesAndPositiveGuests) {
  Bootstrap b;
  b.RK7Defaults = {"5", "6", "7", "8", 3};
  Remote r;
  r.StationCode = "";
  r.DefaultGuests = 0;
  Runtime rt(b, r);
  EXPECT_EQ(rt.Defaults(), (RK7Defaults{"5", "6", "7", "8", 3}));

  r.CreatorCode = "40";
  r.DeleteReasonCode = "80";
  r.DefaultGuests = -1;
  rt.SetRemote(r);
  EXPECT_EQ(rt.Defaults(), (RK7Defaults{"5", "40", "7", "80", 3}));

  r.StationCode = "50";
  r.ManagerCode = "70";
  r.DefaultGuests = 9;
  rt.SetRemote(r);
  EXPECT_EQ(rt.Defaults(), (RK7Defaults{"50", "40", "70", "80", 9}));
}

TEST(RuntimeTest, SetRemoteReplacesTheWholeRecord) {
  Remote first;
  first.Revision = 3;
  first.DiscountCode = "D";
  first.PercentDiscountCode = "P";
  first.PollIntervalSeconds = 30;
  Runtime rt(Bootstrap{}, first);
  EXPECT_EQ(rt.ConfigRevision(), 3);
  EXPECT_EQ(rt.DiscountCode(), "D");
  EXPECT_EQ(rt.PercentDiscountCode(), "P");

  Remote second;
  second.Revision = 4;
  rt.SetRemote(second);
  EXPECT_EQ(rt.ConfigRevision(), 4);
  EXPECT_EQ(rt.DiscountCode(), "");
  EXPECT_EQ(rt.PercentDiscountCode(), "");
  EXPECT_EQ(rt.PollInterval(), seconds(7));
  EXPECT_EQ(rt.Remote(), second);
}

TEST(RuntimeTest, HugeValuesDoNotOverflowIntoNegativeDurations) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Remote r;
  r.SpoolSentRetentionDays = kMax;
  r.DiscountSyncSeconds = kMax;
  Runtime rt(Bootstrap{}, r);
  rt.SetDirectives(kMax, kMax, kMax);
  const Duration years = hours(24 * 365 * 50);
  EXPECT_GT(rt.CheckinInterval(), years);
  EXPECT_GT(rt.PollInterval(), years);
  EXPECT_GT(rt.SentRetention(), years);
  EXPECT_GT(rt.TermsSyncInterval(), years);
  EXPECT_EQ(rt.CheckinWait(), seconds(50));
}

}  // namespace
}  // namespace tavrix::config
