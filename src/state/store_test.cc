#include "state/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "base/temp_dir_testing.h"
#include "base/time.h"
#include "platform/mode_testing.h"
#include "state/test_util.h"

namespace tavrix::state {
namespace {

using discount::Terms;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A scratch folder per test.
class TempDir : public tavrix::TempDir {
 public:
  TempDir() : tavrix::TempDir("state-test") {}
};

Tracked Order(std::string key, std::string ref = "") {
  Tracked t;
  t.Key = key;
  t.Guid = "{" + key + "}";
  t.Visit = "1";
  t.OrderIdent = "2";
  t.PosReserveRef = std::move(ref);
  t.SummaryHash = 0xfedcba9876543210ull;
  t.FirstSeenAt = *ParseRFC3339("2026-03-01T10:00:00.123456789Z");
  t.LastSeenAt = *ParseRFC3339("2026-03-01T10:05:00Z");
  return t;
}

Terms MakeTerms(std::string code, int64_t revision, std::string ref = "") {
  Terms t;
  t.ReservationCode = std::move(code);
  t.PosReserveRef = std::move(ref);
  t.Eligible = true;
  t.Percent = 10;
  t.Revision = revision;
  return t;
}

// Runs raw SQL on a closed store file, as a damaged or foreign writer would.
void RawSql(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  std::string text = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    store_.reset();
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
  }

  TempDir dir_;
  fs::path path_ = dir_.path() / "state.db";
  std::unique_ptr<Store> store_;
};

TEST(TrackedTest, JsonKeepsMemberOrderAndLeavesOutEmptyOptionalMembers) {
  Tracked t = Order("v1:o2");
  EXPECT_EQ(
      MarshalTracked(t),
      R"({"key":"v1:o2","guid":"{v1:o2}","visit":"1","orderIdent":"2",)"
      R"("billPrinted":false,"summaryHash":18364758544493064720,)"
      R"("firstSeenAt":"2026-03-01T10:00:00.123456789Z","lastSeenAt":"2026-03-01T10:05:00Z"})");
  t.PosReserveRef = "ref";
  t.ReservationCode = "code";
  t.OpenedSent = true;
  t.BillPrinted = true;
  t.WaiterCode = "42";
  t.ActiveSent = true;
  EXPECT_EQ(MarshalTracked(t),
            R"({"key":"v1:o2","guid":"{v1:o2}","visit":"1","orderIdent":"2","posReserveRef":"ref",)"
            R"("reservationCode":"code","openedSent":true,"billPrinted":true,)"
            R"("summaryHash":18364758544493064720,"waiterCode":"42",)"
            R"("firstSeenAt":"2026-03-01T10:00:00.123456789Z","lastSeenAt":"2026-03-01T10:05:00Z",)"
            R"("activeSent":true})");
  EXPECT_EQ(*ParseTracked(MarshalTracked(t)), t);
  for (const char* bad : {"{", "[]", R"({"summaryHash":-1})", R"({"billPrinted":"yes"})",
                          R"({"firstSeenAt":"0001-01-01T00:00:00Z"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTracked(bad));
  }
}

TEST_F(StoreTest, FreshFileIsPrivateAndEmpty) {
  platform::testing::ExpectMode(path_, 0600);
  EXPECT_EQ(store_->GetMeta("termsCursor"), "");
  EXPECT_EQ(store_->TermsCount(), 0);
  EXPECT_TRUE(store_->TrackedOrders()->empty());
  ASSERT_TRUE(store_->PutMeta("termsCursor", "17"));
  fs::path wal = path_;
  wal += "-wal";
  if (fs::exists(wal)) platform::testing::ExpectMode(wal, 0600);
}

TEST_F(StoreTest, EverythingSurvivesAReopen) {
  ASSERT_TRUE(store_->ReplaceTracked({{"v1:o1", Order("v1:o1", "R1")}}));
  ASSERT_TRUE(store_->PutCommandResult("cmd-1", R"({"outcome":"OK"})"));
  ASSERT_TRUE(store_->PutMeta("termsCursor", "42"));
  ASSERT_EQ(store_->PutTerms(MakeTerms("C1", 3, "R1")), true);
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->PutMeta("termsCursor", "43")) << "a closed store refuses";
  Reopen();
  EXPECT_EQ(store_->TrackedOrders()->at("v1:o1"), Order("v1:o1", "R1"));
  EXPECT_EQ(store_->CommandResult("cmd-1"), R"({"outcome":"OK"})");
  EXPECT_EQ(store_->GetMeta("termsCursor"), "42");
  EXPECT_EQ(store_->TermsFor("R1", ""), MakeTerms("C1", 3, "R1"));
}

TEST_F(StoreTest, ReplaceTrackedStoresExactlyTheGivenSet) {
  ASSERT_TRUE(store_->ReplaceTracked({{"v1:o1", Order("v1:o1")}, {"v1:o2", Order("v1:o2")}}));
  ASSERT_TRUE(store_->ReplaceTracked({{"v1:o2", Order("v1:o2")}, {"v1:o3", Order("v1:o3")}}));
  auto orders = store_->TrackedOrders();
  ASSERT_TRUE(orders);
  std::vector<std::string> keys;
  for (auto& [k, v] : *orders) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("v1:o2", "v1:o3"));

