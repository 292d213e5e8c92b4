#include "checkin/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "base/log_testing.h"
#include "base/temp_dir_testing.h"
#include "base/time.h"
#include "base/wait_testing.h"
#include "config/remote.h"
#include "logging/test_util.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "rk7/errors.h"
#include "rk7/xml.h"
#include "state/status_file.h"
#include "update/marker.h"

namespace tavrix::checkin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

const SysTime kStart = SysTime(std::chrono::seconds(1'800'000'000));

// Jitter at the middle of its range: every jittered delay is exact.
int64_t Middle(int64_t max) { return max / 2; }

// ---------------------------------------------------------------------------------------
// Delays

TEST(CheckinDelayTest, BackoffAndDelayRules) {
  struct Case {
    const char* name;
    Duration interval, prev_wait, prev_duration;
    bool work_seen;
    int failures;
    Duration want;
  };
  const Case cases[] = {
      {"first failure", 20s, 0s, 0s, false, 1, 20s},
      {"second failure", 20s, 0s, 0s, false, 2, 40s},
      {"third failure", 20s, 0s, 0s, false, 3, 80s},
      {"fourth failure", 20s, 0s, 0s, false, 4, 160s},
      {"fifth failure reaches the cap", 20s, 0s, 0s, false, 5, 300s},
      {"cap holds", 20s, 0s, 0s, false, 40, 300s},
      {"doubling onto the cap", 150s, 0s, 0s, false, 2, 300s},
      {"long interval kept at first failure", 400s, 0s, 0s, false, 1, 400s},
      {"long interval capped from the second", 400s, 0s, 0s, false, 2, 300s},
      {"failures win over work seen", 20s, 30s, 20s, true, 3, 80s},
      {"long polling off", 20s, 0s, 0s, true, 0, 20s},
      {"work seen", 20s, 30s, 1s, true, 0, 0s},
      {"held exactly half the wait", 20s, 30s, 15s, false, 0, 0s},
      {"held the whole wait", 20s, 30s, 30s, false, 0, 0s},
      {"answered early, nothing to do", 20s, 30s, 2s, false, 0, 20s},
      {"just under half", 20s, 30s, 15s - 1ns, false, 0, 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        nextCheckinDelay(c.interval, c.prev_wait, c.prev_duration, c.work_seen, c.failures, Middle),
        c.want);
  }
}

TEST(CheckinDelayTest, JitterSpansAFifthOfTheDelayAroundIt) {
  struct Case {
    Duration d;
    int64_t pick;  // what the random source returns; -1: its maximum
    Duration want;
  };
  const Case cases[] = {
      {20s, 0, 18s},
      {20s, -1, 22s},
      {300s, 0, 270s},
      {300s, -1, 330s},
      {Duration(7), 0, Duration(7)},  // f = 1: 7 - 0 + [0, 1]
      {Duration(7), -1, Duration(8)},
      {Duration(4), -1, Duration(4)},  // f = 0: no jitter at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.count());
    std::vector<int64_t> asked;
    UniformSource random = [&](int64_t max) {
      asked.push_back(max);
      return c.pick < 0 ? max : c.pick;
    };
    EXPECT_EQ(withJitter(c.d, random), c.want);
    for (int64_t max : asked) EXPECT_EQ(max, c.d.count() / 5);
  }
  // The back-off jitters the capped value, not the interval.
  UniformSource top = [](int64_t max) { return max; };
  EXPECT_EQ(backoffFor(20s, 9, top), 330s);
}

// ---------------------------------------------------------------------------------------
// Fakes

// The loop's clock: a wait made by the thread that built it (the test thread, which runs the
// loop) is recorded and passes at once, moving the time on; the `stop_at`-th such wait stops
// the loop instead. Waits of other threads (long-poll deadlines) are ordinary manual waits.
class LoopClock : public ManualClock {
 public:
  explicit LoopClock(std::stop_source* stop)
      : ManualClock(kStart), stop_(stop), loop_(std::this_thread::get_id()) {}

  WaitResult Wait(std::stop_token st, Duration d, WakeSignal* wake) override {
    if (std::this_thread::get_id() != loop_) return ManualClock::Wait(st, d, wake);
    if (st.stop_requested()) return WaitResult::kCancelled;
    waits.push_back(d);
    if (waits.size() >= stop_at) {
      stop_->request_stop();
      return WaitResult::kCancelled;
    }
    Advance(d);
    return WaitResult::kElapsed;
  }

  std::vector<Duration> waits;
  size_t stop_at = 1'000'000;

 private:
  std::stop_source* stop_;
  std::thread::id loop_;
};

// A clock whose waits pass at once: the client's retry pauses.
class InstantClock : public ManualClock {
 public:
  WaitResult Wait(std::stop_token st, Duration, WakeSignal*) override {
    return st.stop_requested() ? WaitResult::kCancelled : WaitResult::kElapsed;
  }
};

// The backend as the client's transport. Check-ins are answered from a script (an empty
// answer once it runs out); a step may hold the request for a while of the agent's clock, or
// until the call's token fires. Command results are recorded and answered with
// `result_status`.
class FakeBackend : public backend::Transport {
 public:
  struct Step {
    int status = 200;
    std::string body = R"({"commands":[]})";
    Duration held{0};         // advanced on the agent's clock before answering
    bool block = false;       // answer only when the call's token fires
    std::string retry_after;  // a Retry-After header when not empty
  };
  struct Checkin {
    SysTime at;  // the agent's clock when the request arrived
    json body;
  };

  explicit FakeBackend(ManualClock& clock) : clock_(clock) {}

  void Push(Step s) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(s));
  }

  Result<net::Response> Do(std::stop_token st, const net::Request& req, bool) const override {
    net::Response res;
    res.status = 200;
    if (req.url.ends_with("/agent/checkin")) {
      if (on_checkin) on_checkin();
      Step step;
      {
        std::lock_guard lock(mu_);
        checkins.push_back({clock_.Now(), json::parse(req.body)});
        if (!steps_.empty()) {
          step = std::move(steps_.front());
          steps_.pop_front();
        }
      }
      if (step.held > Duration::zero()) clock_.Advance(step.held);
      if (step.block) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, st, [] { return false; });
        return Fail(Error("transport: cancelled"));
      }
      res.status = step.status;
      res.body = step.body;
      if (!step.retry_after.empty()) res.headers.emplace_back("Retry-After", step.retry_after);
      return res;
    }
    const std::string marker = "/agent/commands/";
    if (auto at = req.url.find(marker); at != std::string::npos) {
      std::lock_guard lock(mu_);
      std::string rest = req.url.substr(at + marker.size());
      results.push_back({rest.substr(0, rest.find('/')), json::parse(req.body)});
      if (result_takes > Duration::zero()) clock_.Advance(result_takes);
      res.status = result_status;
      if (!result_retry_after.empty()) res.headers.emplace_back("Retry-After", result_retry_after);
      return res;
    }
    res.status = 404;
    return res;
  }

  mutable std::mutex mu_;
  mutable std::vector<Checkin> checkins;
  mutable std::vector<std::pair<std::string, json>> results;  // (command id, body)
  int result_status = 200;
  std::string result_retry_after;    // a Retry-After header on result answers when not empty
  Duration result_takes{0};          // advanced on the agent's clock for every result post
  std::function<void()> on_checkin;  // runs first for every check-in request

 private:
  ManualClock& clock_;
  mutable std::deque<Step> steps_;
};

