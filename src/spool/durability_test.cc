// The spool and the pusher on a file system that loses power or fails calls: what was
// confirmed survives, and storage errors keep the item without stopping the pusher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include "base/log.h"
#include "base/log_testing.h"
#include "base/time.h"
#include "platform/testing/fault_fs.h"
#include "platform/testing/power_cut_testing.h"
#include "spool/pusher.h"
#include "spool/spool.h"

namespace tavrix::spool {
namespace {

using namespace std::chrono_literals;
using platform::FaultFs;
using platform::ForEveryCutPoint;
using platform::FsOp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const fs::path kRoot = "/data/spool";

std::string PayloadFor(std::string_view id) { return fmt::format(R"({{"id":"{}"}})", id); }

// Answers by id from a table (200 for an id not in it).
class TableSender : public Sender {
 public:
  explicit TableSender(std::map<std::string, int> codes = {}) : codes_(std::move(codes)) {}
  SendResult Send(std::stop_token, const Item& item) override {
    Calls.push_back(item.ID);
    auto it = codes_.find(item.ID);
    return {it == codes_.end() ? 200 : it->second, std::nullopt};
  }
  std::vector<std::string> Calls;

 private:
  std::map<std::string, int> codes_;
};

// What a fresh start finds on the disk: the folders each id is in. Every item file must
// parse; one that does not fails the test.
std::map<std::string, std::set<std::string>> Survey(FaultFs& fsys) {
  std::map<std::string, std::set<std::string>> where;
  for (const char* dir : {"pending", "sent", "dead"}) {
    auto entries = fsys.List(kRoot / dir);
    EXPECT_TRUE(entries) << dir;
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!e.name.ends_with(".json")) continue;
      auto text = fsys.Read(kRoot / dir / e.name);
      EXPECT_TRUE(text) << dir << "/" << e.name;
      if (!text) continue;
      auto item = ParseItem(*text);
      EXPECT_TRUE(item) << dir << "/" << e.name << " holds " << ::testing::PrintToString(*text);
      if (!item) continue;
      EXPECT_EQ(FileNameFor(item->ID), e.name);
      EXPECT_EQ(item->Payload, PayloadFor(item->ID)) << dir << "/" << e.name;
      where[item->ID].insert(dir);
    }
  }
  return where;
}

// Every confirmed id is on the disk, and none is both waiting and delivered.
void ExpectDurable(FaultFs& fsys, const std::set<std::string>& confirmed) {
  auto where = Survey(fsys);
  for (const std::string& id : confirmed) EXPECT_TRUE(where.contains(id)) << id << " was lost";
  for (const auto& [id, dirs] : where) {
    EXPECT_FALSE(dirs.contains("pending") && dirs.contains("sent")) << id;
  }
}