  ASSERT_TRUE(store_->DeleteTracked("v1:o2"));
  ASSERT_TRUE(store_->DeleteTracked("v9:o9")) << "deleting a missing key is no error";
  EXPECT_EQ(store_->TrackedOrders()->size(), 1u);

  ASSERT_TRUE(store_->ReplaceTracked({}));
  EXPECT_TRUE(store_->TrackedOrders()->empty());
}

TEST_F(StoreTest, UpdateTrackedWritesAndDeletesOnlyTheGivenRows) {
  ASSERT_TRUE(store_->ReplaceTracked({{"v1:o1", Order("v1:o1", "R1")},
                                      {"v1:o2", Order("v1:o2", "R2")},
                                      {"v1:o3", Order("v1:o3", "R3")}}));
  Tracked changed = Order("v1:o2", "R2");
  changed.BillPrinted = true;
  ASSERT_TRUE(store_->UpdateTracked({{"v1:o2", changed}, {"v1:o4", Order("v1:o4", "R4")}},
                                    {"v1:o3", "v9:o9"}))
      << "deleting a missing key is no error";
  ASSERT_TRUE(store_->UpdateTracked({}, {}));
  Reopen();
  auto orders = store_->TrackedOrders();
  ASSERT_TRUE(orders);
  EXPECT_EQ(*orders, (std::map<std::string, Tracked>{{"v1:o1", Order("v1:o1", "R1")},
                                                     {"v1:o2", changed},
                                                     {"v1:o4", Order("v1:o4", "R4")}}));
}

TEST_F(StoreTest, DeleteTrackedIsReportedOnceToTakeDeletedTracked) {
  ASSERT_TRUE(store_->ReplaceTracked({{"v1:o1", Order("v1:o1")}, {"v1:o2", Order("v1:o2")}}));
  EXPECT_TRUE(store_->TakeDeletedTracked().empty());
  ASSERT_TRUE(store_->DeleteTracked("v1:o2"));
  ASSERT_TRUE(store_->DeleteTracked("v1:o1"));
  ASSERT_TRUE(store_->UpdateTracked({}, {"v1:o1"}));
  EXPECT_THAT(store_->TakeDeletedTracked(), ElementsAre("v1:o1", "v1:o2"))
      << "only DeleteTracked is reported";
  EXPECT_TRUE(store_->TakeDeletedTracked().empty());
}

TEST_F(StoreTest, DamagedTrackedEntryIsSkippedAndGoneAfterTheNextReplace) {
  ASSERT_TRUE(store_->ReplaceTracked({{"v1:o1", Order("v1:o1")}}));
  store_.reset();
  RawSql(path_,
         R"(INSERT INTO "orders" (k, v) VALUES (CAST('v1:o9' AS BLOB), CAST('{oops' AS BLOB)))");
  Reopen();
  auto orders = store_->TrackedOrders();
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->size(), 1u);
  EXPECT_TRUE(orders->contains("v1:o1"));
  ASSERT_TRUE(store_->ReplaceTracked(*orders));
  store_.reset();
  RawSql(path_,
         R"(DELETE FROM "orders" WHERE k = CAST('v1:o1' AS BLOB))");  // the table must be empty now
  Reopen();
  EXPECT_TRUE(store_->TrackedOrders()->empty());
}