// RK7 answering GetSystemInfo from a script; fails as unreachable once it runs out.
class FakeRK7 : public rk7::Doer {
 public:
  void Reply(std::string xml) { script_.emplace_back(std::move(xml)); }
  void Fail(Error err) { script_.emplace_back(std::move(err)); }

  Result<std::shared_ptr<const rk7::Node>> Do(std::stop_token, std::string_view) override {
    ++calls;
    if (script_.empty()) return std::unexpected(rk7::MakeError(rk7::ErrKind::kUnreachable, "down"));
    auto next = std::move(script_.front());
    script_.pop_front();
    if (auto* err = std::get_if<Error>(&next)) return std::unexpected(*err);
    return rk7::ParseXML(std::get<std::string>(next));
  }

  int calls = 0;

 private:
  std::deque<std::variant<std::string, Error>> script_;
};

constexpr char kSystemInfo[] =
    R"(<RK7QueryResult ServerVersion="7.6.5" Status="Ok"><SystemInfo NetName="RK7SRV"
       RestCode="101" SystemTime="2027-01-15T08:00:00" ShiftDate="2027-01-15"/></RK7QueryResult>)";

// Runs every command with an OK result ("RETRYABLE" for ids in `retryable`); ids in `stored`
// are answered "from the store".
// `on_execute`, when set, runs before each command's result is made.
class FakeCommands : public CommandExecutor {
 public:
  Executed execute(std::stop_token st, const wire::Command& cmd) override {
    executed.push_back(cmd.id);
    tokens.push_back(st);
    if (on_execute) on_execute(cmd);
    if (retryable.contains(cmd.id)) {
      return {{std::string(kOutcomeRetryable), "RK7 down", ""}, false};
    }
    return {{std::string(kOutcomeOK), "", R"({"ran":")" + cmd.id + "\"}"}, stored.contains(cmd.id)};
  }
  std::set<std::string> stored;
  std::set<std::string> retryable;
  std::vector<std::string> executed;
  std::vector<std::stop_token> tokens;
  std::function<void(const wire::Command&)> on_execute;
};

std::string Commands(std::initializer_list<const char*> ids) {
  std::string out = R"({"commands":[)";
  bool first = true;
  for (const char* id : ids) {
    if (!first) out += ",";
    first = false;
    out += R"({"id":")" + std::string(id) + R"(","type":"PING"})";
  }
  return out + "]}";
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    std::filesystem::create_directories(data_);
    auto sp = spool::Spool::Open(tmp_.path() / "spool", clock_);
    ASSERT_TRUE(sp.has_value()) << sp.error().text();
    spool_ = std::move(*sp);
  }

  config::Remote RemoteAt(int64_t revision) {
    config::Remote r;
    r.Revision = revision;
    return r;
  }

  Agent MakeAgent(logging::Setup* setup = nullptr, UniformSource random = Middle) {
    return Agent({.Backend = client_,
                  .RK7 = rk7_,
                  .Spool = *spool_,
                  .Cfg = cfg_,
                  .Health = health_,
                  .Log = log::Logger(logs_),
                  .LogSetup = setup,
                  .Version = "1.4.0",
                  .DataDir = data_,
                  .Commands = commands_,
                  .Clock = clock_,
                  .Random = std::move(random)});
  }

  backend::Client MakeClient() {
    backend::ClientOptions o;
    o.clock = &retry_clock_;
    o.random = [](Duration) { return Duration::zero(); };
    o.transport = backend_;
    return backend::Client(
        "https://backend.test", [] { return std::string("tok"); }, o);
  }

  std::vector<int64_t> Attr(std::string_view msg, std::string_view key) {
    std::vector<int64_t> out;
    for (const auto& r : logs_->WithMessage(msg)) {
      const log::Value* v = log::FindAttr(r, key);
      out.push_back(v == nullptr ? -1 : std::get<int64_t>(v->get()));
    }
    return out;
  }

  TempDir tmp_{"tavrix-agent"};
  std::filesystem::path data_;
  std::stop_source stop_;
  LoopClock clock_{&stop_};
  InstantClock retry_clock_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>(clock_);
  backend::Client client_ = MakeClient();
  FakeRK7 rk7_;
  std::unique_ptr<spool::Spool> spool_;
  config::Runtime cfg_{config::Bootstrap{}, RemoteAt(5)};
  Health health_{clock_};
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  FakeCommands commands_;
};