std::unique_ptr<Spool> OpenSpool(FaultFs& fsys, Clock& clock) {
  auto s = Spool::Open(kRoot, clock, fsys);
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

class SpoolPowerCutTest : public ::testing::Test {
 protected:
  void Queue(Spool& spool, std::initializer_list<const char*> ids) {
    for (const char* id : ids) {
      std::string_view kind = std::string_view(id).starts_with("check") ? "check" : "orders";
      ASSERT_EQ(spool.EnqueueRaw(kind, id, PayloadFor(id)), true) << id;
      clock_.Advance(1ms);
    }
  }

  ManualClock clock_{*ParseRFC3339("2026-03-01T10:00:00Z")};
};

TEST_F(SpoolPowerCutTest, AnEnqueueThatReturnedSurvivesACutAtAnyOfItsCalls) {
  std::set<std::string> confirmed;
  std::unique_ptr<Spool> spool;
  ForEveryCutPoint(
      [&](FaultFs& fsys) {
        confirmed = {"orders:1", "check:2"};
        spool = OpenSpool(fsys, clock_);
        Queue(*spool, {"orders:1", "check:2"});
      },
      [&](FaultFs&) {
        auto queued = spool->EnqueueRaw("orders", "orders:3", PayloadFor("orders:3"));
        if (queued && *queued) confirmed.insert("orders:3");
        // An item already written once, replaced by a retry, must survive too.
        auto pending = spool->Pending();
        if (pending && !pending->empty()) (void)spool->MarkRetry("HTTP 503", pending->front());
      },
      [&](FaultFs& fsys, bool completed) {
        if (completed) {
          EXPECT_TRUE(confirmed.contains("orders:3"));
        }
        ExpectDurable(fsys, confirmed);
        // A fresh start sees the survivors as pending and can queue what was lost.
        auto spool = OpenSpool(fsys, clock_);
        ASSERT_TRUE(spool);
        auto pending = spool->Pending();
        ASSERT_TRUE(pending) << pending.error().text();
        EXPECT_EQ(pending->size(), Survey(fsys).size());
        bool present = Survey(fsys).contains("orders:3");
        auto again = spool->EnqueueRaw("orders", "orders:3", PayloadFor("orders:3"));
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(*again, !present);
      });
}

TEST_F(SpoolPowerCutTest, APusherPassLosesNothingAndNeverLeavesAnItemBothPendingAndSent) {
  const std::set<std::string> ids = {"orders:1", "check:2", "orders:3", "check:4"};
  // orders:1 and check:4 are accepted, check:2 rejected, orders:3 retried.
  const std::map<std::string, int> codes = {{"check:2", 400}, {"orders:3", 503}};
  auto logs = std::make_shared<log::CaptureHandler>();
  std::unique_ptr<Spool> spool;
  ForEveryCutPoint(
      [&](FaultFs& fsys) {
        spool = OpenSpool(fsys, clock_);
        Queue(*spool, {"orders:1", "check:2", "orders:3", "check:4"});
      },
      [&](FaultFs&) {
        TableSender sender(codes);
        Pusher(*spool, sender, clock_, log::Logger(logs)).drain({});
      },
      [&](FaultFs& fsys, bool completed) {
        ExpectDurable(fsys, ids);
        auto where = Survey(fsys);
        if (completed) {
          EXPECT_THAT(where["orders:1"], ElementsAre("sent"));
          EXPECT_THAT(where["check:2"], ElementsAre("dead"));
          EXPECT_THAT(where["orders:3"], ElementsAre("pending"));
          EXPECT_THAT(where["check:4"], ElementsAre("sent"));
        }
        // The next start delivers whatever is still pending, and the disk settles.
        auto spool = OpenSpool(fsys, clock_);
        ASSERT_TRUE(spool);
        TableSender sender;
        Pusher(*spool, sender, clock_, log::Logger(logs)).drain({});
        fsys.PowerCut();
        for (const auto& [id, dirs] : Survey(fsys)) {
          EXPECT_FALSE(dirs.contains("pending")) << id << " still pending after a clean pass";
        }
        ExpectDurable(fsys, ids);
      });
}

// Each storage failure in a pass: the item stays pending, intact, the pass goes on with the
// other items, and a later pass delivers it once the disk works again.
TEST(PusherStorageFailureTest, TheItemIsKeptAndThePusherCarriesOn) {
  const std::string a = "orders:a", b = "check:b";
  struct Case {
    const char* Name;
    int Code;  // the backend's answer for `a`
    std::function<void(FaultFs&)> Fault;
    const char* Logged;    // the error logged for `a`, or null
    const char* FirstDir;  // where `a` is after the failing pass, besides "pending"
    const char* FinalDir;
  };
  const Case cases[] = {
      {"cannot read", 200, [&](FaultFs& f) { f.FailPath(FsOp::kRead, FileNameFor(a), EIO); },
       nullptr, nullptr, "sent"},
      {"cannot move to sent", 200,
       [&](FaultFs& f) { f.FailPath(FsOp::kRename, FileNameFor(a), EIO); },
       "spool: mark sent failed", nullptr, "sent"},
      {"cannot write into dead", 400,
       [&](FaultFs& f) { f.FailPath(FsOp::kCreate, FileNameFor(a), ENOSPC); },
       "spool: mark dead failed", nullptr, "dead"},
      {"cannot remove the pending file after writing into dead", 400,
       [&](FaultFs& f) { f.FailPath(FsOp::kRemove, FileNameFor(a), EIO); },
       "spool: mark dead failed", "dead", "dead"},
      {"cannot rewrite for a retry", 503,
       [&](FaultFs& f) { f.FailPath(FsOp::kCreate, FileNameFor(a), ENOSPC); },
       "spool: mark retry failed", nullptr, "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FaultFs fsys;
    ManualClock clock;
    auto spool = OpenSpool(fsys, clock);
    ASSERT_TRUE(spool);
    ASSERT_EQ(spool->EnqueueRaw("orders", a, PayloadFor(a)), true);
    clock.Advance(1ms);
    ASSERT_EQ(spool->EnqueueRaw("check", b, PayloadFor(b)), true);
    auto logs = std::make_shared<log::CaptureHandler>();
    TableSender sender({{a, c.Code}});
    Pusher pusher(*spool, sender, clock, log::Logger(logs));

    c.Fault(fsys);
    pusher.drain({});
    fsys.ClearFaults();
    fsys.PowerCut();  // nothing the failing pass left unflushed counts
    auto where = Survey(fsys);
    std::set<std::string> expect_a = {"pending"};
    if (c.FirstDir != nullptr) expect_a.insert(c.FirstDir);
    EXPECT_EQ(where[a], expect_a);
    EXPECT_THAT(where[b], ElementsAre("sent")) << "the pass went on";
    auto pending = spool->Pending();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->front().Attempts, 0);
    if (c.Logged != nullptr) {
      auto records = logs->WithMessage(c.Logged);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(log::FindAttr(records[0], "id")->Text(), a);
      EXPECT_THAT(log::FindAttr(records[0], "error")->Text(), HasSubstr(FileNameFor(a)));
    } else {
      EXPECT_THAT(sender.Calls, ElementsAre(b)) << "an unreadable item is not sent";
    }

    pusher.drain({});
    fsys.PowerCut();
    EXPECT_THAT(Survey(fsys)[a], ElementsAre(c.FinalDir));
  }
}

TEST(PusherStorageFailureTest, ErrorTextsNameThePathAndTheSystemMessage) {
  FaultFs fsys;
  ManualClock clock;
  auto spool = OpenSpool(fsys, clock);
  ASSERT_TRUE(spool);
  ASSERT_EQ(spool->EnqueueRaw("orders", "orders:1", PayloadFor("orders:1")), true);
  auto item = std::move(spool->Pending()->front());
  const fs::path from = kRoot / "pending" / FileNameFor("orders:1");

  fsys.FailNth(FsOp::kRename, 1, EIO);
  auto moved = spool->move(Spool::Dir::kSent, std::nullopt, item);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "spool: move " + from.string() + ": Input/output error");

  fsys.FailNth(FsOp::kRemove, 1, EIO);
  moved = spool->move(Spool::Dir::kDead, "HTTP 400", item);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "spool: remove " + from.string() + ": Input/output error");

  fsys.FailNth(FsOp::kWrite, 1, ENOSPC);
  auto queued = spool->EnqueueRaw("orders", "orders:2", PayloadFor("orders:2"));
  ASSERT_FALSE(queued);
  EXPECT_THAT(queued.error().text(), HasSubstr(": No space left on device"));
  EXPECT_THAT(queued.error().text(), HasSubstr("write " + (kRoot / "pending").string()));
  EXPECT_FALSE(spool->Has("orders:2")) << "the temporary file is removed";
  EXPECT_THAT(*fsys.List(kRoot / "pending"), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace tavrix::spool