TEST_F(StoreTest, FindByReserveRefMatchesExactly) {
  ASSERT_TRUE(store_->ReplaceTracked({{"v1:o1", Order("v1:o1", "REF-1")},
                                      {"v1:o2", Order("v1:o2", "ref-2")},
                                      {"v1:o3", Order("v1:o3")}}));
  auto found = store_->FindByReserveRef("ref-2");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Key, "v1:o2");
  EXPECT_FALSE(store_->FindByReserveRef("ref-1")->has_value());
  EXPECT_FALSE(store_->FindByReserveRef("REF")->has_value());
}

TEST_F(StoreTest, CommandResultsAreStoredBytesReplacedByTheLatest) {
  EXPECT_FALSE(store_->CommandResult("c1").has_value());
  ASSERT_TRUE(store_->PutCommandResult("c1", R"({"outcome":"FAILED","error":"x"})"));
  ASSERT_TRUE(store_->PutCommandResult("c1", R"({"outcome":"OK","payload":{"n":1.50}})"));
  ASSERT_TRUE(store_->PutCommandResult("c2", ""));
  EXPECT_EQ(store_->CommandResult("c1"), R"({"outcome":"OK","payload":{"n":1.50}})");
  EXPECT_EQ(store_->CommandResult("c2"), "") << "an empty value still exists";
  EXPECT_FALSE(store_->CommandResult("c3").has_value());
}

TEST_F(StoreTest, CommandAttemptsCountAcrossReopensUntilEnded) {
  EXPECT_EQ(store_->BeginCommandAttempt("c1"), 0);
  EXPECT_EQ(store_->BeginCommandAttempt("c1"), 1);
  EXPECT_EQ(store_->BeginCommandAttempt("c2"), 0) << "ids are counted apart";
  Reopen();  // as after the agent went down mid-run
  EXPECT_EQ(store_->BeginCommandAttempt("c1"), 2);
  ASSERT_TRUE(store_->EndCommandAttempt("c1"));
  ASSERT_TRUE(store_->EndCommandAttempt("never-started")) << "ending a missing record succeeds";
  Reopen();
  EXPECT_EQ(store_->BeginCommandAttempt("c1"), 0) << "an ended record starts over";
  EXPECT_EQ(store_->BeginCommandAttempt("c2"), 1);
  EXPECT_FALSE(store_->CommandResult("c1").has_value()) << "attempts are not results";

  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->BeginCommandAttempt("c1"));
  EXPECT_FALSE(store_->EndCommandAttempt("c1"));
}

TEST_F(StoreTest, ADamagedAttemptRecordCountsAsNone) {
  ASSERT_TRUE(store_->Close());
  RawSql(path_, R"(INSERT INTO "attempts" (k, v) VALUES (CAST('bad' AS BLOB), CAST('x2' AS BLOB)),
                                                    (CAST('neg' AS BLOB), CAST('-4' AS BLOB)))");
  Reopen();
  EXPECT_EQ(store_->BeginCommandAttempt("bad"), 0);
  EXPECT_EQ(store_->BeginCommandAttempt("bad"), 1);
  EXPECT_EQ(store_->BeginCommandAttempt("neg"), 0);
}

TEST_F(StoreTest, PutTermsKeepsTheNewestRevision) {
  struct Step {
    const char* Name;
    discount::Terms Terms;
    bool Stored;
    int64_t RevisionAfter;
  } steps[] = {
      {"first", MakeTerms("C1", 7), true, 7},
      {"older revision is ignored", MakeTerms("C1", 5), false, 7},
      {"equal revision overwrites",
       [] {
         auto t = MakeTerms("C1", 7);
         t.Percent = 20;
         return t;
       }(),
       true, 7},
      {"newer revision replaces", MakeTerms("C1", 8), true, 8},
      {"empty code stores nothing", MakeTerms("", 99), false, 8},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Name);
    auto stored = store_->PutTerms(s.Terms);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, s.Stored);
    EXPECT_EQ(store_->TermsFor("", "C1")->Revision, s.RevisionAfter);
  }
  EXPECT_EQ(store_->TermsFor("", "C1")->Percent, 10);
  EXPECT_EQ(store_->TermsCount(), 1);
}

