/*
 * Drives TermSync against a scripted page source, a store opened in a temporary directory, a
 * capturing logger and a manual clock. The tests of single passes call syncOnce on their own
 * thread, then compare the fetched revisions, the stored cursor, the mirror and the log. The last
 * two tests start Run on a second thread and move time by hand. There each step first waits until
 * the loop is parked on the clock, because only then are the fetch counts settled and does an
 * advance count towards the current wait.
 */
#include "poll/terms_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_testing.h"
#include "base/temp_dir_testing.h"
#include "base/wait_testing.h"
#include "discount/terms.h"

namespace tavrix::poll {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

discount::Terms T(std::string code, int64_t revision) {
  discount::Terms t;
  t.ReservationCode = std::move(code);
  t.Eligible = true;
  t.Percent = 10;
  t.Revision = revision;
  return t;
}

wire::ReservationTermsPage Page(int64_t revision, bool more, std::vector<discount::Terms> terms,
                                bool full = false) {
  // The page is filled by position, with the full-resync flag before the has-more flag, the
  // reverse of this function's parameters. Swapping the two would still compile.
  return {revision, full, more, std::move(terms)};
}

// Answers each `since` from a table of pages; a `since` it has no page for gets an empty
// page at that revision, as a backend with nothing new would.
class FakeSource : public TermsPageSource {
 public:
  Result<wire::ReservationTermsPage> FetchReservationTerms(std::stop_token, int64_t since,
                                                           int limit) override {
    std::lock_guard lock(mu_);
    // Recorded before the answer is chosen, so failed fetches are counted too.
    sinces_.push_back(since);
    limits_.push_back(limit);
    // A failure wins over a page scripted for the same `since`, so that page is served only after
    // the failure is removed.
    if (auto f = Failures.find(since); f != Failures.end()) return Fail(f->second);
    if (auto p = Pages.find(since); p != Pages.end()) return p->second;
    return Page(since, false, {});
  }

  std::vector<int64_t> TakeSinces() {
    std::lock_guard lock(mu_);
    // Empties the record, so each call returns just the fetches since the previous one, and
    // Fetches starts again from zero.
    return std::exchange(sinces_, {});
  }
  size_t Fetches() {
    std::lock_guard lock(mu_);
    return sinces_.size();
  }
  std::vector<int> Limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

  // Set up before the loop runs.
  std::map<int64_t, wire::ReservationTermsPage> Pages;
  // An entry keeps failing its `since` until it is removed. Tests change the maps without taking
  // mu_, so they may do so only while no fetch can be running.
  std::map<int64_t, Error> Failures;

 private:
  std::mutex mu_;
  std::vector<int64_t> sinces_;
  std::vector<int> limits_;
};

class TermSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(state::Store::Open(tmp_.path() / "state.db")).value();
    sync_ = std::make_unique<TermSync>(TermSync::Deps{.Backend = source_,
                                                      .State = *store_,
                                                      .Cfg = cfg_,
                                                      .Log = log::Logger(capture_),
                                                      .Clock = clock_});
  }

  // Takes raw text so that a test can store a cursor TermSync would not write itself. The key is
  // spelled out instead of using kCursorKey, so changing that constant breaks the tests that go
  // through here.
  void SetCursor(std::string_view text) { ASSERT_TRUE(store_->PutMeta("termsCursor", text)); }
  std::string StoredCursor() { return store_->GetMeta("termsCursor"); }
  bool Mirrored(std::string_view code) { return store_->TermsFor("", code).has_value(); }
  std::string Attr(const log::Record& r, std::string_view key) {
    const log::Value* v = log::FindAttr(r, key);
    // The marker keeps a missing attribute distinct from one whose text is empty.
    return v == nullptr ? "<absent>" : v->Text();
  }

  TempDir tmp_{"tavrix-terms"};
  std::unique_ptr<state::Store> store_;
  FakeSource source_;
  config::Runtime cfg_{config::Bootstrap{}, config::Remote{}};
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  ManualClock clock_;
  // Declared last and so destroyed first: it holds references to the store, source, configuration
  // and clock above.
  std::unique_ptr<TermSync> sync_;
};

