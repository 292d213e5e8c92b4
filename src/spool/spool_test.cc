#include "spool/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir_testing.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/fs.h"
#include "platform/mode_testing.h"

namespace tavrix::spool {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A scratch folder per test.
class TempDir : public tavrix::TempDir {
 public:
  TempDir() : tavrix::TempDir("spool-test") {}
};

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Spool::Open(dir_.path() / "data" / "spool", clock_);
    ASSERT_TRUE(s) << s.error().text();
    spool_ = std::move(*s);
  }
  fs::path Pending() const { return spool_->DirPath(Spool::Dir::kPending); }
  fs::path Sent() const { return spool_->DirPath(Spool::Dir::kSent); }
  fs::path Dead() const { return spool_->DirPath(Spool::Dir::kDead); }

  TempDir dir_;
  ManualClock clock_{*ParseRFC3339("2026-03-01T10:00:00Z")};
  std::unique_ptr<Spool> spool_;
};

TEST(FileNameTest, SanitisesEveryCodePointAndAppendsTheHash) {
  struct Case {
    std::string Id, Stem;
  } cases[] = {
      {"check:v12:o3", "check_v12_o3"},
      {"orders:A-b.c_9", "orders_A-b.c_9"},
      {"чек 1", "____1"},  // one '_' per code point, not per byte
      {"a\xff\xfe"
       "b",
       "a__b"},                    // each invalid byte counts once
      {"\xe2\x82\xac/\\", "___"},  // euro sign, slash, backslash
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Id);
    EXPECT_EQ(FileNameFor(c.Id), fmt::format("{}-{:016x}.json", c.Stem, text::Fnv1a64(c.Id)));
  }
  EXPECT_EQ(FileNameFor(""), "-cbf29ce484222325.json");  // the FNV-1a offset basis
  EXPECT_NE(FileNameFor("check:a"), FileNameFor("check_a"));
}

TEST(ItemTest, FileFormatKeepsThePayloadBytesAndLeavesOutEmptyMembers) {
  Item item;
  item.ID = "orders:k1";
  item.Kind = "orders";
  item.CreatedAt = *ParseRFC3339("2026-03-01T10:00:00.5Z");
  item.Attempts = 0;
  item.Payload = R"({"sum":1.50,"n":[1, 2]})";
  EXPECT_EQ(MarshalItem(item),
            "{\n"
            "  \"id\": \"orders:k1\",\n"
            "  \"kind\": \"orders\",\n"
            "  \"createdAt\": \"2026-03-01T10:00:00.5Z\",\n"
            "  \"attempts\": 0,\n"
            "  \"payload\": {\"sum\":1.50,\"n\":[1, 2]}\n"
            "}\n");
  item.Seq = 7;
  item.Attempts = 2;
  item.LastError = "HTTP \"503\"";
  auto back = ParseItem(MarshalItem(item));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ID, item.ID);
  EXPECT_EQ(back->CreatedAt, item.CreatedAt);
  EXPECT_EQ(back->Seq, 7);
  EXPECT_EQ(back->Attempts, 2);
  EXPECT_EQ(back->LastError, item.LastError);
  EXPECT_EQ(back->Payload, item.Payload);
}

TEST(ItemTest, PayloadIsFoundWhereverItSitsInTheObject) {
  auto item = ParseItem(R"({"payload" : { "x": "}\"]" } , "id":"a","\u0070ayload2":1})");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Payload, R"({ "x": "}\"]" })");
  EXPECT_EQ(item->ID, "a");
  auto escaped = ParseItem(R"({"id":"b","\u0070ayload":[true, null]})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->Payload, "[true, null]");
  // A repeated member counts with its last value, whatever the earlier ones were.
  auto repeated =
      ParseItem(R"({"id":1,"payload":{"a":1},"id":"c","payload":[2],"seq":"x","seq":3})");
  ASSERT_TRUE(repeated) << repeated.error().text();
  EXPECT_EQ(repeated->ID, "c");
  EXPECT_EQ(repeated->Payload, "[2]");
  EXPECT_EQ(repeated->Seq, 3);
}