TEST_F(StoreTest, TermsForFollowsTheReferenceIndex) {
  ASSERT_TRUE(store_->PutTermsBatch(
      false, {MakeTerms("A", 1, "REF-A"), MakeTerms("B", 1), MakeTerms("D", 1, "REF-D")}));
  // The reference moved from D to E; D's index entry stays in place.
  ASSERT_EQ(store_->PutTerms(MakeTerms("E", 1, "REF-D")), true);
  ASSERT_TRUE(store_->PutTermsBatch(false, {MakeTerms("Z", 1, "REF-Z")}));
  {  // index pointing at a code whose terms vanished
    store_.reset();
    RawSql(path_, R"(DELETE FROM "terms" WHERE k = CAST('Z' AS BLOB))");
    Reopen();
  }
  struct Case {
    const char* Ref;
    const char* Code;
    std::optional<std::string> Want;
  } cases[] = {
      {"REF-A", "B", "A"},        // the index wins over the given code
      {"REF-UNKNOWN", "B", "B"},  // no index entry: the given code
      {"", "B", "B"},
      {"REF-A", "", "A"},
      {"REF-D", "", "E"},            // the latest reservation for a reference
      {"REF-Z", "B", std::nullopt},  // no fallback when the indexed code has no terms
      {"", "", std::nullopt},
      {"", "NOPE", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Ref) + "/" + c.Code);
    auto t = store_->TermsFor(c.Ref, c.Code);
    EXPECT_EQ(t ? std::optional(t->ReservationCode) : std::nullopt, c.Want);
  }
}

TEST_F(StoreTest, DamagedTermsCountAsAbsent) {
  ASSERT_TRUE(store_->PutTermsBatch(false, {MakeTerms("A", 1)}));
  store_.reset();
  RawSql(path_, R"(INSERT INTO "terms" (k, v) VALUES (CAST('E' AS BLOB), CAST('' AS BLOB)),
                                                    (CAST('J' AS BLOB), CAST('{"discountPercent":"x"}' AS BLOB)))");
  Reopen();
  EXPECT_FALSE(store_->TermsFor("", "E"));
  EXPECT_FALSE(store_->TermsFor("", "J"));
  // A damaged stored record never blocks a new one.
  EXPECT_EQ(store_->PutTerms(MakeTerms("J", -5)), true);
  EXPECT_EQ(store_->TermsFor("", "J")->Revision, -5);
}

TEST_F(StoreTest, BatchWritesInOrderWithoutRevisionChecks) {
  ASSERT_EQ(store_->PutTerms(MakeTerms("A", 9)), true);
  ASSERT_TRUE(store_->PutTermsBatch(
      false, {MakeTerms("A", 2), MakeTerms("", 1), MakeTerms("B", 4), MakeTerms("B", 3)}));
  EXPECT_EQ(store_->TermsFor("", "A")->Revision, 2);
  EXPECT_EQ(store_->TermsFor("", "B")->Revision, 3) << "a later record of the same code wins";
  EXPECT_EQ(store_->TermsCount(), 2);
}

TEST_F(StoreTest, FullResyncEmptiesBothTermsTables) {
  ASSERT_TRUE(
      store_->PutTermsBatch(false, {MakeTerms("A", 1, "REF-A"), MakeTerms("B", 1, "REF-B")}));
  ASSERT_TRUE(store_->PutMeta("termsCursor", "5"));
  ASSERT_TRUE(store_->PutTermsBatch(true, {MakeTerms("C", 1)}));
  EXPECT_EQ(store_->TermsCount(), 1);
  EXPECT_FALSE(store_->TermsFor("REF-A", ""));
  EXPECT_EQ(store_->TermsFor("REF-A", "C")->ReservationCode, "C") << "the index is empty";
  ASSERT_TRUE(store_->PutTermsBatch(true, {}));
  EXPECT_EQ(store_->TermsCount(), 0);
  EXPECT_FALSE(store_->TermsFor("", "C"));
  EXPECT_EQ(store_->GetMeta("termsCursor"), "5") << "other buckets are untouched";
}