TEST_F(TermSyncTest, CursorTextIsReadLeniently) {
  struct Case {
    std::string Text;
    int64_t Want;
  };
  // Only the ends are trimmed and a valid prefix is not enough, so "4 2" and "12abc" both give 0.
  // The twenty-digit number exceeds int64_t and gives 0 rather than being clamped, while the
  // largest int64_t is kept.
  const Case cases[] = {
      {"42", 42},
      {" 42 ", 42},
      {"\t7\n", 7},
      {"", 0},
      {"abc", 0},
      {"-3", 0},
      {"12abc", 0},
      {"4 2", 0},
      {"99999999999999999999", 0},
      {"+8", 8},
      {"9223372036854775807", 9223372036854775807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.Text + "\"");
    EXPECT_EQ(TermSync::parseCursor(c.Text), c.Want);
  }
  SetCursor(" 42 ");
  EXPECT_EQ(sync_->cursor(), 42);
}

TEST_F(TermSyncTest, ARecordTheMirrorCannotReadIsSkippedAndTheCursorMovesOn) {
  wire::ReservationTermsPage page;
  ASSERT_TRUE(wire::FromJSON(
      R"({"revision":8,"hasMore":false,"terms":[
          {"reservationCode":"R-1","discountEligible":true,"discountPercent":12.5,"revision":7},
          {"reservationCode":"R-2","discountEligible":true,"discountPercent":10,"revision":8}]})",
      &page));
  source_.Pages[0] = page;
  sync_->syncOnce({});
  // The cursor takes the page's revision, 8, which also passes R-1's revision 7, so the refused
  // record is not asked for again.
  EXPECT_EQ(StoredCursor(), "8");
  EXPECT_FALSE(Mirrored("R-1"));
  EXPECT_TRUE(Mirrored("R-2"));
  auto warned = capture_->WithMessage("discount terms record unreadable, skipped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(Attr(warned[0], "error"), ::testing::HasSubstr("discountPercent"));
  sync_->syncOnce({});
  EXPECT_EQ(source_.TakeSinces(), (std::vector<int64_t>{0, 8}));
}

TEST_F(TermSyncTest, ALongBacklogIsPulledTwentyPagesAPass) {
  for (int64_t rev = 1; rev <= 25; ++rev) {
    // The pages form a chain: the one for `since` 0 has revision 1, and so on up to `since` 24,
    // whose revision 25 ends the backlog.
    source_.Pages[rev - 1] = Page(rev, rev < 25, {T("R" + std::to_string(rev), rev)});
  }
  sync_->syncOnce({});
  std::vector<int64_t> first = source_.TakeSinces();
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front(), 0);
  EXPECT_EQ(first.back(), 19);
  // The page limit ends the pass although the twentieth page announced more. The cursor is stored
  // after each page, so the next pass resumes at 20.
  EXPECT_EQ(StoredCursor(), "20");
  EXPECT_EQ(store_->TermsCount(), 20);
  EXPECT_THAT(source_.Limits(), ::testing::Each(200));
  auto updated = capture_->WithMessage("discount mirror updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].level, log::kInfo);
  EXPECT_EQ(Attr(updated[0], "pulled"), "20");
  EXPECT_EQ(Attr(updated[0], "cursor"), "20");
  EXPECT_EQ(Attr(updated[0], "mirrored"), "20");

  capture_->Clear();
  sync_->syncOnce({});
  // The page for 24 says there is no more, so this pass ends after five fetches without asking
  // from 25.
  EXPECT_THAT(source_.TakeSinces(), ElementsAre(20, 21, 22, 23, 24));
  EXPECT_EQ(StoredCursor(), "25");
  EXPECT_EQ(store_->TermsCount(), 25);
  ASSERT_EQ(capture_->WithMessage("discount mirror updated").size(), 1u);
  EXPECT_EQ(Attr(capture_->WithMessage("discount mirror updated")[0], "pulled"), "5");

  // Nothing new: one fetch, nothing logged.
  capture_->Clear();
  sync_->syncOnce({});
  EXPECT_THAT(source_.TakeSinces(), ElementsAre(25));
  EXPECT_THAT(capture_->Records(), IsEmpty());
}