TEST(ItemTest, DamagedContentIsAnError) {
  for (const char* text : {"", "{", "[1]", R"({"id":1})", R"({"attempts":"2"})",
                           R"({"createdAt":"yesterday"})", R"({"seq":1.5})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseItem(text));
  }
}

// An item without a payload would be posted empty and, after a failed attempt, rewritten as a
// file that no longer parses; it is damaged from the start.
TEST(ItemTest, MissingPayloadIsAnError) {
  auto item = ParseItem(R"({"id":"orders:a","kind":"orders","attempts":1})");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().text(), R"(member "payload" is missing)");
  EXPECT_TRUE(ParseItem(R"({"id":"orders:a","kind":"orders","payload":null})"));
}

// Files exactly as the spool has written them (two-space layout, texts escaped by the writer,
// the payload spliced in as queued) read back into the same item, and writing that item
// again gives the same bytes.
TEST(ItemTest, WrittenFilesReadBackExactly) {
  struct Case {
    const char* Name;
    std::string File;
    Item Want;
  };
  Item full;
  full.ID = "check:v12:o7:{A1}";
  full.Kind = "check";
  full.CreatedAt = *ParseRFC3339("2026-03-01T10:00:00.123456789Z");
  full.Seq = 42;
  full.Attempts = 3;
  full.LastError = "backend: HTTP 503: {\"error\":\"busy\"}\t\b\x01 Привет";
  full.Payload =
      "{\"externalRef\":\"o7\",\"amount\":1234.50,\"operator\":{\"name\":\"Анна \\\"Ф\\\" {}\","
      "\"station\":\"Касса [1]\"},\"payments\":[{\"typeName\":\"Карта\",\"amount\":-0.5e+3}],"
      "\"note\":\"}\\\\\\\"]{,\",\"esc\":\"\\u00e9\\ud83d\\ude00\",\"e\":{},\"l\":[],"
      "\"n\":null,\"b\":true}";
  Item minimal;
  minimal.ID = "orders:a";
  minimal.Kind = "orders";
  minimal.CreatedAt = *ParseRFC3339("2026-03-01T10:00:00Z");
  minimal.Payload = "null";
  const Case cases[] = {
      {"full",
       "{\n"
       "  \"id\": \"check:v12:o7:{A1}\",\n"
       "  \"kind\": \"check\",\n"
       "  \"createdAt\": \"2026-03-01T10:00:00.123456789Z\",\n"
       "  \"seq\": 42,\n"
       "  \"attempts\": 3,\n"
       "  \"lastError\": \"backend: HTTP 503: {\\\"error\\\":\\\"busy\\\"}\\t\\b\\u0001 Привет\",\n"
       "  \"payload\": " +
           full.Payload +
           "\n"
           "}\n",
       full},
      {"no payload, seq or error",
       "{\n"
       "  \"id\": \"orders:a\",\n"
       "  \"kind\": \"orders\",\n"
       "  \"createdAt\": \"2026-03-01T10:00:00Z\",\n"
       "  \"attempts\": 0,\n"
       "  \"payload\": null\n"
       "}\n",
       minimal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto item = ParseItem(c.File);
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(item->ID, c.Want.ID);
    EXPECT_EQ(item->Kind, c.Want.Kind);
    EXPECT_EQ(item->CreatedAt, c.Want.CreatedAt);
    EXPECT_EQ(item->Seq, c.Want.Seq);
    EXPECT_EQ(item->Attempts, c.Want.Attempts);
    EXPECT_EQ(item->LastError, c.Want.LastError);
    EXPECT_EQ(item->Payload, c.Want.Payload);
    EXPECT_EQ(MarshalItem(*item), c.File);
  }
}

TEST_F(SpoolTest, OpenCreatesTheThreeDirectoriesPrivately) {
  for (const fs::path& d : {Pending(), Sent(), Dead()}) platform::testing::ExpectMode(d, 0700);
  fs::path blocker = dir_.path() / "file";
  std::ofstream(blocker) << "x";
  auto bad = Spool::Open(blocker / "spool", clock_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), testing::StartsWith("spool: mkdir: "));
}

