#include "spool/pusher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

#include "base/log_testing.h"
#include "base/temp_dir_testing.h"
#include "base/time.h"
#include "platform/fs.h"

namespace tavrix::spool {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers from a script per id (200 when the script is empty) and records every call.
class FakeSender : public Sender {
 public:
  SendResult Send(std::stop_token, const Item& item) override {
    std::lock_guard lock(mu_);
    calls_.push_back(item.ID);
    payloads_.push_back(item.Payload);
    auto& script = script_[item.ID];
    if (script.empty()) return {200, std::nullopt};
    SendResult r = script.front();
    script.pop_front();
    return r;
  }
  void Script(const std::string& id, std::vector<SendResult> answers) {
    std::lock_guard lock(mu_);
    script_[id].insert(script_[id].end(), answers.begin(), answers.end());
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    payloads_.clear();
    return std::exchange(calls_, {});
  }
  size_t CallCount() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<SendResult>> script_;
  std::vector<std::string> calls_;
  std::vector<std::string> payloads_;
};

const SendResult k503{503, std::nullopt};
const SendResult k400{400, std::nullopt};
const SendResult kTransport{0, Error("backend: post: connection refused")};

// Draws zero: back-offs and the recovery spread end at once, so only the pacing interval
// separates sends.
Duration NoJitter(Duration) { return Duration::zero(); }

class PusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spool_ = std::move(*Spool::Open(root_.path() / "spool", clock_));
    pusher_ = std::make_unique<Pusher>(*spool_, sender_, clock_, log::Logger(logs_), Duration{},
                                       NoJitter);
  }
  // Queues items one clock tick apart so their order is fixed.
  void Queue(std::initializer_list<std::pair<const char*, const char*>> items) {
    for (auto [kind, id] : items) {
      ASSERT_EQ(spool_->EnqueueRaw(kind, id, fmt::format(R"({{"id":"{}","sum":1.50}})", id)), true);
      clock_.Advance(1ms);
    }
  }
  Item Read(Spool::Dir dir, const std::string& id) {
    auto text = platform::ReadFile(spool_->DirPath(dir) / FileNameFor(id));
    if (!text) return Item{};
    return *ParseItem(*text);
  }
  // Passes with the pacing interval between them, as Run makes them.
  void DrainPaced(int passes) {
    for (int i = 0; i < passes; ++i) {
      pusher_->drain({});
      clock_.Advance(100ms);
    }
  }
  bool In(Spool::Dir dir, const std::string& id) {
    return fs::exists(spool_->DirPath(dir) / FileNameFor(id));
  }

  TempDir root_{"pusher-test"};
  ManualClock clock_{*ParseRFC3339("2026-03-01T10:00:00Z")};
  std::unique_ptr<Spool> spool_;
  FakeSender sender_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  std::unique_ptr<Pusher> pusher_;
};

TEST_F(PusherTest, DeliversOldestFirstAndMovesToSent) {
  Queue({{"orders", "orders:1"}, {"check", "check:2"}, {"orders", "orders:3"}});
  pusher_->drain({});
  EXPECT_THAT(sender_.Payloads()[0], R"({"id":"orders:1","sum":1.50})");
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("orders:1", "check:2", "orders:3"));
  EXPECT_EQ(spool_->Counts().Pending, 0);
  for (auto id : {"orders:1", "check:2", "orders:3"}) EXPECT_TRUE(In(Spool::Dir::kSent, id));
  auto delivered = logs_->WithMessage("spool: delivered");
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(log::FindAttr(delivered[1], "kind")->Text(), "check");
  EXPECT_EQ(log::FindAttr(delivered[1], "attempts")->Text(), "1");
  pusher_->drain({});
  EXPECT_TRUE(sender_.TakeCalls().empty());
}

TEST_F(PusherTest, AnHttpFailureBlocksItsKindForTheRestOfThePass) {
  Queue({{"orders", "orders:1"}, {"orders", "orders:2"}, {"check", "check:3"}});
  sender_.Script("orders:1", {k503});
  pusher_->drain({});
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("orders:1", "check:3"));
  EXPECT_TRUE(In(Spool::Dir::kPending, "orders:2"));
  EXPECT_EQ(Read(Spool::Dir::kPending, "orders:2").Attempts, 0);
  Item failed = Read(Spool::Dir::kPending, "orders:1");
  EXPECT_EQ(failed.Attempts, 1);
  EXPECT_EQ(failed.LastError, "HTTP 503");
  auto warn = logs_->WithMessage("spool: delivery failed, will retry");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::kWarn);
  EXPECT_EQ(log::FindAttr(warn[0], "error")->Text(), "HTTP 503");
  EXPECT_EQ(log::FindAttr(warn[0], "attempts")->Text(), "1");

  DrainPaced(2);
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("orders:1", "orders:2")) << "order kept";
}