TEST_F(TermSyncTest, RecordsWithoutReservationCodeAreCountedButNotStored) {
  source_.Pages[0] = Page(12, false, {T("", 11), T("", 12)});
  sync_->syncOnce({});
  EXPECT_EQ(store_->TermsCount(), 0);
  EXPECT_EQ(StoredCursor(), "12");
  auto updated = capture_->WithMessage("discount mirror updated");
  ASSERT_EQ(updated.size(), 1u);
  // The count is the size of the page's list, whatever the store kept, so it is 2 while the mirror
  // holds 0.
  EXPECT_EQ(Attr(updated[0], "pulled"), "2");
  EXPECT_EQ(Attr(updated[0], "mirrored"), "0");
}

TEST_F(TermSyncTest, AnIncrementalPageNeverMovesTheCursorBack) {
  SetCursor("40");
  source_.Pages[40] = Page(35, false, {T("LATE", 35)});
  sync_->syncOnce({});
  EXPECT_TRUE(Mirrored("LATE"));
  // Revision 35 is not above 40 and the page is no full resync, so its terms are stored but the
  // cursor is not written.
  EXPECT_EQ(StoredCursor(), "40");
}

TEST_F(TermSyncTest, AFullResyncReplacesTheMirror) {
  ASSERT_TRUE(store_->PutTermsBatch(false, {T("OLD1", 3), T("OLD2", 7)}));
  SetCursor("7");
  // An empty full page still goes to the store, where replacing the mirror with nothing removes
  // both old records.
  source_.Pages[7] = Page(9, false, {}, /*full=*/true);
  sync_->syncOnce({});
  EXPECT_EQ(store_->TermsCount(), 0);
  EXPECT_FALSE(Mirrored("OLD1"));
  EXPECT_EQ(StoredCursor(), "9");
  EXPECT_THAT(capture_->Records(), IsEmpty());  // nothing pulled
}

// The backend's revisions started again (or the agent now talks to another backend) while the
// stored cursor stayed: the resync's own revisions are lower than the cursor, and the pass
// must still walk the whole resync instead of asking for its first page again and again.
TEST_F(TermSyncTest, AFullResyncBelowAStaleCursorIsFollowedToItsEnd) {
  ASSERT_TRUE(store_->PutTermsBatch(false, {T("STALE", 480)}));
  SetCursor("500");
  source_.Pages[500] = Page(10, true, {T("A", 5), T("B", 10)}, /*full=*/true);
  // Only the first page is marked full. This one and the next add to A and B instead of replacing
  // them, which gives four records in the end.
  source_.Pages[10] = Page(20, true, {T("C", 20)});
  source_.Pages[20] = Page(30, false, {T("D", 30)});

  sync_->syncOnce({});
  EXPECT_THAT(source_.TakeSinces(), ElementsAre(500, 10, 20));
  EXPECT_EQ(StoredCursor(), "30");
  EXPECT_EQ(store_->TermsCount(), 4);
  for (const char* code : {"A", "B", "C", "D"}) EXPECT_TRUE(Mirrored(code)) << code;
  EXPECT_FALSE(Mirrored("STALE"));

  sync_->syncOnce({});
  EXPECT_THAT(source_.TakeSinces(), ElementsAre(30));
  EXPECT_EQ(store_->TermsCount(), 4);
}