TEST_F(SpoolTest, EnqueueWritesOneDurableItemAndWakesThePusher) {
  EXPECT_FALSE(spool_->Wake().Pending());
  ASSERT_EQ(spool_->EnqueueRaw("orders", "orders:a", R"({"v":1.50})"), true);
  EXPECT_TRUE(spool_->Wake().TryConsume());
  ASSERT_EQ(spool_->EnqueueRaw("check", "check:b", R"({"k":1})"), true);

  std::string name = FileNameFor("orders:a");
  EXPECT_THAT(Names(Pending()), ElementsAre(FileNameFor("check:b"), name));
  platform::testing::ExpectMode(Pending() / name, 0600);

  auto items = spool_->Pending();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  const Item& a = (*items)[0];
  EXPECT_EQ(a.ID, "orders:a");
  EXPECT_EQ(a.Kind, "orders");
  EXPECT_EQ(a.CreatedAt, clock_.Now());
  EXPECT_EQ(a.Seq, 1);  // the first item of a run
  EXPECT_EQ(a.Attempts, 0);
  EXPECT_EQ(a.Payload, R"({"v":1.50})");
  EXPECT_EQ((*items)[1].Seq, 2);
  EXPECT_EQ((*items)[1].Payload, R"({"k":1})");
}

TEST_F(SpoolTest, BadPayloadIsAMarshalErrorAndQueuesNothing) {
  struct Case {
    std::string Id, Payload;
  } cases[] = {
      {"orders:x", "{not json"},
      {"orders:y", "\"\xff\""},                                       // invalid UTF-8
      {"orders:z", R"(["\ud800"])"},                                  // a lone surrogate
      {"orders:w", R"({"a":1} {"b":2})"},                             // two values
      {"orders:v", std::string(1001, '[') + std::string(1001, ']')},  // too deep to read back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Id);
    auto r = spool_->EnqueueRaw("orders", c.Id, c.Payload);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), testing::StartsWith("spool: marshal " + c.Id + ": "));
  }
  EXPECT_TRUE(Names(Pending()).empty());
  EXPECT_FALSE(spool_->Wake().Pending());
}

TEST_F(SpoolTest, TheDeepestPayloadAcceptedIsReadBack) {
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  ASSERT_EQ(spool_->EnqueueRaw("orders", "orders:deep", deep), true);
  auto items = spool_->Pending();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Payload, deep);
}

TEST_F(SpoolTest, AnIdIsQueuedOnceWhileItsFileExistsInAnyDirectory) {
  EXPECT_EQ(spool_->EnqueueRaw("check", "check:v1:o1", "{}"), true);
  EXPECT_EQ(spool_->EnqueueRaw("check", "check:v1:o1", R"({"other":true})"), false);
  EXPECT_EQ(Names(Pending()).size(), 1u);
  EXPECT_TRUE(spool_->Has("check:v1:o1"));
  EXPECT_FALSE(spool_->Has("check:v1:o2"));

  auto items = *spool_->Pending();
  ASSERT_TRUE(spool_->move(Spool::Dir::kSent, std::nullopt, items[0]));
  ASSERT_TRUE(spool_->SyncMoves());
  EXPECT_TRUE(Names(Pending()).empty());
  EXPECT_EQ(spool_->EnqueueRaw("check", "check:v1:o1", "{}"), false);
  EXPECT_TRUE(spool_->Has("check:v1:o1"));

  clock_.Advance(24h);
  spool_->PruneSent(48h);
  EXPECT_EQ(spool_->EnqueueRaw("check", "check:v1:o1", "{}"), false) << "still within retention";
  clock_.Advance(25h);
  spool_->PruneSent(48h);
  EXPECT_TRUE(Names(Sent()).empty());
  EXPECT_EQ(spool_->EnqueueRaw("check", "check:v1:o1", "{}"), true);

  // A dead file blocks its id as well.
  ASSERT_EQ(spool_->EnqueueRaw("orders", "orders:d", "{}"), true);
  auto pending = *spool_->Pending();
  for (const Item& it : pending) {
    if (it.ID == "orders:d") {
      ASSERT_TRUE(spool_->move(Spool::Dir::kDead, "HTTP 400", it));
    }
  }
  EXPECT_EQ(spool_->EnqueueRaw("orders", "orders:d", "{}"), false);
}