TEST_F(PusherTest, ATransportErrorEndsThePass) {
  Queue({{"check", "check:1"}, {"orders", "orders:2"}, {"check", "check:3"}});
  sender_.Script("check:1", {kTransport});
  pusher_->drain({});
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("check:1"));
  EXPECT_EQ(Read(Spool::Dir::kPending, "check:1").LastError, "backend: post: connection refused");
  EXPECT_EQ(Read(Spool::Dir::kPending, "orders:2").Attempts, 0);
  EXPECT_EQ(spool_->Counts().Pending, 3);
}

TEST_F(PusherTest, FailureTexts) {
  struct Case {
    SendResult Result;
    std::string Text;
  } cases[] = {
      {{0, std::nullopt}, "HTTP error"},
      {{503, std::nullopt}, "HTTP 503"},
      {{302, std::nullopt}, "HTTP 302"},
      {{401, std::nullopt}, "HTTP 401"},
      {{200, Error("context canceled")}, "context canceled"},  // an error wins over a status
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = fmt::format("orders:{}", n++);
    SCOPED_TRACE(id);
    Queue({{"orders", id.c_str()}});
    sender_.Script(id, {c.Result});
    pusher_->drain({});
    EXPECT_EQ(Read(Spool::Dir::kPending, id).LastError, c.Text);
    ASSERT_TRUE(spool_->move(Spool::Dir::kDead, "cleared", Read(Spool::Dir::kPending, id)));
  }
}

TEST_F(PusherTest, ARejectedItemGoesToDeadAndTheQueueMovesOn) {
  Queue({{"orders", "orders:1"}, {"orders", "orders:2"}});
  sender_.Script("orders:1", {k503, k400});
  DrainPaced(3);
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("orders:1", "orders:1", "orders:2"));
  Item dead = Read(Spool::Dir::kDead, "orders:1");
  EXPECT_EQ(dead.LastError, "HTTP 400");
  EXPECT_EQ(dead.Attempts, 1);
  EXPECT_EQ(dead.Payload, R"({"id":"orders:1","sum":1.50})");
  EXPECT_EQ(spool_->Counts().Dead, 1);
  auto rejected = logs_->WithMessage("spool: item rejected by backend (HTTP 400), moved to dead");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].level, log::kError);
  EXPECT_EQ(spool_->EnqueueRaw("orders", "orders:1", "{}"), false) << "dead ids stay known";
}

TEST_F(PusherTest, SentFileKeepsTheHistoryOfFailedAttempts) {
  Queue({{"check", "check:v1:o1"}});
  sender_.Script("check:v1:o1", {k503, {0, std::nullopt}, k503});
  for (int i = 0; i < 4; ++i) pusher_->drain({});
  Item sent = Read(Spool::Dir::kSent, "check:v1:o1");
  EXPECT_EQ(sent.Attempts, 3);
  EXPECT_EQ(sent.LastError, "HTTP 503");
  EXPECT_FALSE(In(Spool::Dir::kPending, "check:v1:o1"));
  auto delivered = logs_->WithMessage("spool: delivered");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(log::FindAttr(delivered[0], "attempts")->Text(), "4");
}

// A damaged file never blocks the queue, and is never silent: the pass that sets it aside
// says so once, as an Error with what was lost and what happens next.
TEST_F(PusherTest, ADamagedFileNeverBlocksTheQueueAndIsLoggedAsAnError) {
  Queue({{"orders", "orders:1"}});
  ASSERT_TRUE(platform::WriteFileAtomic(spool_->DirPath(Spool::Dir::kPending) / "zz.json", "{"));
  pusher_->drain({});
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("orders:1"));
  EXPECT_TRUE(fs::exists(spool_->DirPath(Spool::Dir::kDead) / "zz.damaged.json"));
  const char kMsg[] = "spool: damaged pending item moved to dead, it will not be delivered";
  auto logged = logs_->WithMessage(kMsg);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::kError);
  EXPECT_EQ(log::FindAttr(logged[0], "file")->Text(), "zz.json");
  EXPECT_THAT(log::FindAttr(logged[0], "next")->Text(), HasSubstr("sweep"));
  pusher_->drain({});
  EXPECT_EQ(logs_->WithMessage(kMsg).size(), 1u);
}