// ---------------------------------------------------------------------------------------
// The loop

TEST_F(AgentTest, WithoutLongPollingChecksInEveryIntervalStartingOneIntervalIn) {
  clock_.stop_at = 4;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());

  EXPECT_THAT(clock_.waits, ElementsAre(20s, 20s, 20s, 20s));
  ASSERT_EQ(backend_->checkins.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(backend_->checkins[i].at, kStart + 20s * (i + 1));
    EXPECT_FALSE(backend_->checkins[i].body.contains("waitSeconds"));
  }
  // The host name is read when the loop starts.
  EXPECT_EQ(backend_->checkins[0].body["host"].value("hostname", "?"), platform::HostName());
}

// Right after an update the new build checks in at once, so the applier's health wait does
// not have to outlast a whole interval; a start of the same build waits as usual.
TEST_F(AgentTest, TheFirstCheckInAfterAnUpdateComesAtOnce) {
  struct Case {
    const char* marker;  // the version in the health marker; empty: none
    Duration first;
  };
  for (const Case& c : {Case{"", 20s}, Case{"1.4.0", 20s}, Case{"1.3.9", 0s}}) {
    SCOPED_TRACE(c.marker);
    std::filesystem::remove_all(update::UpdateDir(data_));
    if (*c.marker != '\0') {
      ASSERT_TRUE(update::MarkHealthy(data_, c.marker, clock_));
    }
    backend_->checkins.clear();
    clock_.waits.clear();
    stop_ = std::stop_source();
    clock_.stop_at = 3;
    const SysTime begin = clock_.Now();
    Agent agent = MakeAgent();
    agent.Run(stop_.get_token());
    EXPECT_THAT(clock_.waits, ElementsAre(c.first, 20s, 20s));
    ASSERT_EQ(backend_->checkins.size(), 2u);
    EXPECT_EQ(backend_->checkins[0].at, begin + c.first);
    EXPECT_EQ(backend_->checkins[1].at, begin + c.first + 20s);
  }
}

TEST_F(AgentTest, UnseededJitterStaysWithinATenthOfTheInterval) {
  clock_.stop_at = 30;
  Agent agent = MakeAgent(nullptr, nullptr);
  agent.Run(stop_.get_token());
  ASSERT_EQ(clock_.waits.size(), 30u);
  for (Duration w : clock_.waits) {
    EXPECT_GE(w, 18s);
    EXPECT_LE(w, 22s);
  }
}

TEST_F(AgentTest, LongPollingChecksInAgainAtOnceOnlyAfterWorkOrAHeldRequest) {
  cfg_.SetDirectives(0, 0, 30);
  commands_.stored = {"old-1"};
  using Step = FakeBackend::Step;
  backend_->Push(Step{.held = 20s});                                         // held: at once
  backend_->Push(Step{.held = 2s});                                          // early, nothing
  backend_->Push(Step{.body = Commands({"c-1"}), .held = 2s});               // a command ran
  backend_->Push(Step{.body = R"({"config":{"revision":6}})", .held = 2s});  // config applied
  backend_->Push(Step{.body = Commands({"old-1"}), .held = 2s});             // stored result only
  backend_->Push(Step{.body = R"({"config":{"revision":1}})", .held = 2s});  // config refused
  clock_.stop_at = 7;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());

  EXPECT_THAT(clock_.waits, ElementsAre(20s, 0s, 20s, 0s, 0s, 20s, 20s));
  ASSERT_EQ(backend_->checkins.size(), 6u);
  for (const auto& c : backend_->checkins) EXPECT_EQ(c.body.value("waitSeconds", 0), 30);
  // The stored result was posted again all the same.
  ASSERT_EQ(backend_->results.size(), 2u);
  EXPECT_EQ(backend_->results[1].first, "old-1");
}

TEST_F(AgentTest, LongPollingDoesNotSpinOnRetryableCommandsOrTheAppliedConfig) {
  // RK7 is down: the backend answers at once with the same command, which comes back
  // "RETRYABLE" every time, and with the configuration already applied.
  cfg_.SetDirectives(0, 0, 30);
  commands_.retryable = {"c-1"};
  const std::string body = R"({"config":{"revision":5},"commands":[{"id":"c-1","type":"PING"}]})";
  for (int i = 0; i < 4; ++i) backend_->Push(FakeBackend::Step{.body = body, .held = 1s});
  backend_->Push(FakeBackend::Step{.body = R"({"config":{"revision":6}})", .held = 1s});
  clock_.stop_at = 7;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());

  // One check-in an interval; only the higher revision brings the next one at once.
  EXPECT_THAT(clock_.waits, ElementsAre(20s, 20s, 20s, 20s, 20s, 0s, 20s));
  EXPECT_EQ(commands_.executed.size(), 4u);
  EXPECT_EQ(cfg_.ConfigRevision(), 6);
  EXPECT_THAT(Attr("remote config applied", "revision"), ElementsAre(6));
}