TEST_F(SpoolTest, PendingIsOrderedByCreationThenSequence) {
  auto write = [&](std::string id, std::string created, int64_t seq) {
    Item it;
    it.ID = id;
    it.Kind = "orders";
    it.CreatedAt = *ParseRFC3339(created);
    it.Seq = seq;
    it.Payload = "{}";
    ASSERT_TRUE(platform::WriteFileAtomic(Pending() / FileNameFor(id), MarshalItem(it)));
  };
  write("c", "2026-03-01T10:00:01Z", 1);  // from a later run: the sequence restarted
  write("b", "2026-03-01T10:00:00Z", 9);
  write("a", "2026-03-01T10:00:00Z", 8);
  write("d", "2026-02-28T23:59:59.999Z", 50);
  auto items = spool_->Pending();
  ASSERT_TRUE(items);
  std::vector<std::string> ids;
  for (const Item& it : *items) ids.push_back(it.ID);
  EXPECT_THAT(ids, ElementsAre("d", "a", "b", "c"));
}

TEST_F(SpoolTest, DamagedFilesGoToDeadUnchangedAndLeftoversAreIgnored) {
  ASSERT_EQ(spool_->EnqueueRaw("orders", "orders:good", "{}"), true);
  const std::string garbage = "{\"id\": \"orders:bad\", \"kind\": ";
  std::ofstream(Pending() / "broken-0000000000000001.json") << garbage;
  std::ofstream(Pending() / "x.json.0123.tmp") << "half";
  std::ofstream(Pending() / "notes.txt") << "hello";
  fs::create_directory(Pending() / "sub.json");
  std::ofstream(Dead() / "y.json.tmp") << "half";

  EXPECT_EQ(spool_->Counts().Pending, 2) << "the damaged file still counts until a pass";
  std::vector<std::string> damaged;
  auto items = spool_->Pending(&damaged);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].ID, "orders:good");
  EXPECT_THAT(damaged, ElementsAre("broken-0000000000000001.json"));
  EXPECT_EQ(*platform::ReadFile(Dead() / "broken-0000000000000001.damaged.json"), garbage);
  EXPECT_FALSE(fs::exists(Pending() / "broken-0000000000000001.json"));
  EXPECT_TRUE(fs::exists(Pending() / "x.json.0123.tmp")) << "leftovers are never removed";
  auto counts = spool_->Counts();
  EXPECT_EQ(counts.Pending, 1);
  EXPECT_EQ(counts.Dead, 1);
}

// A damaged item is no delivered one: its id may be queued again (the sweep rebuilds a
// closed check that way), while an item the backend rejected keeps its id for good.
TEST_F(SpoolTest, ADamagedItemNoLongerHoldsItsIdButARejectedOneDoes) {
  ASSERT_EQ(spool_->EnqueueRaw("check", "check:v1:o1", "{}"), true);
  std::ofstream(Pending() / FileNameFor("check:v1:o1"), std::ios::trunc) << "{\"id\": ";
  ASSERT_TRUE(spool_->Pending());
  EXPECT_FALSE(spool_->Has("check:v1:o1"));
  EXPECT_EQ(spool_->EnqueueRaw("check", "check:v1:o1", "{\"again\":1}"), true);

  ASSERT_EQ(spool_->EnqueueRaw("check", "check:v2:o1", "{}"), true);
  Item rejected = *ParseItem(*platform::ReadFile(Pending() / FileNameFor("check:v2:o1")));
  ASSERT_TRUE(spool_->move(Spool::Dir::kDead, "HTTP 400", rejected));
  EXPECT_TRUE(spool_->Has("check:v2:o1"));
  EXPECT_EQ(spool_->EnqueueRaw("check", "check:v2:o1", "{}"), false);
}

