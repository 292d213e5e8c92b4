#include "poll/holds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/log_testing.h"
#include "base/text.h"
#include "base/wait_testing.h"
#include "rk7/errors.h"
#include "rk7/xml.h"

namespace tavrix::poll {
namespace {

using namespace std::chrono_literals;

// Accepts every report unless told to fail the next ones; keeps the JSON of every attempt.
class FakeSender : public HoldsSender {
 public:
  Status PostTableHolds(std::stop_token, const wire::TableHoldsRequest& req) override {
    std::lock_guard lock(mu_);
    posted_.push_back(wire::ToJSON(req));
    if (fail_all_) {
      RetryAfterDetail d;
      d.retry_after = retry_after_;
      return Fail(Error("backend: table holds: HTTP 503").WithDetail(d));
    }
    return Ok();
  }
  void RetryAfter(std::optional<Duration> d) {
    std::lock_guard lock(mu_);
    retry_after_ = d;
  }
  void FailAll(bool fail) {
    std::lock_guard lock(mu_);
    fail_all_ = fail;
  }
  std::vector<std::string> Posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return posted_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> posted_;
  bool fail_all_ = false;
  std::optional<Duration> retry_after_;
};

// RK7 answering every request (only reservation parameter reads come from the reporter)
// with the parameters set, or failing.
class FakeRK7 : public rk7::Doer {
 public:
  Result<rk7::NodePtr> Do(std::stop_token, std::string_view) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (!reply_) return Fail(rk7::MakeError(rk7::ErrKind::kUnreachable, "connection refused"));
    return rk7::ParseXML(*reply_);
  }
  // Take-table and default reservation times in minutes.
  void Params(int take, int def) {
    std::lock_guard lock(mu_);
    reply_ = fmt::format(R"(<RK7QueryResult Status="Ok"><RK7Reference><Items>)"
                         R"(<Item Parameter="ReservTakeTableTime" TimeValue="{}"/>)"
                         R"(<Item Parameter="DefaultReservDuration" TimeValue="{}"/>)"
                         R"(</Items></RK7Reference></RK7QueryResult>)",
                         take * 60000, def * 60000);
  }
  void Down() {
    std::lock_guard lock(mu_);
    reply_.reset();
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> reply_;
  int calls_ = 0;
};

rk7::OrderSummary Row(std::string guid, std::string table) {
  rk7::OrderSummary r;
  r.Guid = std::move(guid);
  r.Visit = "1";
  r.OrderIdent = "1";
  r.TableIdent = std::move(table);
  r.CreateTime = "2026-12-15T18:30:00";
  return r;
}

std::string HoldsJSON(const std::vector<wire::TableHold>& holds) {
  wire::TableHoldsRequest req;
  req.holds = holds;
  return wire::ToJSON(req);
}

TEST(HoldsFromSummariesTest, KeepsHeldRowsInListOrder) {
  rk7::OrderSummary order = Row("{G1}", "1001");
  order.GuestCnt = 4;
  order.DurationMinutes = 90;  // an ordinary order never reports a duration
  order.ExternalProps = {{"posReserveRef", "R-77"}, {"reservationCode", "AB12"}};
  rk7::OrderSummary reserve = Row("{G2}", "1002");
  reserve.Reserve = true;
  reserve.DurationMinutes = 120;
  rk7::OrderSummary reserve_no_duration = Row("{G3}", "1003");
  reserve_no_duration.Reserve = true;

  struct Case {
    const char* Name;
    rk7::OrderSummary Row;
    const char* Hold;  // JSON of the hold, or nullptr when the row yields none
  };
  auto with = [](rk7::OrderSummary r, auto change) {
    change(r);
    return r;
  };
  const Case cases[] = {
      {"order", order,
       R"({"posOrderRef":"{G1}","posTableRef":"1001","kind":"ORDER","startsAt":"2026-12-15T18:30:00",)"
       R"("guestCount":4,"posReserveRef":"R-77","reservationCode":"AB12"})"},
      {"reservation", reserve,
       R"({"posOrderRef":"{G2}","posTableRef":"1002","kind":"RESERVE","startsAt":"2026-12-15T18:30:00",)"
       R"("durationMinutes":120})"},
      {"reservation without duration", reserve_no_duration,
       R"({"posOrderRef":"{G3}","posTableRef":"1003","kind":"RESERVE","startsAt":"2026-12-15T18:30:00"})"},
      {"finished", with(order, [](auto& r) { r.Finished = true; }), nullptr},
      {"visit finished", with(order, [](auto& r) { r.VisitFinished = true; }), nullptr},
      {"no table", with(order, [](auto& r) { r.TableIdent.clear(); }), nullptr},
      {"no guid", with(order, [](auto& r) { r.Guid.clear(); }), nullptr},
      {"no create time", with(order, [](auto& r) { r.CreateTime.clear(); }), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto holds = HoldsFromSummaries({c.Row});
    if (c.Hold == nullptr) {
      EXPECT_TRUE(holds.empty());
    } else {
      EXPECT_EQ(HoldsJSON(holds), fmt::format(R"({{"holds":[{}]}})", c.Hold));
    }
  }

  // Left-out rows do not disturb the order of the others.
  std::vector<rk7::OrderSummary> all;
  for (const Case& c : cases) all.push_back(c.Row);
  std::vector<std::string> refs;
  for (const auto& h : HoldsFromSummaries(all)) refs.push_back(h.pos_order_ref);
  EXPECT_THAT(refs, ::testing::ElementsAre("{G1}", "{G2}", "{G3}"));
}

TEST(HashRequestTest, AnyChangeOfTheReportChangesTheHash) {
  const auto base_holds = HoldsFromSummaries({Row("{A}", "1"), Row("{B}", "2")});
  const uint64_t base = hashRequest(15, 120, base_holds);

  wire::TableHoldsRequest req;
  req.take_table_minutes = 15;
  req.default_reserve_minutes = 120;
  req.holds = base_holds;
  EXPECT_EQ(base, text::Fnv1a64(wire::ToJSON(req))) << "not the hash of the posted JSON";
  EXPECT_EQ(base, hashRequest(15, 120, HoldsFromSummaries({Row("{A}", "1"), Row("{B}", "2")})));

  auto moved = base_holds;
  moved[1].pos_table_ref = "3";
  auto guests = base_holds;
  guests[0].guest_count = 2;
  const std::vector<wire::TableHold> swapped = {base_holds[1], base_holds[0]};
  struct Case {
    const char* Name;
    uint64_t Hash;
  };
  const Case cases[] = {
      {"table moved", hashRequest(15, 120, moved)},
      {"guest count", hashRequest(15, 120, guests)},
      {"row order", hashRequest(15, 120, swapped)},
      {"one hold fewer", hashRequest(15, 120, {base_holds[0]})},
      {"no holds", hashRequest(15, 120, {})},
      {"take-table minutes", hashRequest(20, 120, base_holds)},
      {"default reserve minutes", hashRequest(15, 60, base_holds)},
      {"take-table minutes absent", hashRequest(std::nullopt, 120, base_holds)},
      {"take-table minutes zero", hashRequest(0, 120, base_holds)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_NE(c.Hash, base);
  }
  EXPECT_NE(hashRequest(std::nullopt, 120, base_holds), hashRequest(0, 120, base_holds));
}

class HoldsReporterTest : public ::testing::Test {
 protected:
  HoldsReporterTest() { rk7_.Params(15, 120); }

  // Ticks at start + offset.
  void TickAt(Duration offset) { reporter_.tick({}, start_ + offset); }

  std::vector<log::Record> Logs(std::string_view msg) const { return logs_->WithMessage(msg); }

  const std::vector<rk7::OrderSummary> one_ = {Row("{A}", "1001")};
  const std::vector<rk7::OrderSummary> two_ = {Row("{A}", "1001"), Row("{B}", "1002")};
  ManualClock clock_{SysTime(std::chrono::seconds(1'800'000'000))};
  const HoldsReporter::MonoTime start_ = clock_.Monotonic();
  FakeSender sender_;
  FakeRK7 rk7_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  HoldsReporter reporter_{{.Backend = sender_,
                           .RK7 = rk7_,
                           .Log = log::Logger(logs_),
                           .Clock = clock_,
                           .Refresh = 300s,
                           .ParamsRefresh = 600s}};
};

TEST_F(HoldsReporterTest, NothingHappensBeforeTheFirstList) {
  TickAt(0s);
  TickAt(1000s);
  EXPECT_EQ(sender_.Count(), 0u);
  EXPECT_EQ(rk7_.Calls(), 0) << "parameters read before any list was offered";
  EXPECT_FALSE(reporter_.snapshot().second);
}

TEST_F(HoldsReporterTest, UnchangedListsAreReportedOnceAndRepeatedEveryRefresh) {
  // The poller offers the same list every 7 seconds, each offer followed by a tick.
  std::vector<int> posted_at;
  for (int t = 0; t <= 910; t += 7) {
    reporter_.Offer(one_);
    size_t before = sender_.Count();
    TickAt(std::chrono::seconds(t));
    if (sender_.Count() > before) posted_at.push_back(t);
  }
  EXPECT_THAT(posted_at, ::testing::ElementsAre(0, 301, 602, 903));
  const auto posted = sender_.Posted();
  EXPECT_EQ(posted.front(),
            R"({"takeTableMinutes":15,"defaultReserveMinutes":120,"holds":[{"posOrderRef":"{A}",)"
            R"("posTableRef":"1001","kind":"ORDER","startsAt":"2026-12-15T18:30:00"}]})");
  for (const auto& p : posted) EXPECT_EQ(p, posted.front());
  // Parameters at the first tick and once ParamsRefresh has passed.
  EXPECT_EQ(rk7_.Calls(), 2);
  // A repeat of the same content is not news.
  auto reported = Logs("table holds reported");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(log::FindAttr(reported[0], "holds")->Text(), "1");
}

TEST_F(HoldsReporterTest, ChangesAreReportedAtTheNextTickAndAnEmptyListOnce) {
  reporter_.Offer(one_);
  TickAt(0s);
  reporter_.Offer(two_);
  TickAt(7s);
  reporter_.Offer({});
  TickAt(14s);
  reporter_.Offer({});
  TickAt(21s);
  const auto posted = sender_.Posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_THAT(posted[1], ::testing::HasSubstr(R"("posOrderRef":"{B}")"));
  EXPECT_THAT(posted[2], ::testing::EndsWith(R"("holds":[]})"));
  auto reported = Logs("table holds reported");
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(log::FindAttr(reported[2], "holds")->Text(), "0");
}

TEST_F(HoldsReporterTest, ParametersAreReusedForParamsRefreshEvenAfterAFailedRead) {
  rk7_.Down();
  reporter_.Offer(one_);
  TickAt(0s);
  ASSERT_EQ(rk7_.Calls(), 1);
  ASSERT_EQ(Logs("rk7 reservation parameters read failed").size(), 1u);
  EXPECT_EQ(log::FindAttr(Logs("rk7 reservation parameters read failed")[0], "error")->Text(),
            "rk7 UNREACHABLE: connection refused");
  // The report goes out anyway, without parameters.
  ASSERT_EQ(sender_.Count(), 1u);
  EXPECT_THAT(sender_.Posted()[0], ::testing::StartsWith(R"({"holds":[)"));

  rk7_.Params(15, 120);
  TickAt(300s);  // a repeat; the failed read is not retried yet
  TickAt(599s);
  EXPECT_EQ(rk7_.Calls(), 1);
  EXPECT_EQ(sender_.Count(), 2u);

  TickAt(600s);  // read again; the new parameters change the report, so it goes out at once
  EXPECT_EQ(rk7_.Calls(), 2);
  ASSERT_EQ(sender_.Count(), 3u);
  EXPECT_THAT(sender_.Posted()[2],
              ::testing::StartsWith(R"({"takeTableMinutes":15,"defaultReserveMinutes":120,)"));

  rk7_.Down();
  TickAt(1200s);  // the read fails: the last known parameters are kept
  TickAt(1201s);
  EXPECT_EQ(rk7_.Calls(), 3);
  ASSERT_EQ(sender_.Count(), 4u);
  EXPECT_EQ(sender_.Posted()[3], sender_.Posted()[2]);
  EXPECT_EQ(Logs("table holds reported").size(), 2u);
}

TEST_F(HoldsReporterTest, FailedReportsBackOffAndDoNothingMeanwhile) {
  sender_.FailAll(true);
  reporter_.Offer(one_);
  std::vector<int> attempts;
  std::vector<int> reads;
  for (int t = 0; t <= 1100; ++t) {
    size_t before = sender_.Count();
    int reads_before = rk7_.Calls();
    TickAt(std::chrono::seconds(t));
    if (sender_.Count() > before) attempts.push_back(t);
    if (rk7_.Calls() > reads_before) reads.push_back(t);
  }
  EXPECT_THAT(attempts, ::testing::ElementsAre(0, 15, 45, 105, 225, 465, 765, 1065));
  std::vector<std::string> backoffs;
  for (const auto& r : Logs("table holds report failed")) {
    backoffs.push_back(log::FindAttr(r, "backoff")->Text());
    EXPECT_EQ(log::FindAttr(r, "holds")->Text(), "1");
    EXPECT_EQ(log::FindAttr(r, "error")->Text(), "backend: table holds: HTTP 503");
  }
  EXPECT_THAT(backoffs,
              ::testing::ElementsAre("15s", "30s", "1m0s", "2m0s", "4m0s", "5m0s", "5m0s", "5m0s"));
  // No parameter read inside a back-off: the one due at 600 s waits for the attempt at 765 s.
  EXPECT_THAT(reads, ::testing::ElementsAre(0, 765));
  EXPECT_TRUE(Logs("table holds reported").empty());
}

// The backend's Retry-After stretches a shorter back-off; a longer back-off still rules.
TEST_F(HoldsReporterTest, RetryAfterHoldsReportsBackLongerThanTheBackOff) {
  sender_.FailAll(true);
  sender_.RetryAfter(100s);
  reporter_.Offer(one_);
  std::vector<int> attempts;
  for (int t = 0; t <= 700; ++t) {
    if (t == 300) sender_.RetryAfter(10s);
    size_t before = sender_.Count();
    TickAt(std::chrono::seconds(t));
    if (sender_.Count() > before) attempts.push_back(t);
  }
  // 100 s instead of 15 and 30, then 100 s again instead of 60; from 300 s on the back-off
  // (120 s, 240 s) is the longer one.
  EXPECT_THAT(attempts, ::testing::ElementsAre(0, 100, 200, 300, 420, 660));
}

TEST_F(HoldsReporterTest, TheNewestListIsPostedWhenTheBackOffEndsAndSuccessResetsIt) {
  reporter_.Offer(one_);
  TickAt(0s);
  sender_.FailAll(true);
  reporter_.Offer(two_);
  TickAt(7s);  // fails: back off until 22 s
  ASSERT_EQ(sender_.Count(), 2u);
  sender_.FailAll(false);
  reporter_.Offer({});
  TickAt(14s);
  reporter_.Offer(one_);
  reporter_.Offer(two_);
  TickAt(21s);
  EXPECT_EQ(sender_.Count(), 2u) << "posted during the back-off";
  reporter_.Offer({Row("{C}", "1003")});
  TickAt(22s);
  ASSERT_EQ(sender_.Count(), 3u);
  EXPECT_THAT(sender_.Posted()[2], ::testing::HasSubstr(R"("holds":[{"posOrderRef":"{C}")"));

  // The success reset the back-off: the next failure waits 15 s again.
  sender_.FailAll(true);
  reporter_.Offer(one_);
  TickAt(30s);
  auto failed = Logs("table holds report failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(log::FindAttr(failed[1], "backoff")->Text(), "15s");
}

TEST_F(HoldsReporterTest, AFailureAfterCancellationNeitherLogsNorBacksOff) {
  sender_.FailAll(true);
  reporter_.Offer(one_);
  std::stop_source stop;
  stop.request_stop();
  reporter_.tick(stop.get_token(), start_);
  EXPECT_EQ(sender_.Count(), 1u);
  EXPECT_TRUE(Logs("table holds report failed").empty());
  sender_.FailAll(false);
  TickAt(1s);
  EXPECT_EQ(sender_.Count(), 2u) << "a cancelled attempt started a back-off";
}

TEST_F(HoldsReporterTest, RunTicksOnEveryOfferAndEveryRefreshUntilStopped) {
  std::jthread loop([this](std::stop_token st) { reporter_.Run(st); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  reporter_.Offer(one_);
  ASSERT_TRUE(WaitUntil([&] { return sender_.Count() == 1; })) << "no report after the offer";
  reporter_.Offer(two_);
  ASSERT_TRUE(WaitUntil([&] { return sender_.Count() == 2; })) << "no report after a change";
  EXPECT_THAT(sender_.Posted()[1], ::testing::HasSubstr(R"("posOrderRef":"{B}")"));

  // Unchanged and without offers, the timer brings the repeat.
  ASSERT_TRUE(WaitUntil([&] { return clock_.Waiters() == 1; }));
  clock_.Advance(300s);
  ASSERT_TRUE(WaitUntil([&] { return sender_.Count() == 3; })) << "no repeat after Refresh";
  EXPECT_EQ(sender_.Posted()[2], sender_.Posted()[1]);

  loop.request_stop();
  loop.join();
}

// The back-off, the repeat and the parameter refresh are measured on the monotonic clock: a
// wall clock stepped back by an hour silences nothing.
TEST_F(HoldsReporterTest, AWallClockSteppedBackDelaysNoTimer) {
  std::jthread loop([this](std::stop_token st) { reporter_.Run(st); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  sender_.FailAll(true);
  reporter_.Offer(one_);
  ASSERT_TRUE(WaitUntil([&] { return sender_.Count() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return clock_.Waiters() == 1; }));

  clock_.Set(clock_.Now() - 1h);
  sender_.FailAll(false);
  clock_.Advance(16s);  // past the 15 s back-off: the held list goes without a new offer
  ASSERT_TRUE(WaitUntil([&] { return sender_.Count() == 2; })) << "the back-off outlived 15 s";
  EXPECT_EQ(sender_.Posted()[1], sender_.Posted()[0]);

  // The unchanged report is repeated one Refresh later, and the parameters are read again
  // after ParamsRefresh, both by the monotonic clock.
  clock_.Set(clock_.Now() - 1h);
  const int reads = rk7_.Calls();
  ASSERT_TRUE(WaitUntil([&] { return clock_.Waiters() == 1; }));
  clock_.Advance(300s);
  ASSERT_TRUE(WaitUntil([&] { return sender_.Count() == 3; })) << "no repeat after Refresh";
  ASSERT_TRUE(WaitUntil([&] { return clock_.Waiters() == 1; }));
  clock_.Advance(300s);
  ASSERT_TRUE(WaitUntil([&] { return sender_.Count() == 4; }));
  EXPECT_EQ(rk7_.Calls(), reads + 1) << "parameters not refreshed after ParamsRefresh";

  loop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace tavrix::poll