TEST_F(TermSyncTest, AFailedFetchKeepsWhatEarlierPagesBrought) {
  source_.Pages[0] = Page(1, true, {T("P1", 1)});
  source_.Pages[1] = Page(2, true, {T("P2", 2)});
  // Keyed by the cursor the second page leaves, so the third fetch fails after two pages are
  // already stored.
  source_.Failures.emplace(2, Error("backend: GET terms: HTTP 503"));
  sync_->syncOnce({});
  EXPECT_THAT(source_.TakeSinces(), ElementsAre(0, 1, 2));
  EXPECT_EQ(StoredCursor(), "2");
  EXPECT_TRUE(Mirrored("P1"));
  EXPECT_TRUE(Mirrored("P2"));
  auto failed = capture_->WithMessage("discount terms sync failed, keeping the existing mirror");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::kWarn);
  // The warning carries the cursor the failed fetch used, not the 0 the pass began with.
  EXPECT_EQ(Attr(failed[0], "cursor"), "2");
  EXPECT_EQ(Attr(failed[0], "mirrored"), "2");
  EXPECT_EQ(Attr(failed[0], "error"), "backend: GET terms: HTTP 503");

  // The next pass starts where the failed one stopped.
  source_.Failures.clear();
  source_.Pages[2] = Page(3, false, {T("P3", 3)});
  sync_->syncOnce({});
  EXPECT_THAT(source_.TakeSinces(), ElementsAre(2));
  EXPECT_EQ(StoredCursor(), "3");

  // A fetch cut short by shutdown is not worth a warning.
  capture_->Clear();
  source_.Failures.emplace(3, Error("backend: cancelled"));
  std::stop_source stop;
  stop.request_stop();
  // The source ignores the token and returns the scripted error. syncOnce then sees the stop
  // request and returns before it logs or notes a server wait.
  sync_->syncOnce(stop.get_token());
  EXPECT_THAT(capture_->Records(), IsEmpty());
}

TEST_F(TermSyncTest, RunPassesAtOnceThenEveryInterval) {
  std::jthread loop([this](std::stop_token st) { sync_->Run(st); });
  // A waiter on the clock means the first pass is over, and that the current wait was entered with
  // the old interval.
  ASSERT_TRUE(clock_.AwaitWaiters(1)) << "the loop never waited";
  EXPECT_EQ(source_.Fetches(), 1u);

  // The default interval is 60 s; a new remote interval counts from the next wait on.
  config::Remote remote;
  remote.DiscountSyncSeconds = 15;
  cfg_.SetRemote(remote);
  clock_.Advance(59s);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(source_.Fetches(), 1u);
  clock_.Advance(1s);
  // The advance wakes the loop on its own thread, so the second fetch has to be awaited, not
  // checked at once.
  ASSERT_TRUE(WaitUntil([&] { return source_.Fetches() == 2; })) << "no pass after 60 s";
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(14s);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(source_.Fetches(), 2u);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return source_.Fetches() == 3; })) << "no pass after 15 s";

  ASSERT_TRUE(clock_.AwaitWaiters(1));
  loop.request_stop();
  loop.join();
  // Cancelling the wait ends Run without a further pass, so the count stays at 3 after the join.
  EXPECT_EQ(source_.Fetches(), 3u);
}

}  // namespace
}  // namespace tavrix::poll

namespace tavrix::poll {
namespace {

// A busy backend's Retry-After pushes the next pass past the interval; a success lets the
// interval rule again.
TEST_F(TermSyncTest, RunWaitsOutTheRetryAfterOfAFailedFetch) {
  RetryAfterDetail busy;
  busy.retry_after = 300s;
  // The detail carries the server's wait to the loop, which takes the longer of 60 s and 300 s.
  // Hence there is no second pass at 299 s, but one at 300 s.
  source_.Failures[0] = Error("backend: HTTP 429: slow down").WithDetail(busy);
  std::jthread loop([this](std::stop_token st) { sync_->Run(st); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(source_.Fetches(), 1u);
  clock_.Advance(299s);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(source_.Fetches(), 1u) << "the 60 s interval is not enough";
  source_.Failures.clear();  // while the loop waits
  clock_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return source_.Fetches() == 2; }));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // With the failure gone, the second fetch got an empty page. That success cleared the server's
  // wait, so 60 s is enough again.
  clock_.Advance(60s);
  ASSERT_TRUE(WaitUntil([&] { return source_.Fetches() == 3; })) << "back to the interval";
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The thread's destructor joins it at the end of the test body, before the fixture members it
  // uses are destroyed.
  loop.request_stop();
}

}  // namespace
}  // namespace tavrix::poll