TEST_F(AgentTest, ResultPostingIsBoundedPerCheckin) {
  backend_->result_takes = 4s;  // a slow result endpoint
  backend_->Push(FakeBackend::Step{.body = Commands({"c-1", "c-2", "c-3", "c-4", "c-5"})});
  Agent agent = MakeAgent();
  const auto started = clock_.Monotonic();
  CheckinOutcome out = agent.checkinOnce({}, 0s);

  EXPECT_FALSE(out.error.has_value());
  // 12 s of posting is past the budget: the last two wait for the next check-in.
  EXPECT_THAT(commands_.executed, ElementsAre("c-1", "c-2", "c-3"));
  EXPECT_EQ(backend_->results.size(), 3u);
  EXPECT_LE(clock_.Monotonic() - started, kResultPostBudget + 4s);
  EXPECT_THAT(
      Attr("posting command results took too long, leaving the rest for the next checkin", "left"),
      ElementsAre(2));
}

TEST_F(AgentTest, CommandsWithoutAnIdAreSkippedAndTheRestRun) {
  backend_->Push(FakeBackend::Step{
      .body = R"({"commands":[{"type":"PING"},7,{"id":"c-2","type":"PING","issuedAt":1}]})"});
  Agent agent = MakeAgent();
  CheckinOutcome out = agent.checkinOnce({}, 0s);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_THAT(commands_.executed, ElementsAre("c-2"));
  ASSERT_EQ(backend_->results.size(), 1u);
  EXPECT_EQ(backend_->results[0].first, "c-2");
  EXPECT_EQ(logs_->WithMessage("command without an id skipped").size(), 2u);
}

TEST_F(AgentTest, FailedCheckinsBackOffAndASuccessResetsTheBackoff) {
  using Step = FakeBackend::Step;
  backend_->Push(Step{.status = 503, .body = "busy"});
  backend_->Push(Step{.status = 401, .body = "no"});
  backend_->Push(Step{.status = 200, .body = "not json"});
  backend_->Push(Step{});
  backend_->Push(Step{.status = 503});
  backend_->Push(Step{.status = 503});
  clock_.stop_at = 7;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());

  auto spread = [](int n) { return backoffSpread(n, Middle); };
  EXPECT_THAT(clock_.waits, ElementsAre(20s, 20s + spread(1), 40s + spread(2), 80s + spread(3), 20s,
                                        20s + spread(1), 40s + spread(2)));
  EXPECT_THAT(Attr("checkin failed", "consecutiveFailures"), ElementsAre(1, 2, 3, 1, 2));
  for (const auto& r : logs_->WithMessage("checkin failed")) {
    EXPECT_EQ(r.level, log::kWarn);
    EXPECT_NE(log::FindAttr(r, "error"), nullptr);
  }
  // The successful one marked the agent healthy.
  EXPECT_TRUE(update::readHealth(data_).has_value());
}

// A fleet that lost the backend together must not return in step: on top of today's back-off
// every failure adds a full-jitter draw over 5 s doubling to 5 minutes.
TEST(CheckinDelayTest, BackoffSpreadIsAFullJitterDrawOverTheWindow) {
  const Duration windows[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    const Duration w = windows[n - 1];
    EXPECT_EQ(backoffSpread(n, [](int64_t) { return int64_t{0}; }), 0s);
    EXPECT_EQ(backoffSpread(n, [](int64_t max) { return max; }), w - Duration(1));
  }
  EXPECT_EQ(backoffSpread(0, [](int64_t max) { return max; }), 0s);
}

// A check-in answered 429 or 503 with Retry-After waits at least that long, whatever the
// back-off says, and only once the wait is over does the loop return to its interval.
TEST_F(AgentTest, RetryAfterOnTheCheckinHoldsTheNextOneBack) {
  using Step = FakeBackend::Step;
  backend_->Push(Step{.status = 429, .body = "slow", .retry_after = "600"});
  backend_->Push(Step{.status = 503, .body = "busy", .retry_after = "5"});  // shorter than backoff
  backend_->Push(Step{.status = 503, .body = "busy", .retry_after = "7200"});  // capped at 1 h
  backend_->Push(Step{});
  clock_.stop_at = 5;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());
  auto spread = [](int n) { return backoffSpread(n, Middle); };
  // After an asked wait, the middle of a draw below the larger of the window and half the wait.
  auto after_wait = [](Duration asked, int n) {
    return asked + Duration((std::max(FullJitterBackoff().Window(n), asked / 2).count() - 1) / 2);
  };
  EXPECT_THAT(clock_.waits,
              ElementsAre(20s, after_wait(600s, 1), 40s + spread(2), after_wait(1h, 3), 20s));
  EXPECT_EQ(logs_->WithMessage("backend asked to wait before the next call").size(), 3u);
}

// While the result endpoint's Retry-After runs, commands still run but their results are
// not posted; the backend's redelivery is answered from the stored result once it is over.
TEST_F(AgentTest, RetryAfterOnCommandResultsHoldsTheResultPosts) {
  using Step = FakeBackend::Step;
  backend_->result_status = 429;
  backend_->result_retry_after = "30";
  backend_->Push(Step{.body = Commands({"c-1", "c-2"})});
  backend_->Push(Step{.body = Commands({"c-3"})});
  Agent agent = MakeAgent();
  EXPECT_FALSE(agent.checkinOnce(stop_.get_token(), 0s).error);
  EXPECT_THAT(commands_.executed, ElementsAre("c-1", "c-2"));
  ASSERT_EQ(backend_->results.size(), 1u) << "c-2 not posted during the wait";
  clock_.Advance(29s);
  EXPECT_FALSE(agent.checkinOnce(stop_.get_token(), 0s).error);
  EXPECT_EQ(backend_->results.size(), 1u);
  backend_->result_status = 200;
  backend_->result_retry_after.clear();
  backend_->Push(Step{.body = Commands({"c-3"})});
  clock_.Advance(1s);
  EXPECT_FALSE(agent.checkinOnce(stop_.get_token(), 0s).error);
  ASSERT_EQ(backend_->results.size(), 2u);
  EXPECT_EQ(backend_->results[1].first, "c-3");
}

