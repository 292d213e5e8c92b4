// The spool's limits: a byte cap on the pending items and a floor of free space on its disk.
// At a limit new items are refused and nothing queued is touched; room comes back as the
// pusher delivers; "sent" is held to the same cap, oldest first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kRoot = "/data/spool";

std::string PayloadFor(std::string_view id) { return fmt::format(R"({{"id":"{}"}})", id); }

class OkSender : public Sender {
 public:
  SendResult Send(std::stop_token, const Item& item) override {
    Sent.push_back(item.ID);
    return {Code, std::nullopt};
  }
  int Code = 200;
  std::vector<std::string> Sent;
};

// Bytes of the item files in `dir`, and their ids.
uint64_t DirBytes(FaultFs& fsys, const fs::path& dir, std::set<std::string>* ids = nullptr) {
  uint64_t total = 0;
  auto entries = fsys.List(dir);
  EXPECT_TRUE(entries) << dir;
  if (!entries) return 0;
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".json")) continue;
    auto text = fsys.Read(dir / e.name);
    EXPECT_TRUE(text);
    if (!text) continue;
    auto item = ParseItem(*text);
    EXPECT_TRUE(item) << dir << "/" << e.name << " is damaged";
    if (item && ids != nullptr) ids->insert(item->ID);
    total += text->size();
  }
  return total;
}

class SpoolLimitsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Spool> Open() {
    auto s = Spool::Open(kRoot, clock_, fsys_);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return nullptr;
    (*s)->SetLimits([this] { return limits_; });
    return std::move(*s);
  }
  Result<bool> Queue(Spool& spool, const std::string& id) {
    clock_.Advance(1ms);
    return spool.EnqueueRaw("orders", id, PayloadFor(id));
  }
  void Deliver(Spool& spool, int code = 200) {
    OkSender sender;
    sender.Code = code;
    Pusher(spool, sender, clock_, log::Logger(logs_)).drain({});
  }

  FaultFs fsys_;
  ManualClock clock_{*ParseRFC3339("2026-03-01T10:00:00Z")};
  Limits limits_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
};

TEST_F(SpoolLimitsTest, AtTheCapNewItemsAreRefusedUntouchedAndRoomReturnsWithDeliveries) {
  auto spool = Open();
  for (const char* id : {"orders:1", "orders:2", "orders:3"}) ASSERT_EQ(Queue(*spool, id), true);
  const uint64_t three = DirBytes(fsys_, kRoot / "pending");
  EXPECT_EQ(spool->PendingBytes(), three);
  limits_.MaxPendingBytes = three;

  auto refused = Queue(*spool, "orders:4");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), StartsWith("spool: full: the pending items hold "));
  ASSERT_NE(refused.error().As<FullDetail>(), nullptr);
  EXPECT_EQ(refused.error().As<FullDetail>()->Limit, FullDetail::Limit::kCap);
  EXPECT_FALSE(spool->Has("orders:4"));
  EXPECT_FALSE(spool->Room());
  // A known id is still answered as known, not as full.
  EXPECT_EQ(Queue(*spool, "orders:1"), false);
  // A retry that rewrites a queued item is no new item: it is never refused.
  auto pending = spool->Pending();
  ASSERT_TRUE(pending);
  ASSERT_TRUE(spool->MarkRetry("HTTP 503 with a longer text than before", pending->front()));
  EXPECT_EQ(spool->PendingBytes(), DirBytes(fsys_, kRoot / "pending"));
  EXPECT_GT(spool->PendingBytes(), three);

  // A restart counts what is on the disk: still full.
  spool = Open();
  EXPECT_EQ(spool->PendingBytes(), DirBytes(fsys_, kRoot / "pending"));
  EXPECT_FALSE(Queue(*spool, "orders:4"));

  Deliver(*spool);
  EXPECT_EQ(spool->PendingBytes(), 0u);
  EXPECT_TRUE(spool->Room());
  EXPECT_EQ(Queue(*spool, "orders:4"), true);
  std::set<std::string> ids;
  DirBytes(fsys_, kRoot / "pending", &ids);
  EXPECT_EQ(ids, (std::set<std::string>{"orders:4"}));
  EXPECT_EQ(logs_->WithMessage("spool: delivered").size(), 3u);
}

