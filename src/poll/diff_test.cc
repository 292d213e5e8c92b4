#include "poll/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "poll/key_set_internal.h"
#include "wire/events.h"

namespace tavrix::poll {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const SysTime kT0 = SysTime(seconds(1'750'000'000));

using Props = std::map<std::string, std::string>;

const Props kStamp = {{"posReserveRef", "R-1"}, {"reservationCode", "RC-1"}};

rk7::OrderSummary Row(uint64_t hash, Props props = {}, std::string guid = "G1") {
  rk7::OrderSummary r;
  r.Guid = std::move(guid);
  r.Visit = "12";
  r.OrderIdent = "1";
  r.AttrsHash = hash;
  r.ExternalProps = std::move(props);
  r.WaiterCode = "7";
  return r;
}

rk7::Order Full(Kopecks sum, Props props = {}, std::string guid = "G1") {
  rk7::Order o;
  o.Guid = std::move(guid);
  o.Visit = "12";
  o.OrderIdent = "1";
  o.OrderName = "Table 5";
  o.TableCode = "5";
  o.GuestCount = 3;
  o.OrderSum = sum;
  o.ExternalProps = std::move(props);
  o.Operator = {"7", "Anna", "Bar"};
  return o;
}

// The order seen with and without its full read, across polls, as the poller drives it.
class DiffSequence : public ::testing::Test {
 protected:
  std::vector<Event> Poll(std::vector<OpenOrder> open,
                          std::map<std::string, std::optional<rk7::Order>> fetched = {}) {
    now_ += seconds(7);
    DiffResult r = Diff(tracked_, open, fetched, now_);
    tracked_ = r.Next;
    return r.Events;
  }
  static std::vector<std::string> Keys(const std::vector<Event>& events) {
    std::vector<std::string> keys;
    for (const Event& e : events) keys.push_back(DedupKey(e));
    return keys;
  }

  std::map<std::string, state::Tracked> tracked_;
  SysTime now_ = kT0;
};

TEST_F(DiffSequence, StampedOrderLifeAnnouncesOpenedOnceMoreWhenActiveThenBillThenClose) {
  // Seated with nothing ordered yet: announced, not yet active.
  auto ev = Poll({{Row(1, kStamp), Full(0, kStamp)}});
  ASSERT_THAT(Keys(ev), ElementsAre("G1:ORDER_OPENED"));
  EXPECT_FALSE(ev[0].Reannounce);
  EXPECT_EQ(ev[0].PosReserveRef, "R-1");
  EXPECT_EQ(ev[0].ReservationCode, "RC-1");
  EXPECT_EQ(ev[0].TableCode, "5");
  EXPECT_EQ(ev[0].OrderName, "Table 5");
  EXPECT_EQ(ev[0].Guests, 3);
  ASSERT_NE(ev[0].Order, nullptr);
  const SysTime first = now_;

  // The first dish: re-announced once as active.
  ev = Poll({{Row(2, kStamp), Full(1500, kStamp)}});
  ASSERT_THAT(Keys(ev), ElementsAre("G1:ORDER_OPENED:ACTIVE"));
  EXPECT_TRUE(ev[0].Reannounce);

  // More dishes and the bill: no third announcement.
  rk7::Order billed = Full(2500, kStamp);
  billed.PrintChecks = 1;
  ev = Poll({{Row(3, kStamp), billed}});
  EXPECT_THAT(Keys(ev), ElementsAre("G1:BILL_PRINTED"));

  // The row did not change, so the poller read nothing: no events, only LastSeenAt moves.
  ev = Poll({{Row(3, kStamp), std::nullopt}});
  EXPECT_THAT(ev, IsEmpty());
  const state::Tracked& rec = tracked_.at("v12:o1");
  EXPECT_EQ(rec.FirstSeenAt, first);
  EXPECT_EQ(rec.LastSeenAt, now_);
  EXPECT_TRUE(rec.OpenedSent);
  EXPECT_TRUE(rec.ActiveSent);
  EXPECT_TRUE(rec.BillPrinted);
  EXPECT_EQ(rec.SummaryHash, 3u);

  // A second bill print is not news.
  rk7::Order reprinted = billed;
  reprinted.PrintChecks = 2;
  EXPECT_THAT(Poll({{Row(4, kStamp), reprinted}}), IsEmpty());

  rk7::Order closed = Full(2500, kStamp);
  closed.Closed = true;
  ev = Poll({{Row(5, kStamp), closed}});
  EXPECT_THAT(Keys(ev), ElementsAre("G1:ORDER_CLOSED"));
  EXPECT_THAT(tracked_, IsEmpty());
}

TEST_F(DiffSequence, FirstSeenActiveAnnouncesOnceAndOpenedPrecedesBill) {
  rk7::Order o = Full(1, kStamp);  // one kopeck is enough to be active
  o.PrintChecks = 1;
  EXPECT_THAT(Keys(Poll({{Row(1, kStamp), o}})), ElementsAre("G1:ORDER_OPENED", "G1:BILL_PRINTED"));
  o.OrderSum = 900;
  EXPECT_THAT(Poll({{Row(2, kStamp), o}}), IsEmpty());
}

TEST_F(DiffSequence, PaidWithoutSumCountsAsActive) {
  EXPECT_THAT(Keys(Poll({{Row(1, kStamp), Full(0, kStamp)}})), ElementsAre("G1:ORDER_OPENED"));
  rk7::Order o = Full(0, kStamp);
  o.PaidSum = 100;
  EXPECT_THAT(Keys(Poll({{Row(2, kStamp), o}})), ElementsAre("G1:ORDER_OPENED:ACTIVE"));
}

TEST_F(DiffSequence, OrderStampedLaterIsAnnouncedWhenTheStampIsRead) {
  rk7::Order o = Full(1500);
  o.PrintChecks = 1;
  // Unstamped: the bill event is produced (the poller drops it), no announcement.
  EXPECT_THAT(Keys(Poll({{Row(1), o}})), ElementsAre("G1:BILL_PRINTED"));
  EXPECT_FALSE(tracked_.at("v12:o1").OpenedSent);

  // The stamp appears in the row first; the full order was not read: nothing yet.
  EXPECT_THAT(Poll({{Row(1, kStamp), std::nullopt}}), IsEmpty());
  EXPECT_EQ(tracked_.at("v12:o1").PosReserveRef, "R-1");

  o.ExternalProps = kStamp;
  auto ev = Poll({{Row(2, kStamp), o}});
  ASSERT_THAT(Keys(ev), ElementsAre("G1:ORDER_OPENED"));
  EXPECT_FALSE(ev[0].Reannounce);
}

TEST_F(DiffSequence, FailedFullReadLeavesTheHashSoTheOrderIsReadAgain) {
  (void)Poll({{Row(1, kStamp), Full(0, kStamp)}});
  (void)Poll({{Row(2, kStamp), std::nullopt}});
  EXPECT_EQ(tracked_.at("v12:o1").SummaryHash, 1u);
}

TEST_F(DiffSequence, EmptyValuesNeverEraseKnownIdentity) {
  (void)Poll({{Row(1, kStamp), Full(0, kStamp)}});
  // RK7 leaves the guid and the properties out of later replies.
  rk7::Order bare = Full(1500, {}, "");
  bare.Operator = {};
  rk7::OrderSummary row = Row(2, {}, "");
  row.WaiterCode.clear();
  auto ev = Poll({{row, bare}});
  ASSERT_THAT(Keys(ev), ElementsAre("G1:ORDER_OPENED:ACTIVE"));
  EXPECT_EQ(ev[0].PosReserveRef, "R-1");
  EXPECT_EQ(ev[0].Operator.Code, "7") << "the waiter code stands in for an empty operator";
  const state::Tracked& rec = tracked_.at("v12:o1");
  EXPECT_EQ(rec.Guid, "G1");
  EXPECT_EQ(rec.PosReserveRef, "R-1");
  EXPECT_EQ(rec.ReservationCode, "RC-1");
  EXPECT_EQ(rec.WaiterCode, "7");
}

TEST_F(DiffSequence, FirstSightClosedReportsCloseFirstSightDeletedReportsNothing) {
  rk7::Order closed = Full(800, kStamp);
  closed.Closed = true;
  rk7::Order deleted = Full(800, kStamp, "G2");
  deleted.OrderIdent = "2";
  deleted.Deleted = true;
  rk7::OrderSummary deleted_row = Row(1, kStamp, "G2");
  deleted_row.OrderIdent = "2";
  auto ev = Poll({{Row(1, kStamp), closed}, {deleted_row, deleted}});
  EXPECT_THAT(Keys(ev), ElementsAre("G1:ORDER_CLOSED"));
  EXPECT_THAT(tracked_, IsEmpty());
}

// A tracked order that left the open list, by what resolving it gave.
TEST(DiffResolve, TrackedOrderMissingFromTheList) {
  state::Tracked rec;
  rec.Key = "v12:o1";
  rec.Guid = "G1";
  rec.Visit = "12";
  rec.OrderIdent = "1";
  rec.PosReserveRef = "R-1";
  rec.WaiterCode = "7";
  rec.OpenedSent = true;
  rec.LastSeenAt = kT0;

  auto with = [](auto change) {
    rk7::Order o = Full(1500);
    change(o);
    return std::optional<rk7::Order>(o);
  };
  struct Case {
    std::string Name;
    std::optional<std::optional<rk7::Order>> Fetched;  // outer nullopt: no entry
    std::vector<std::string> Keys;
    std::string Reason;
    bool VoidedButPaid;
    std::string OpCode;  // the event's operator code
    bool Kept;
  };
  const std::vector<Case> cases = {
      {"unresolved", std::nullopt, {}, "", false, "", true},
      {"lookup refused",
       std::optional<rk7::Order>(),
       {"G1:ORDER_GONE"},
       "VANISHED",
       false,
       "7",
       false},
      {"deleted unpaid",
       with([](rk7::Order& o) { o.Deleted = true; }),
       {"G1:ORDER_GONE"},
       "VOIDED",
       false,
       "7",
       false},
      {"deleted with a payment line",
       with([](rk7::Order& o) {
         o.Deleted = true;
         o.Payments = {{"Cash", 1500}};
       }),
       {"G1:ORDER_GONE"},
       "VANISHED",
       true,
       "7",
       false},
      {"deleted with paid sum",
       with([](rk7::Order& o) {
         o.Deleted = true;
         o.PaidSum = 1500;
         o.Operator = {"9", "Boris", ""};
       }),
       {"G1:ORDER_GONE"},
       "VANISHED",
       true,
       "9",
       false},
      {"closed",
       with([](rk7::Order& o) { o.Closed = true; }),
       {"G1:ORDER_CLOSED"},
       "",
       false,
       "7",
       false},
      {"still open", with([](rk7::Order&) {}), {}, "", false, "", true},
      // Found by its guid in another visit: the open list tracks it under its new key.
      {"moved to another visit",
       with([](rk7::Order& o) {
         o.Visit = "13";
         o.OrderIdent = "1";
       }),
       {},
       "",
       false,
       "",
       false},
  };
  const SysTime now = kT0 + seconds(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::map<std::string, std::optional<rk7::Order>> fetched;
    if (c.Fetched) fetched["v12:o1"] = *c.Fetched;
    DiffResult r = Diff({{"v12:o1", rec}}, {}, fetched, now);
    std::vector<std::string> keys;
    for (const Event& e : r.Events) keys.push_back(DedupKey(e));
    EXPECT_EQ(keys, c.Keys);
    if (!r.Events.empty()) {
      const Event& e = r.Events[0];
      EXPECT_EQ(e.Reason, c.Reason);
      EXPECT_EQ(e.VoidedButPaid, c.VoidedButPaid);
      EXPECT_EQ(e.Operator.Code, c.OpCode);
      EXPECT_EQ(e.PosReserveRef, "R-1");
      if (e.Type == wire::kOrderGone) {
        EXPECT_EQ(e.Order, nullptr);
        EXPECT_EQ(e.TableCode, "");
        EXPECT_EQ(e.Guests, 0);
      }
    }
    EXPECT_EQ(r.Next.contains("v12:o1"), c.Kept);
    if (c.Kept) {
      // Only an order RK7 confirmed open counts as seen now.
      EXPECT_EQ(r.Next.at("v12:o1").LastSeenAt, c.Fetched ? now : kT0);
    }
  }
}

TEST(DiffResolve, StampReadOnResolveReachesTheEvent) {
  state::Tracked rec;
  rec.Key = "v12:o1";
  rec.Visit = "12";
  rec.OrderIdent = "1";
  rk7::Order closed = Full(1500, kStamp);
  closed.Closed = true;
  DiffResult r = Diff({{"v12:o1", rec}}, {}, {{"v12:o1", closed}}, kT0);
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_TRUE(Addressable(r.Events[0]));
  EXPECT_EQ(r.Events[0].Guid, "G1");
  EXPECT_EQ(r.Events[0].ReservationCode, "RC-1");
}

TEST(DiffListed, TrackedOrderListedDeletedIsGone) {
  state::Tracked rec;
  rec.Key = "v12:o1";
  rec.Guid = "G1";
  rec.PosReserveRef = "R-1";
  rk7::Order deleted = Full(0, kStamp);
  deleted.Deleted = true;
  DiffResult r = Diff({{"v12:o1", rec}}, {{Row(9, kStamp), deleted}}, {}, kT0);
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(DedupKey(r.Events[0]), "G1:ORDER_GONE");
  EXPECT_EQ(r.Events[0].Reason, "VOIDED");
  EXPECT_EQ(r.Events[0].Operator.Code, "7");
  EXPECT_THAT(r.Next, IsEmpty());
}

// The diff takes the tracked records over into the next set; a key the till lists twice must
// still start from its tracked record both times, and what is not listed stays as it was.
TEST(DiffListed, AKeyListedTwiceStartsFromItsTrackedRecordBothTimes) {
  state::Tracked listed;
  listed.Key = "v12:o1";
  listed.Guid = "G1";
  listed.Visit = "12";
  listed.OrderIdent = "1";
  listed.PosReserveRef = "R-1";
  listed.FirstSeenAt = kT0;
  listed.OpenedSent = true;
  state::Tracked away = listed;
  away.Key = "v13:o1";
  away.Guid = "G2";
  away.Visit = "13";
  std::map<std::string, state::Tracked> tracked = {{listed.Key, listed}, {away.Key, away}};
  const SysTime now = kT0 + seconds(30);
  DiffResult r =
      Diff(std::move(tracked),
           {{Row(1, kStamp), std::nullopt}, {Row(2, kStamp), Full(100, kStamp)}}, {}, now);
  // Had the second row been taken for a new order, it would be announced afresh.
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(DedupKey(r.Events[0]), "G1:ORDER_OPENED:ACTIVE");
  ASSERT_EQ(r.Next.size(), 2u);
  const state::Tracked& next = r.Next.at("v12:o1");
  EXPECT_EQ(next.FirstSeenAt, kT0);
  EXPECT_EQ(next.LastSeenAt, now);
  EXPECT_EQ(next.SummaryHash, 2u);
  EXPECT_TRUE(next.ActiveSent);
  EXPECT_EQ(r.Next.at("v13:o1"), away);
}

TEST(EventKeys, AddressableAndDedupKey) {
  struct Case {
    Event E;
    bool Addressable;
    std::string Dedup;
  };
  auto ev = [](std::string guid, std::string ref, std::string code, bool again) {
    Event e;
    e.Type = std::string(wire::kOrderOpened);
    e.Key = "v3:o4";
    e.Guid = std::move(guid);
    e.PosReserveRef = std::move(ref);
    e.ReservationCode = std::move(code);
    e.Reannounce = again;
    return e;
  };
  const std::vector<Case> cases = {
      {ev("G", "R", "", false), true, "G:ORDER_OPENED"},
      {ev("G", "", "C", true), true, "G:ORDER_OPENED:ACTIVE"},
      {ev("", "", "", false), false, "v3:o4:ORDER_OPENED"},
      {ev("", "R", "", true), true, "v3:o4:ORDER_OPENED:ACTIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Dedup);
    EXPECT_EQ(Addressable(c.E), c.Addressable);
    EXPECT_EQ(DedupKey(c.E), c.Dedup);
  }
}

// Grown far past the size it was made for, the set still finds every key once, and only those.
TEST(KeySetTest, KeepsEveryKeyOnceAcrossGrowth) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i)
    keys.push_back("v" + std::to_string(i % 97) + ":o" + std::to_string(i));
  internal::KeySet set(1);
  for (const std::string& k : keys) EXPECT_TRUE(set.insert(k)) << k;
  for (const std::string& k : keys) EXPECT_FALSE(set.insert(k)) << k;
  EXPECT_EQ(set.size(), keys.size());
  for (const std::string& k : keys) EXPECT_TRUE(set.contains(k)) << k;
  EXPECT_FALSE(set.contains("v0:o3000"));
  EXPECT_FALSE(set.contains(""));
  EXPECT_TRUE(set.insert(""));
  EXPECT_TRUE(set.contains(""));
}

}  // namespace
}  // namespace tavrix::poll