TEST_F(AgentTest, EveryCheckinAttemptRewritesTheStatusFile) {
  using Step = FakeBackend::Step;
  backend_->Push(Step{.status = 401, .body = "token revoked"});
  backend_->Push(Step{.status = 503, .body = "busy"});
  backend_->Push(Step{});
  // What each check-in finds: the record of the attempt before it.
  std::vector<Result<state::AgentStatus>> seen;
  backend_->on_checkin = [&] { seen.push_back(state::ReadStatusFile(data_)); };
  rk7_.Fail(rk7::MakeError(rk7::ErrKind::kUnreachable, "down"));
  rk7_.Fail(rk7::MakeError(rk7::ErrKind::kUnreachable, "down"));
  rk7_.Reply(kSystemInfo);
  cfg_.SetDirectives(45, 0, 0);
  clock_.stop_at = 4;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());

  ASSERT_EQ(seen.size(), 3u);
  // Before the first attempt: the record of the start, naming this process and when the
  // first check-in is due.
  ASSERT_TRUE(seen[0].has_value()) << seen[0].error().text();
  EXPECT_TRUE(seen[0]->starting);
  EXPECT_EQ(seen[0]->pid, platform::CurrentProcessId());
  EXPECT_EQ(seen[0]->processStart, platform::ProcessStartTime(platform::CurrentProcessId()));
  ASSERT_TRUE(seen[0]->firstCheckinAt.has_value());
  EXPECT_EQ(*seen[0]->firstCheckinAt,
            std::chrono::floor<std::chrono::seconds>(backend_->checkins[0].at - seen[0]->at) +
                seen[0]->at);
  ASSERT_TRUE(seen[1].has_value()) << seen[1].error().text();
  ASSERT_TRUE(seen[2].has_value()) << seen[2].error().text();
  const state::AgentStatus& first = *seen[1];
  EXPECT_EQ(first.at, backend_->checkins[0].at);
  EXPECT_EQ(first.version, "1.4.0");
  EXPECT_EQ(first.rk7Status, "UNREACHABLE");
  EXPECT_FALSE(first.rk7LastOkAt.has_value());
  EXPECT_FALSE(first.checkinOk);
  EXPECT_THAT(first.checkinError, HasSubstr("401"));
  EXPECT_TRUE(first.checkinRefused) << "the backend refused the token";
  EXPECT_FALSE(first.starting);
  EXPECT_EQ(first.pid, platform::CurrentProcessId());
  EXPECT_EQ(first.failuresInARow, 1);
  EXPECT_FALSE(first.lastCheckinOkAt.has_value());
  EXPECT_EQ(first.checkinIntervalSeconds, 45);
  EXPECT_EQ(seen[2]->failuresInARow, 2);
  EXPECT_FALSE(seen[2]->checkinRefused) << "a busy backend refuses nothing";

  // The third succeeded; RK7 answered the identity read before it.
  auto last = state::ReadStatusFile(data_);
  ASSERT_TRUE(last.has_value()) << last.error().text();
  EXPECT_EQ(last->at, backend_->checkins[2].at);
  EXPECT_TRUE(last->checkinOk);
  EXPECT_EQ(last->checkinError, "");
  EXPECT_EQ(last->failuresInARow, 0);
  EXPECT_EQ(last->lastCheckinOkAt, backend_->checkins[2].at);
  EXPECT_EQ(last->rk7Status, "OK");
  EXPECT_EQ(last->rk7LastOkAt, backend_->checkins[2].at);
}

TEST_F(AgentTest, AStatusFileThatCannotBeWrittenIsLoggedAndTheLoopGoesOn) {
  std::filesystem::create_directories(state::StatusFilePath(data_) / "in-the-way");
  clock_.stop_at = 3;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());
  EXPECT_EQ(backend_->checkins.size(), 2u);
  auto logged = logs_->WithMessage("writing the agent status file failed");
  ASSERT_EQ(logged.size(), 3u);  // at the start, then after each check-in
  EXPECT_EQ(logged[0].level, log::kWarn);
  EXPECT_EQ(logged[1].level, log::kDebug);
  EXPECT_NE(log::FindAttr(logged[1], "error"), nullptr);
}

TEST_F(AgentTest, LongPollIsBoundedByItsWaitPlusGraceWhileCommandsUseTheLoopToken) {
  std::stop_source loop;
  backend_->Push(FakeBackend::Step{.block = true});
  Agent agent = MakeAgent();
  CheckinOutcome out;
  std::atomic<bool> done{false};
  std::jthread t([&] {
    out = agent.checkinOnce(loop.get_token(), 30s);
    done = true;
  });
  // On a failed assertion the loop's token ends the call, so the thread can be joined.
  struct StopOnExit {
    std::stop_source& s;
    ~StopOnExit() { s.request_stop(); }
  } guard{loop};
  ASSERT_TRUE(clock_.AwaitWaiters(1)) << "no deadline timer was started";
  clock_.Advance(44s);
  EXPECT_FALSE(WaitUntil([&] { return done.load(); }, 50ms)) << "given up before 45 s";
  clock_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); })) << "not given up at 45 s";
  t.join();
  EXPECT_EQ(backend_->checkins.size(), 1u);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_FALSE(out.work_seen);
  EXPECT_FALSE(loop.stop_requested());

  // The commands of a held answer run under the loop's token, not the call's deadline.
  backend_->Push(FakeBackend::Step{.body = Commands({"c-1"})});
  out = agent.checkinOnce(loop.get_token(), 30s);
  EXPECT_FALSE(out.error.has_value());
  ASSERT_EQ(commands_.tokens.size(), 1u);
  EXPECT_TRUE(commands_.tokens[0] == loop.get_token());
}

// ---------------------------------------------------------------------------------------
// One check-in