TEST_F(PusherTest, CancellationStopsThePassBeforeTheNextItem) {
  Queue({{"orders", "orders:1"}, {"check", "check:2"}});
  std::stop_source stop;
  class StoppingSender : public Sender {
   public:
    explicit StoppingSender(std::stop_source& s) : stop_(s) {}
    SendResult Send(std::stop_token, const Item&) override {
      ++Calls;
      stop_.request_stop();
      return {200, std::nullopt};
    }
    int Calls = 0;

   private:
    std::stop_source& stop_;
  } sender(stop);
  Pusher p(*spool_, sender, clock_, log::Logger());
  p.drain(stop.get_token());
  EXPECT_EQ(sender.Calls, 1);
  EXPECT_TRUE(In(Spool::Dir::kSent, "orders:1"));
  EXPECT_TRUE(In(Spool::Dir::kPending, "check:2"));
}

// A random source that answers half its bound.
Duration HalfJitter(Duration bound) { return bound / 2; }

// While an endpoint fails, its kind waits out a full-jitter back-off that an enqueue does not
// end; the other kind keeps flowing.
TEST_F(PusherTest, AFailingKindWaitsItsBackoffWhateverIsEnqueued) {
  Pusher p(*spool_, sender_, clock_, log::Logger(), Duration{}, HalfJitter);
  Queue({{"orders", "orders:1"}});
  sender_.Script("orders:1", {k503, k503, k503});
  const auto t0 = clock_.Monotonic();
  p.drain({});
  ASSERT_EQ(p.due(), t0 + 2500ms) << "half of the 5 s window";
  Queue({{"orders", "orders:2"}, {"check", "check:3"}});  // 2 ms later
  p.drain({});
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("orders:1", "check:3"));
  EXPECT_EQ(p.due(), t0 + 2500ms);
  clock_.Advance(*p.due() - clock_.Monotonic());
  p.drain({});
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("orders:1"));
  EXPECT_EQ(*p.due() - clock_.Monotonic(), 5s) << "the window doubled";
  clock_.Advance(5s - 1ms);
  p.drain({});
  EXPECT_TRUE(sender_.TakeCalls().empty());
  clock_.Advance(1ms);
  p.drain({});
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("orders:1"));
  EXPECT_EQ(*p.due() - clock_.Monotonic(), 10s);
}

// A 429 is a passing failure: the item stays pending (only a 400 is a rejection) and its kind
// waits at least what Retry-After asked, even when the back-off alone would allow sooner.
TEST_F(PusherTest, A429WithRetryAfterHoldsItsKindThatLongAndKeepsTheItem) {
  Pusher p(*spool_, sender_, clock_, log::Logger(), Duration{}, NoJitter);
  Queue({{"orders", "orders:1"}, {"orders", "orders:2"}, {"check", "check:3"}});
  sender_.Script("orders:1", {{429, std::nullopt, 7s}});
  const auto t0 = clock_.Monotonic();
  p.drain({});
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("orders:1", "check:3"));
  EXPECT_EQ(Read(Spool::Dir::kPending, "orders:1").LastError, "HTTP 429");
  EXPECT_EQ(spool_->Counts().Dead, 0);
  ASSERT_EQ(p.due(), t0 + 7s);
  clock_.Advance(7s - 1ms);
  p.drain({});
  EXPECT_TRUE(sender_.TakeCalls().empty());
  clock_.Advance(1ms);
  for (int i = 0; i < 3; ++i) {
    p.drain({});
    if (p.due()) clock_.Advance(*p.due() - clock_.Monotonic());
  }
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("orders:1", "orders:2"));
  EXPECT_EQ(spool_->Counts().Pending, 0);
}