TEST_F(SpoolTest, RetryAndMovesRewriteOnlyWhatTheyShould) {
  ASSERT_EQ(spool_->EnqueueRaw("orders", "orders:r", R"({"p":2.00})"), true);
  Item item = (*spool_->Pending())[0];
  ASSERT_TRUE(spool_->MarkRetry("HTTP 503", item));
  item = (*spool_->Pending())[0];
  EXPECT_EQ(item.Attempts, 1);
  EXPECT_EQ(item.LastError, "HTTP 503");
  EXPECT_EQ(item.Payload, R"({"p":2.00})");

  ASSERT_TRUE(spool_->move(Spool::Dir::kDead, "HTTP 400", item));
  auto dead = ParseItem(*platform::ReadFile(Dead() / FileNameFor("orders:r")));
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->LastError, "HTTP 400");
  EXPECT_EQ(dead->Attempts, 1);
  EXPECT_EQ(dead->Payload, R"({"p":2.00})");
  EXPECT_EQ(spool_->Counts().Pending, 0);

  // Moving an item whose pending file is gone fails and writes nothing.
  EXPECT_FALSE(spool_->move(Spool::Dir::kSent, std::nullopt, item));
  EXPECT_TRUE(Names(Sent()).empty());
}

TEST_F(SpoolTest, TheOldestPendingTimeFollowsQueuingAndMovesAndSurvivesAReopen) {
  const SysTime start = clock_.Now();
  EXPECT_EQ(spool_->OldestPendingAt(), std::nullopt);
  ASSERT_EQ(spool_->EnqueueRaw("orders", "orders:first", "{}"), true);
  clock_.Advance(3min);
  ASSERT_EQ(spool_->EnqueueRaw("orders", "orders:second", "{}"), true);
  EXPECT_EQ(spool_->OldestPendingAt(), start);

  Item first = *ParseItem(*platform::ReadFile(Pending() / FileNameFor("orders:first")));
  ASSERT_TRUE(spool_->move(Spool::Dir::kSent, std::nullopt, first));
  EXPECT_EQ(spool_->OldestPendingAt(), start + 3min);

  // A spool opened afresh (a restart) learns the times from the files once.
  auto reopened = Spool::Open(spool_->root(), clock_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->OldestPendingAt(), start + 3min);
  Item second = (*(*reopened)->Pending())[0];
  ASSERT_TRUE((*reopened)->move(Spool::Dir::kDead, "HTTP 400", second));
  EXPECT_EQ((*reopened)->OldestPendingAt(), std::nullopt);
}

TEST_F(SpoolTest, InspectCountsAndDatesWithoutChangingAnything) {
  const SysTime start = clock_.Now();
  clock_.Advance(5min);
  ASSERT_EQ(spool_->EnqueueRaw("orders", "orders:late", "{}"), true);
  clock_.Set(start + 2min);
  ASSERT_EQ(spool_->EnqueueRaw("orders", "orders:early", "{}"), true);
  ASSERT_EQ(spool_->EnqueueRaw("orders", "orders:dead", "{}"), true);
  Item dead = *ParseItem(*platform::ReadFile(Pending() / FileNameFor("orders:dead")));
  ASSERT_TRUE(spool_->move(Spool::Dir::kDead, std::nullopt, dead));
  std::ofstream(Pending() / "broken-0000000000000001.json") << "{\"id\": ";
  std::ofstream(Pending() / "x.json.0123.tmp") << "half";
  const auto before = Names(Pending());

  auto got = Inspect(spool_->root());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Pending, 3) << "the damaged file counts where it lies";
  EXPECT_EQ(got->Dead, 1);
  EXPECT_EQ(got->OldestPendingAt, start + 2min);
  EXPECT_EQ(Names(Pending()), before);
}

TEST(InspectTest, AMissingSpoolIsEmptyAndStaysMissingWhileAnUnlistableOneIsAnError) {
  TempDir dir;
  auto none = Inspect(dir.path() / "spool");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->Pending, 0);
  EXPECT_EQ(none->Dead, 0);
  EXPECT_FALSE(none->OldestPendingAt.has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "spool"));

  fs::create_directories(dir.path() / "spool");
  std::ofstream(dir.path() / "spool" / "dead") << "a file where the folder belongs";
  auto bad = Inspect(dir.path() / "spool");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("spool: list "));
}

}  // namespace
}  // namespace tavrix::spool