TEST_F(AgentTest, HeartbeatReportsWhatIsKnownAndOmitsWhatIsNot) {
  Agent agent = MakeAgent();
  ASSERT_FALSE(agent.checkinOnce({}, 0s).error.has_value());  // RK7 unreachable

  ASSERT_TRUE(spool_->EnqueueRaw("orders", "orders:a", "{}").value_or(false));
  ASSERT_TRUE(spool_->EnqueueRaw("orders", "orders:b", "{}").value_or(false));
  auto pending = spool_->Pending();
  ASSERT_TRUE(pending.has_value() && pending->size() == 2);
  ASSERT_TRUE(spool_->move(spool::Spool::Dir::kDead, std::nullopt, pending->front()).has_value());
  health_.SetOpenOrders(3);
  health_.SetLastPoll(kStart + 1min);
  health_.IncCommands();
  clock_.Advance(10min);  // the identity is due again
  rk7_.Reply(kSystemInfo);
  ASSERT_FALSE(agent.checkinOnce({}, 0s).error.has_value());

  ASSERT_EQ(backend_->checkins.size(), 2u);
  const json& before = backend_->checkins[0].body;
  EXPECT_EQ(before["pos"], json({{"status", "UNREACHABLE"}}));
  EXPECT_FALSE(before["stats"].contains("lastPollAt"));
  EXPECT_FALSE(before["stats"].contains("spoolOldestPendingSeconds")) << "nothing pending";
  EXPECT_FALSE(before.contains("waitSeconds"));

  const json& after = backend_->checkins[1].body;
  EXPECT_EQ(after["agentVersion"], "1.4.0");
  EXPECT_EQ(after["configRevision"], 5);
  EXPECT_EQ(after["startedAt"], FormatRFC3339(kStart));
  EXPECT_EQ(after["pos"], json({{"status", "OK"},
                                {"serverVersion", "7.6.5"},
                                {"netName", "RK7SRV"},
                                {"restCode", "101"},
                                {"lastOkAt", FormatRFC3339(kStart + 10min)}}));
  EXPECT_EQ(after["stats"], json({{"openOrdersTracked", 3},
                                  {"spoolPending", 1},
                                  {"spoolDead", 1},
                                  {"spoolOldestPendingSeconds", 600},  // orders:b, 10 min old
                                  {"lastPollAt", FormatRFC3339(kStart + 1min)},
                                  {"commandsExecuted", 1}}));
  EXPECT_EQ(after["host"]["os"], "windows/amd64");
  EXPECT_EQ(after["host"]["clock"], FormatRFC3339(kStart + 10min));
}

TEST_F(AgentTest, HeartbeatCarriesAFullSpoolUntilItHasRoomAgain) {
  Agent agent = MakeAgent();
  health_.SpoolFull(Error("spool: full: the pending items hold 10 bytes, the cap is 10 bytes"),
                    false);
  (void)agent.checkinOnce({}, 0s);
  health_.SpoolRoom();
  (void)agent.checkinOnce({}, 0s);
  ASSERT_EQ(backend_->checkins.size(), 2u);
  EXPECT_EQ(backend_->checkins[0].body["stats"]["spoolFull"], true);
  EXPECT_FALSE(backend_->checkins[1].body["stats"].contains("spoolFull"));
}

TEST_F(AgentTest, IdentityIsReadAtMostEveryTenMinutesAndRetriedAfterAFailure) {
  Agent agent = MakeAgent();
  rk7_.Fail(rk7::MakeError(rk7::ErrKind::kAuthFailed, "HTTP 401"));
  agent.refreshIdentity({});
  EXPECT_EQ(health_.Snapshot().pos.status, "AUTH_FAILED");

  rk7_.Reply(kSystemInfo);
  agent.refreshIdentity({});  // the failed read left it due
  EXPECT_EQ(rk7_.calls, 2);
  EXPECT_EQ(health_.Snapshot().pos.server_version, "7.6.5");

  clock_.Advance(10min - 1s);
  agent.refreshIdentity({});
  EXPECT_EQ(rk7_.calls, 2);

  // A refusal still proves RK7 answered.
  clock_.Advance(1s);
  rk7_.Fail(rk7::MakeError(rk7::ErrKind::kCommand, "refused"));
  health_.RK7Error(rk7::MakeError(rk7::ErrKind::kUnreachable, "blip"));
  agent.refreshIdentity({});
  EXPECT_EQ(rk7_.calls, 3);
  EXPECT_EQ(health_.Snapshot().pos.status, "OK");
  EXPECT_EQ(health_.Snapshot().pos.server_version, "7.6.5");  // kept
}

TEST_F(AgentTest, CommandsRunInOrderAndEveryResultIsPostedOnce) {
  backend_->result_status = 500;  // every attempt fails
  backend_->Push(FakeBackend::Step{.body = Commands({"c-1", "c-2"})});
  Agent agent = MakeAgent();
  CheckinOutcome out = agent.checkinOnce({}, 0s);

  EXPECT_FALSE(out.error.has_value());
  EXPECT_TRUE(out.work_seen);
  EXPECT_THAT(commands_.executed, ElementsAre("c-1", "c-2"));
  // The client's three attempts per result, and nothing more.
  ASSERT_EQ(backend_->results.size(), 6u);
  EXPECT_EQ(backend_->results[0].first, "c-1");
  EXPECT_EQ(backend_->results[3].first, "c-2");
  EXPECT_EQ(backend_->results[0].second, json({{"outcome", "OK"}, {"payload", {{"ran", "c-1"}}}}));
  std::vector<std::string> warned;
  for (const auto& r : logs_->WithMessage("posting command result failed")) {
    EXPECT_EQ(r.level, log::kWarn);
    warned.push_back(log::FindAttr(r, "commandId")->Text());
  }
  EXPECT_THAT(warned, ElementsAre("c-1", "c-2"));
}

