/*
 * Checks the health record through its public methods, with a manual clock so that times can be
 * compared exactly. The single-threaded tests write some state, move the clock and compare a
 * Snapshot or IdentityAge with worked-out values. The last test runs four threads against one
 * record and checks both what a reader may see midway and the totals after the threads have
 * joined.
 */
#include "checkin/health.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/time.h"
#include "rk7/errors.h"
#include "rk7/pin.h"

namespace tavrix::checkin {
namespace {

using namespace std::chrono_literals;

// 2027-01-15T08:00:00Z, which is why 80 seconds later reads 08:01:20 in the snapshot test.
const SysTime kStart = SysTime(std::chrono::seconds(1'800'000'000));

TEST(HealthTest, StartsUnreachableWithNothingKnown) {
  ManualClock clock(kStart);
  Health h(clock);
  // Moves time away from the construction moment, so StartedAt can equal kStart only if the
  // constructor captured it.
  clock.Advance(5s);
  HealthSnapshot s = h.Snapshot();
  EXPECT_EQ(s.StartedAt, kStart);
  EXPECT_EQ(s.Pos.status, "UNREACHABLE");
  EXPECT_FALSE(s.Pos.last_ok_at.has_value());
  EXPECT_EQ(s.Pos.server_version, "");
  EXPECT_EQ(s.LastPollAt, "");
  EXPECT_EQ(s.OpenOrders, 0);
  EXPECT_EQ(s.CommandsExecuted, 0);
  EXPECT_EQ(h.IdentityAge(), Duration::max());
}

TEST(HealthTest, RK7ErrorsAreClassifiedByKind) {
  struct Case {
    const char* Name;
    Error Err;
    const char* Status;
    bool Answered;  // counts as a good contact
  };
  const Case cases[] = {
      {"refusal", rk7::MakeError(rk7::ErrKind::kCommand, "Order not found", "12"), "OK", true},
      {"not ready", rk7::MakeError(rk7::ErrKind::kNotReady, "shift open too long"), "OK", true},
      {"tls", rk7::MakeError(rk7::ErrKind::kTlsError, "pin mismatch"), "TLS_ERROR", false},
      {"auth", rk7::MakeError(rk7::ErrKind::kAuthFailed, "HTTP 401"), "AUTH_FAILED", false},
      {"unreachable", rk7::MakeError(rk7::ErrKind::kUnreachable, "timeout"), "UNREACHABLE", false},
      {"wrapped auth", Error::Wrap(rk7::MakeError(rk7::ErrKind::kAuthFailed, "HTTP 403"), "poll"),
       "AUTH_FAILED", false},
      {"not an rk7 error", Error("state: disk full"), "UNREACHABLE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh record per case: status and last contact left by one error would otherwise leak into
    // the next.
    ManualClock clock(kStart);
    Health h(clock);
    clock.Advance(10s);
    h.RK7OK();  // a good contact at +10 s; the error comes later
    clock.Advance(10s);
    h.RK7Error(c.Err);
    HealthSnapshot s = h.Snapshot();
    EXPECT_EQ(s.Pos.status, c.Status);
    // The error arrives at +20 s. A refusal counts as contact and moves the time from +10 s to +20
    // s; a TLS failure leaves it at +10 s.
    EXPECT_EQ(s.Pos.last_ok_at, kStart + (c.Answered ? 20s : 10s));
  }
}

// The identity's age is monotonic time: a wall clock set back an hour does not keep an old
// identity fresh (it would go unread for an hour more).
TEST(HealthTest, TheIdentityAgesWhateverTheWallClockDoes) {
  ManualClock clock(kStart);
  Health h(clock);
  h.SetIdentity({.ServerVersion = "7.6.5.1"});
  // Only the wall clock goes back. Measured on it, the age would come out as 11 minutes minus an
  // hour, that is -49 minutes, and the identity would look newer than it is.
  clock.Set(kStart - 1h);
  clock.Advance(11min);
  EXPECT_EQ(h.IdentityAge(), 11min);
}

TEST(HealthTest, SnapshotCarriesWhatWasSet) {
  ManualClock clock(kStart);
  Health h(clock);
  h.SetIdentity({.ServerVersion = "7.6.5.1",
                 .NetName = "MIDSERVER",
                 .RestCode = "1234",
                 .SystemTime = "2026-12-15T18:00:00",
                 .ShiftDate = "2026-12-15",
                 .RestaurantName = "Corner",
                 .RestaurantCode = "77"});
  clock.Advance(90s);
  EXPECT_EQ(h.IdentityAge(), 90s);
  h.RK7OK();
  h.SetOpenOrders(12);
  // The extra half second shows that formatting drops the fraction: 80.5 s is reported as 80 s.
  h.SetLastPoll(kStart + 80s + 500ms);
  h.IncCommands();
  h.IncCommands();

  HealthSnapshot s = h.Snapshot();
  EXPECT_EQ(s.Pos.status, "OK");
  EXPECT_EQ(s.Pos.server_version, "7.6.5.1");
  EXPECT_EQ(s.Pos.net_name, "MIDSERVER");
  EXPECT_EQ(s.Pos.rest_code, "1234");
  EXPECT_EQ(s.Pos.last_ok_at, kStart + 90s);
  EXPECT_EQ(s.OpenOrders, 12);
  EXPECT_EQ(s.LastPollAt, FormatRFC3339(kStart + 80s));  // whole seconds, UTC
  EXPECT_EQ(s.LastPollAt, "2027-01-15T08:01:20Z");
  EXPECT_EQ(s.CommandsExecuted, 2);
  EXPECT_EQ(s.StartedAt, kStart);

  // A later error keeps the identity: RK7 being down does not erase what was read.
  h.RK7Error(rk7::MakeError(rk7::ErrKind::kUnreachable, "timeout"));
  EXPECT_EQ(h.Snapshot().Pos.server_version, "7.6.5.1");
}

// `status` names the next step from these: a replaced certificate and a data folder that
// cannot be written, each until it is over.
TEST(HealthTest, PinMismatchAndLocalFaultLastUntilCleared) {
  ManualClock clock(kStart);
  Health h(clock);
  // Same kind as the next error but with no PinError in its chain; the kind alone must not raise
  // the flag.
  h.RK7Error(rk7::MakeError(rk7::ErrKind::kTlsError, "handshake failed"));
  EXPECT_FALSE(h.Snapshot().Rk7PinMismatch) << "not every TLS failure is a replaced certificate";
  h.RK7Error(
      rk7::WrapError(rk7::ErrKind::kTlsError, "rk7: handshake", rk7::MakePinError("aa", "bb")));
  EXPECT_TRUE(h.Snapshot().Rk7PinMismatch);
  // One good answer is enough to end the mismatch.
  h.RK7OK();
  EXPECT_FALSE(h.Snapshot().Rk7PinMismatch);

  h.LocalFault("/data/spool/pending", Error("write: No space left on device"), true);
  HealthSnapshot s = h.Snapshot();
  EXPECT_EQ(s.LocalFaultFolder, "/data/spool/pending");
  EXPECT_EQ(s.LocalFaultError, "write: No space left on device");
  EXPECT_TRUE(s.LocalFaultDiskFull);
  h.LocalOK();
  s = h.Snapshot();
  EXPECT_EQ(s.LocalFaultFolder, "");
  EXPECT_FALSE(s.LocalFaultDiskFull);
}

// The final values are predictable because each field checked at the end is either written by one
// thread only or, like the command counter, only incremented.
TEST(HealthTest, WritersAndReadersOnSeveralThreads) {
  ManualClock clock(kStart);
  Health h(clock);
  constexpr int kRounds = 2000;
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {  // the poller
    for (int i = 1; i <= kRounds; ++i) {
      h.RK7OK();
      h.SetOpenOrders(i);
      h.SetLastPoll(kStart + std::chrono::seconds(i));
      // The last RK7 call of each round, so the status settles on TLS_ERROR once the loop ends.
      h.RK7Error(rk7::MakeError(rk7::ErrKind::kTlsError, "pin"));
    }
  });
  threads.emplace_back([&] {  // commands
    for (int i = 0; i < kRounds; ++i) h.IncCommands();
  });
  threads.emplace_back([&] {  // the check-in loop
    for (int i = 0; i < kRounds; ++i) {
      // True in the first round only: the age starts at Duration::max(), and since nothing
      // advances the manual clock it is zero after the identity is stored.
      if (h.IdentityAge() > 10min) h.SetIdentity({.ServerVersion = "7.6"});
      HealthSnapshot s = h.Snapshot();
      // UNREACHABLE is allowed because this thread may take a snapshot before the poller has
      // written anything.
      EXPECT_TRUE(s.Pos.status == "OK" || s.Pos.status == "TLS_ERROR" ||
                  s.Pos.status == "UNREACHABLE")
          << s.Pos.status;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) h.IncCommands();
  });
  // Destroying a jthread waits for its function to return, so the checks below see finished work.
  threads.clear();  // joins

  HealthSnapshot s = h.Snapshot();
  // Two threads add 2000 each, so 4000 is expected; an increment lost to a race would leave it
  // short.
  EXPECT_EQ(s.CommandsExecuted, 2 * kRounds);
  EXPECT_EQ(s.OpenOrders, kRounds);
  EXPECT_EQ(s.Pos.status, "TLS_ERROR");
  EXPECT_EQ(s.Pos.server_version, "7.6");
  EXPECT_EQ(s.LastPollAt, FormatRFC3339(kStart + std::chrono::seconds(kRounds)));
}

}  // namespace
}  // namespace tavrix::checkin