// After a failure streak the backlog does not go out at once: the success that ends the
// streak holds the rest back a random share of the streak's last back-off window (at most a
// minute), then one item per pacing interval, in order; the backend's rate lowers the pace.
TEST_F(PusherTest, ARecoveredBacklogDrainsAfterASpreadAtTheBoundedRate) {
  Pusher p(*spool_, sender_, clock_, log::Logger(), Duration{}, HalfJitter);
  p.SetServerRate(4);  // 250 ms apart
  Queue({{"check", "check:0"}, {"check", "check:1"}, {"check", "check:2"}, {"check", "check:3"}});
  sender_.Script("check:0", {kTransport});
  p.drain({});
  clock_.Advance(*p.due() - clock_.Monotonic());
  std::vector<Duration> sent_at;
  const auto t0 = clock_.Monotonic();
  while (spool_->Counts().Pending > 0) {
    const size_t before = sender_.CallCount();
    p.drain({});
    for (size_t i = before; i < sender_.CallCount(); ++i)
      sent_at.push_back(clock_.Monotonic() - t0);
    ASSERT_LE(sent_at.size(), 4u);
    if (p.due()) clock_.Advance(*p.due() - clock_.Monotonic());
  }
  EXPECT_THAT(sender_.TakeCalls(),
              ElementsAre("check:0", "check:0", "check:1", "check:2", "check:3"));
  // The probe after half the 5 s window, then half that window, then 250 ms apart.
  EXPECT_THAT(sent_at, ElementsAre(2500ms, 5s, 5250ms, 5500ms));
  // The empty backlog ended the recovery: a new item goes at once.
  Queue({{"check", "check:4"}});
  p.drain({});
  clock_.Advance(1ms);
  Queue({{"check", "check:5"}});
  p.drain({});
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("check:4", "check:5"));
}

// Waits (in real time, up to 10 s under load) until the sender has seen `n` calls in total.
bool AwaitCalls(FakeSender& s, size_t n) {
  for (int i = 0; i < 10000 && s.CallCount() < n; ++i) std::this_thread::sleep_for(1ms);
  return s.CallCount() >= n;
}

TEST_F(PusherTest, RunDrainsAtStartOnEveryEnqueueAndOnEveryTick) {
  Queue({{"orders", "orders:1"}});
  spool_->Wake().TryConsume();
  Pusher p(*spool_, sender_, clock_, log::Logger(), 0s);  // unset: every 60 s
  std::jthread loop([&](std::stop_token st) { p.Run(st); });

  ASSERT_TRUE(AwaitCalls(sender_, 1)) << "drained at start";
  ASSERT_TRUE(clock_.AwaitWaiters(1));

  Queue({{"orders", "orders:2"}});  // wakes the loop without any time passing
  ASSERT_TRUE(AwaitCalls(sender_, 2));
  ASSERT_TRUE(clock_.AwaitWaiters(1));

  // Written behind the spool's back: only the tick finds it.
  Item late;
  late.ID = "orders:3";
  late.Kind = "orders";
  late.CreatedAt = clock_.Now();
  late.Payload = "{}";
  ASSERT_TRUE(platform::WriteFileAtomic(
      spool_->DirPath(Spool::Dir::kPending) / FileNameFor(late.ID), MarshalItem(late)));
  clock_.Advance(59s);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(sender_.CallCount(), 2u);
  clock_.Advance(1s);
  ASSERT_TRUE(AwaitCalls(sender_, 3));
  EXPECT_THAT(sender_.TakeCalls(), ElementsAre("orders:1", "orders:2", "orders:3"));

  loop.request_stop();
  loop.join();
}

TEST_F(PusherTest, RunUsesTheGivenIntervalAndReturnsWhenCancelled) {
  Pusher p(*spool_, sender_, clock_, log::Logger(), 5s);
  std::jthread loop([&](std::stop_token st) { p.Run(st); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  Item late;
  late.ID = "check:9";
  late.Kind = "check";
  late.Payload = "{}";
  ASSERT_TRUE(platform::WriteFileAtomic(
      spool_->DirPath(Spool::Dir::kPending) / FileNameFor(late.ID), MarshalItem(late)));
  clock_.Advance(5s);
  ASSERT_TRUE(AwaitCalls(sender_, 1));
  loop.request_stop();
  loop.join();  // returns without any time passing
  EXPECT_TRUE(In(Spool::Dir::kSent, "check:9"));
}

}  // namespace
}  // namespace tavrix::spool