TEST_F(AgentTest, StoredResultsAloneAreNoWork) {
  commands_.stored = {"c-1", "c-2"};
  backend_->Push(FakeBackend::Step{.body = Commands({"c-1", "c-2"})});
  backend_->Push(FakeBackend::Step{.body = Commands({"c-1", "c-3"})});
  Agent agent = MakeAgent();
  EXPECT_FALSE(agent.checkinOnce({}, 30s).work_seen);
  EXPECT_TRUE(agent.checkinOnce({}, 30s).work_seen);
  EXPECT_EQ(backend_->results.size(), 4u);
}

TEST_F(AgentTest, AStopBetweenCommandsLeavesTheRestUnrunAndUnanswered) {
  std::stop_source loop;
  commands_.on_execute = [&](const wire::Command&) { loop.request_stop(); };
  backend_->Push(FakeBackend::Step{.body = Commands({"c-1", "c-2", "c-3"})});
  Agent agent = MakeAgent();
  CheckinOutcome out = agent.checkinOnce(loop.get_token(), 0s);

  EXPECT_TRUE(out.error.has_value());
  EXPECT_TRUE(out.work_seen);
  EXPECT_THAT(commands_.executed, ElementsAre("c-1"));
  ASSERT_EQ(backend_->results.size(), 1u);
  EXPECT_EQ(backend_->results[0].first, "c-1");
}

TEST_F(AgentTest, HealthMarkerIsWrittenAtTheFirstSuccessThenEveryFewMinutes) {
  Agent agent = MakeAgent();
  backend_->Push(FakeBackend::Step{.status = 503});
  EXPECT_TRUE(agent.checkinOnce({}, 0s).error.has_value());
  EXPECT_FALSE(update::readHealth(data_).has_value());

  auto marked_at = [&]() -> std::optional<SysTime> {
    auto marker = update::readHealth(data_);
    if (!marker) return std::nullopt;
    EXPECT_EQ(marker->version, "1.4.0");
    return marker->at;
  };
  clock_.Advance(1h);
  EXPECT_FALSE(agent.checkinOnce({}, 0s).error.has_value());
  EXPECT_EQ(marked_at(), kStart + 1h);
  // Check-ins within kHealthMarkerRefresh of that write leave the file alone.
  for (int i = 0; i < 14; ++i) {
    clock_.Advance(20s);
    EXPECT_FALSE(agent.checkinOnce({}, 0s).error.has_value());
  }
  clock_.Advance(kHealthMarkerRefresh - 14 * 20s - 1s);
  EXPECT_FALSE(agent.checkinOnce({}, 0s).error.has_value());
  EXPECT_EQ(marked_at(), kStart + 1h);
  clock_.Advance(1s);
  EXPECT_FALSE(agent.checkinOnce({}, 0s).error.has_value());
  EXPECT_EQ(marked_at(), kStart + 1h + kHealthMarkerRefresh);

  // Another process of the same build writes it again at its first success.
  Agent next = MakeAgent();
  clock_.Advance(20s);
  EXPECT_FALSE(next.checkinOnce({}, 0s).error.has_value());
  EXPECT_EQ(marked_at(), kStart + 1h + kHealthMarkerRefresh + 20s);
}

TEST_F(AgentTest, AMarkerThatCannotBeWrittenIsLoggedAndTheCheckinGoesOn) {
  std::ofstream(update::UpdateDir(data_)) << "a file where the folder belongs";
  backend_->Push(FakeBackend::Step{.body = Commands({"c-1"})});
  Agent agent = MakeAgent();
  CheckinOutcome out = agent.checkinOnce({}, 0s);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_THAT(commands_.executed, ElementsAre("c-1"));
  auto logged = logs_->WithMessage("recording the health marker failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::kDebug);
  EXPECT_NE(log::FindAttr(logged[0], "error"), nullptr);

  // The next successful check-in tries again, however soon.
  std::filesystem::remove(update::UpdateDir(data_));
  clock_.Advance(20s);
  EXPECT_FALSE(agent.checkinOnce({}, 0s).error.has_value());
  auto marker = update::readHealth(data_);
  ASSERT_TRUE(marker.has_value()) << marker.error().text();
  EXPECT_EQ(marker->at, kStart + 20s);
}

// ---------------------------------------------------------------------------------------
// Remote configuration and directives

TEST_F(AgentTest, RemoteConfigIsAppliedFromTheAppliedRevisionUp) {
  namespace lt = logging::testing;
  auto reporter = std::make_shared<lt::FakeReporter>();
  auto setup = logging::Setup::New(tmp_.path() / "logs", false, {.reporter = reporter});
  ASSERT_TRUE(setup.has_value());
  Agent agent = MakeAgent(setup->get());
  const std::string file = (data_ / config::kRemoteFileName).string();
  auto saved = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // A higher revision: saved byte for byte, installed, logging set up.
  const std::string raw =
      "{ \"revision\" : 7,\n \"logLevel\":\"debug\", \"sentryDsn\":\"https://k@s/1\","
      " \"venuePublicId\":\"v-9\", \"pollIntervalSeconds\":11 }";
  EXPECT_TRUE(agent.applyRemoteConfig(raw));
  EXPECT_EQ(saved(), raw);
  EXPECT_EQ(cfg_.ConfigRevision(), 7);
  EXPECT_EQ(cfg_.PollInterval(), 11s);
  EXPECT_EQ((*setup)->LevelVar(), log::kDebug);
  ASSERT_EQ(reporter->inits.size(), 1u);
  EXPECT_EQ(reporter->inits[0].dsn, "https://k@s/1");
  EXPECT_EQ(reporter->inits[0].release, "rkeeper-tavrix@1.4.0");
  EXPECT_EQ(reporter->inits[0].environment, "production");
  EXPECT_THAT(Attr("remote config applied", "revision"), ElementsAre(7));

  // The same revision again, as a backend may send with every answer: the file is not
  // rewritten and nothing is installed.
  EXPECT_FALSE(agent.applyRemoteConfig(R"({"revision":7})"));
  EXPECT_EQ(saved(), raw);
  EXPECT_EQ((*setup)->LevelVar(), log::kDebug);
  EXPECT_THAT(Attr("remote config applied", "revision"), ElementsAre(7));

  // The next revision (no level given: back to INFO).
  const std::string same = R"({"revision":8})";
  EXPECT_TRUE(agent.applyRemoteConfig(same));
  EXPECT_EQ(saved(), same);
  EXPECT_EQ((*setup)->LevelVar(), log::kInfo);

  // A lower revision: ignored with a warning, nothing touched.
  EXPECT_FALSE(agent.applyRemoteConfig(R"({"revision":6,"logLevel":"debug"})"));
  EXPECT_EQ(saved(), same);
  EXPECT_EQ(cfg_.ConfigRevision(), 8);
  EXPECT_EQ((*setup)->LevelVar(), log::kInfo);
  EXPECT_THAT(Attr("remote config older than applied, ignoring", "got"), ElementsAre(6));
  EXPECT_THAT(Attr("remote config older than applied, ignoring", "applied"), ElementsAre(8));

  // Not a configuration at all.
  EXPECT_FALSE(agent.applyRemoteConfig(R"({"revision":"eight"})"));
  EXPECT_EQ(saved(), same);
  auto bad = logs_->WithMessage("remote config unparsable, keeping current revision");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].level, log::kError);
}