TEST_F(SpoolLimitsTest, BelowTheFreeSpaceFloorNewItemsAreRefused) {
  auto spool = Open();
  limits_.MinFreeBytes = 10000;
  struct Case {
    const char* Name;
    std::optional<uint64_t> Free;
    bool Queued;
  };
  const Case cases[] = {
      {"free space unknown", std::nullopt, true},
      {"plenty", 1 << 20, true},
      {"the item would take the disk below the floor", 10050, false},
      {"below the floor", 100, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fsys_.SetFreeSpace(c.Free);
    const std::string id = fmt::format("orders:{}", ++n);
    auto queued = Queue(*spool, id);
    EXPECT_EQ(queued.has_value(), c.Queued);
    EXPECT_EQ(spool->Has(id), c.Queued);
    EXPECT_EQ(spool->Room().has_value(), c.Queued);
    if (!queued) {
      EXPECT_THAT(queued.error().text(), HasSubstr("bytes free on the disk of " + kRoot.string() +
                                                   ", the floor is 10000"));
      ASSERT_NE(queued.error().As<FullDetail>(), nullptr);
      EXPECT_EQ(queued.error().As<FullDetail>()->Limit, FullDetail::Limit::kFloor);
    }
  }
  fsys_.SetFreeSpace(1 << 20);
  EXPECT_TRUE(spool->Room());
}

TEST_F(SpoolLimitsTest, SentIsPrunedByRetentionThenByTheCapOldestFirst) {
  auto spool = Open();
  // Five items delivered an hour apart: 1 is the oldest.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(Queue(*spool, fmt::format("orders:{}", i)), true);
    Deliver(*spool);
    clock_.Advance(1h);
  }
  const uint64_t all = DirBytes(fsys_, kRoot / "sent");
  const uint64_t one = all / 5;  // the items differ by a few bytes at most

  // Retention takes the items older than 4.5 hours (1); the cap then the oldest left (2).
  limits_.MaxPendingBytes = all - one - one / 2;
  spool->PruneSent(4h + 30min);
  std::set<std::string> ids;
  DirBytes(fsys_, kRoot / "sent", &ids);
  EXPECT_EQ(ids, (std::set<std::string>{"orders:3", "orders:4", "orders:5"}));

  // A delivery that takes "sent" past the cap prunes it below the cap at once.
  limits_.MaxPendingBytes = 3 * one + one / 2;
  ASSERT_EQ(Queue(*spool, "orders:6"), true);
  Deliver(*spool);
  ids.clear();
  const uint64_t left = DirBytes(fsys_, kRoot / "sent", &ids);
  EXPECT_LE(left, limits_.MaxPendingBytes - limits_.MaxPendingBytes / 8);
  EXPECT_EQ(ids, (std::set<std::string>{"orders:4", "orders:5", "orders:6"}));
}

// A power cut at any call of a pass that delivers at the cap and queues into the room it made
// leaves every file whole and the pending items within the cap.
TEST(SpoolLimitsPowerCutTest, NoCutCorruptsAnythingOrTakesThePendingItemsPastTheCap) {
  ManualClock clock(*ParseRFC3339("2026-03-01T10:00:00Z"));
  auto logs = std::make_shared<log::CaptureHandler>();
  Limits limits;
  std::unique_ptr<Spool> spool;
  std::set<std::string> confirmed;
  auto open = [&](FaultFs& fsys) {
    auto s = Spool::Open(kRoot, clock, fsys);
    EXPECT_TRUE(s);
    (*s)->SetLimits([&] { return limits; });
    return std::move(*s);
  };
  platform::ForEveryCutPoint(
      [&](FaultFs& fsys) {
        limits = {};
        spool = open(fsys);
        confirmed.clear();
        // The clock stands still, so every item has the same size.
        for (const char* id : {"orders:1", "orders:2"}) {
          ASSERT_EQ(spool->EnqueueRaw("orders", id, PayloadFor(id)), true);
          confirmed.insert(id);
        }
        limits.MaxPendingBytes = spool->PendingBytes();
      },
      [&](FaultFs&) {
        for (const char* id : {"orders:3", "orders:4", "orders:5"}) {
          auto queued = spool->EnqueueRaw("orders", id, PayloadFor(id));
          if (queued && *queued) confirmed.insert(id);
          if (std::string_view(id) == "orders:3") {
            OkSender sender;
            Pusher(*spool, sender, clock, log::Logger(logs)).drain({});
          }
        }
      },
      [&](FaultFs& fsys, bool completed) {
        std::set<std::string> pending, sent;
        EXPECT_LE(DirBytes(fsys, kRoot / "pending", &pending), limits.MaxPendingBytes);
        DirBytes(fsys, kRoot / "sent", &sent);
        for (const std::string& id : confirmed) {
          EXPECT_TRUE(pending.contains(id) || sent.contains(id)) << id << " was lost";
        }
        if (completed) {
          EXPECT_EQ(confirmed,
                    (std::set<std::string>{"orders:1", "orders:2", "orders:4", "orders:5"}));
        }
        auto again = open(fsys);
        EXPECT_EQ(again->PendingBytes(), DirBytes(fsys, kRoot / "pending"));
      });
}

}  // namespace
}  // namespace tavrix::spool