TEST(StoreOpenTest, AnUnusableFileIsReplacedByAFreshDatabase) {
  struct Case {
    const char* Name;
    std::function<void(const fs::path&)> Damage;
  } cases[] = {
      {"garbage", [](const fs::path& p) { std::ofstream(p) << std::string(8192, 'Z'); }},
      {"short garbage", [](const fs::path& p) { std::ofstream(p) << "not a database"; }},
      {"torn header",
       [](const fs::path& p) {
         std::string head = "SQLite format 3";
         head.push_back('\0');
         head += std::string(4000, '\xff');
         std::ofstream(p) << head;
       }},
      {"foreign table",
       [](const fs::path& p) {
         RawSql(p, "CREATE TABLE \"orders\" (id INTEGER PRIMARY KEY, name TEXT)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    fs::path path = dir.path() / "state.db";
    c.Damage(path);
    fs::path journal = path;
    journal += "-journal";
    std::ofstream(journal) << "stale journal of the damaged file";
    auto store = Store::Open(path);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_TRUE((*store)->replacedDamage().has_value()) << "the caller learns what was lost";
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE((*store)->TrackedOrders()->empty());
    ASSERT_TRUE((*store)->ReplaceTracked({{"v1:o1", Order("v1:o1")}}));
    ASSERT_TRUE((*store)->PutTermsBatch(false, {MakeTerms("A", 1)}));
    EXPECT_EQ((*store)->TermsCount(), 1);
    store->reset();
    auto again = Store::Open(path);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE((*again)->replacedDamage().has_value()) << "a usable file is no damage";
  }
}

TEST(StoreOpenTest, AMissingDirectoryIsAnOpenError) {
  TempDir dir;
  fs::path path = dir.path() / "missing" / "state.db";
  auto store = Store::Open(path);
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().text(), StartsWith("state: open " + path.string() + ": "));
}

TEST(StoreOpenTest, AFileHeldByAnotherStoreIsNeitherOpenedNorDeleted) {
  TempDir dir;
  fs::path path = dir.path() / "state.db";
  auto held = Store::Open(path);
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->PutMeta("termsCursor", "41"));

  testing_util::ExpectHeldElsewhere(path);
  EXPECT_EQ((*held)->GetMeta("termsCursor"), "41");

  held->reset();
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->GetMeta("termsCursor"), "41") << "the held file was left as it was";
}

// The machine's file system, but it looks for the database file before another agent
// creates it: Exists answers false. So the creation races with a file that now exists.
class LateLookFs final : public platform::FileSystem {
 public:
  Result<std::unique_ptr<platform::WritableFile>> CreateNew(const fs::path& path,
                                                            unsigned mode) override {
    return real_.CreateNew(path, mode);
  }
  Result<std::string> Read(const fs::path& path) override { return real_.Read(path); }
  Status Rename(const fs::path& from, const fs::path& to) override {
    renames_++;
    return real_.Rename(from, to);
  }
  Status Remove(const fs::path& path) override { return real_.Remove(path); }
  Status SyncDir(const fs::path& dir) override { return real_.SyncDir(dir); }
  Result<std::vector<platform::DirEntry>> List(const fs::path& dir) override {
    return real_.List(dir);
  }
  Status MakeDirs(const fs::path& dir, unsigned mode) override { return real_.MakeDirs(dir, mode); }
  bool Exists(const fs::path&) override { return false; }
  Result<fs::file_time_type> ModTime(const fs::path& path) override { return real_.ModTime(path); }
  Status SetModTime(const fs::path& path, fs::file_time_type time) override {
    return real_.SetModTime(path, time);
  }

  int renames_ = 0;

 private:
  platform::FileSystem& real_ = platform::RealFileSystem();
};

TEST(StoreOpenTest, ACreationRacingAnotherAgentNeverReplacesItsDatabase) {
  TempDir dir;
  fs::path path = dir.path() / "state.db";
  LateLookFs late;
  Options opts{std::chrono::milliseconds(300), &late};

  // The other agent got there first and still runs: this one must not open a database of
  // its own beside it.
  auto first = Store::Open(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->PutMeta("termsCursor", "41"));
  auto second = Store::Open(path, opts);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().text(), HasSubstr("locked"));
  EXPECT_EQ((*first)->GetMeta("termsCursor"), "41");

  // The other agent stopped: its file is opened as it is.
  first->reset();
  auto third = Store::Open(path, opts);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ((*third)->GetMeta("termsCursor"), "41");
  EXPECT_EQ(late.renames_, 0) << "a database file is created in place, never renamed there";
}

}  // namespace
}  // namespace tavrix::state