TEST_F(AgentTest, RemoteConfigThatCannotBeSavedIsAppliedAnyway) {
  std::filesystem::remove_all(data_);
  std::ofstream(data_) << "not a folder";
  Agent agent = MakeAgent();  // no logging set-up: nothing to set there
  EXPECT_TRUE(agent.applyRemoteConfig(R"({"revision":9})"));
  EXPECT_EQ(cfg_.ConfigRevision(), 9);
  auto logged = logs_->WithMessage("persisting remote config failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::kError);
}

TEST_F(AgentTest, DirectivesSetTheNumbersAndFlagAnOldVersion) {
  struct Case {
    const char* name;
    wire::Directives d;
    const char* error;  // "" or the line expected at ERROR
    const char* warn;   // "" or the line expected at WARN
  };
  const char* kBelow = "agent version below backend minSupportedVersion — update required";
  const char* kStale = "agent version is stale";
  const Case cases[] = {
      {"below the minimum", {.min_supported_version = "1.5", .latest_version = "2.0"}, kBelow, ""},
      {"stale",
       {.min_supported_version = "1.4.0", .update_channel = "beta", .latest_version = "v1.10.0"},
       "",
       kStale},
      {"current", {.min_supported_version = "1.3.9", .latest_version = "1.4.0-rc2"}, "", ""},
      {"nothing said", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    MakeAgent().applyDirectives(c.d);
    std::vector<std::string> errors, warns;
    for (const auto& r : logs_->Records()) {
      if (r.level == log::kError) errors.push_back(r.message);
      if (r.level == log::kWarn) warns.push_back(r.message);
    }
    EXPECT_EQ(errors, *c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    EXPECT_EQ(warns, *c.warn ? std::vector<std::string>{c.warn} : std::vector<std::string>{});
  }
  logs_->Clear();
  MakeAgent().applyDirectives({.min_supported_version = "1.5"});
  auto err = logs_->WithMessage(kBelow);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(log::FindAttr(err[0], "version")->Text(), "1.4.0");
  EXPECT_EQ(log::FindAttr(err[0], "minSupportedVersion")->Text(), "1.5");
  MakeAgent().applyDirectives({.update_channel = "beta", .latest_version = "1.4.1"});
  auto stale = logs_->WithMessage(kStale);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(log::FindAttr(stale[0], "latestVersion")->Text(), "1.4.1");
  EXPECT_EQ(log::FindAttr(stale[0], "channel")->Text(), "beta");

  // The numbers go to the runtime; a missing wait switches long polling off.
  Agent agent = MakeAgent();
  agent.applyDirectives(
      {.checkin_interval_seconds = 45, .poll_interval_seconds = 9, .checkin_wait_seconds = 30});
  EXPECT_EQ(cfg_.CheckinInterval(), 45s);
  EXPECT_EQ(cfg_.PollInterval(), 9s);
  EXPECT_EQ(cfg_.CheckinWait(), 30s);
  agent.applyDirectives({.checkin_interval_seconds = 45});
  EXPECT_EQ(cfg_.CheckinWait(), 0s);
}

TEST_F(AgentTest, AnAnswersConfigAndDirectivesAreAppliedBeforeItsCommands) {
  int64_t revision_seen = -1;
  Duration wait_seen{-1};
  commands_.on_execute = [&](const wire::Command&) {
    revision_seen = cfg_.ConfigRevision();
    wait_seen = cfg_.CheckinWait();
  };
  backend_->Push(FakeBackend::Step{
      .body = R"({"commands":[{"id":"c-1","type":"PING"}],"config":{"revision":8},)"
              R"("directives":{"checkinWaitSeconds":25}})"});
  Agent agent = MakeAgent();
  EXPECT_FALSE(agent.checkinOnce({}, 0s).error.has_value());
  EXPECT_EQ(revision_seen, 8);
  EXPECT_EQ(wait_seen, 25s);
}

}  // namespace
}  // namespace tavrix::checkin
