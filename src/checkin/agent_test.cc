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
    const char* Name;
    Duration Interval, PrevWait, PrevDuration;
    bool WorkSeen;
    int Failures;
    Duration Want;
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
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(
        nextCheckinDelay(c.Interval, c.PrevWait, c.PrevDuration, c.WorkSeen, c.Failures, Middle),
        c.Want);
  }
}

TEST(CheckinDelayTest, JitterSpansAFifthOfTheDelayAroundIt) {
  struct Case {
    Duration D;
    int64_t Pick;  // what the random source returns; -1: its maximum
    Duration Want;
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
    SCOPED_TRACE(c.D.count());
    std::vector<int64_t> asked;
    UniformSource random = [&](int64_t max) {
      asked.push_back(max);
      return c.Pick < 0 ? max : c.Pick;
    };
    EXPECT_EQ(withJitter(c.D, random), c.Want);
    for (int64_t max : asked) EXPECT_EQ(max, c.D.count() / 5);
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
    Waits.push_back(d);
    if (Waits.size() >= StopAt) {
      stop_->request_stop();
      return WaitResult::kCancelled;
    }
    Advance(d);
    return WaitResult::kElapsed;
  }

  std::vector<Duration> Waits;
  size_t StopAt = 1'000'000;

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
    int Status = 200;
    std::string Body = R"({"commands":[]})";
    Duration Held{0};        // advanced on the agent's clock before answering
    bool Block = false;      // answer only when the call's token fires
    std::string RetryAfter;  // a Retry-After header when not empty
  };
  struct Checkin {
    SysTime At;  // the agent's clock when the request arrived
    json Body;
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
      if (OnCheckin) OnCheckin();
      Step step;
      {
        std::lock_guard lock(mu_);
        Checkins.push_back({clock_.Now(), json::parse(req.body)});
        if (!steps_.empty()) {
          step = std::move(steps_.front());
          steps_.pop_front();
        }
      }
      if (step.Held > Duration::zero()) clock_.Advance(step.Held);
      if (step.Block) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, st, [] { return false; });
        return Fail(Error("transport: cancelled"));
      }
      res.status = step.Status;
      res.body = step.Body;
      if (!step.RetryAfter.empty()) res.headers.emplace_back("Retry-After", step.RetryAfter);
      return res;
    }
    const std::string marker = "/agent/commands/";
    if (auto at = req.url.find(marker); at != std::string::npos) {
      std::lock_guard lock(mu_);
      std::string rest = req.url.substr(at + marker.size());
      Results.push_back({rest.substr(0, rest.find('/')), json::parse(req.body)});
      if (ResultTakes > Duration::zero()) clock_.Advance(ResultTakes);
      res.status = ResultStatus;
      if (!ResultRetryAfter.empty()) res.headers.emplace_back("Retry-After", ResultRetryAfter);
      return res;
    }
    res.status = 404;
    return res;
  }

  mutable std::mutex mu_;
  mutable std::vector<Checkin> Checkins;
  mutable std::vector<std::pair<std::string, json>> Results;  // (command id, body)
  int ResultStatus = 200;
  std::string ResultRetryAfter;     // a Retry-After header on result answers when not empty
  Duration ResultTakes{0};          // advanced on the agent's clock for every result post
  std::function<void()> OnCheckin;  // runs first for every check-in request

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
    ++Calls;
    if (script_.empty()) return std::unexpected(rk7::MakeError(rk7::ErrKind::kUnreachable, "down"));
    auto next = std::move(script_.front());
    script_.pop_front();
    if (auto* err = std::get_if<Error>(&next)) return std::unexpected(*err);
    return rk7::ParseXML(std::get<std::string>(next));
  }

  int Calls = 0;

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
  checkin::Executed execute(std::stop_token st, const wire::Command& cmd) override {
    Executed.push_back(cmd.id);
    Tokens.push_back(st);
    if (OnExecute) OnExecute(cmd);
    if (Retryable.contains(cmd.id)) {
      return {{std::string(kOutcomeRetryable), "RK7 down", ""}, false};
    }
    return {{std::string(kOutcomeOK), "", R"({"ran":")" + cmd.id + "\"}"}, Stored.contains(cmd.id)};
  }
  std::set<std::string> Stored;
  std::set<std::string> Retryable;
  std::vector<std::string> Executed;
  std::vector<std::stop_token> Tokens;
  std::function<void(const wire::Command&)> OnExecute;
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
  clock_.StopAt = 4;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());

  EXPECT_THAT(clock_.Waits, ElementsAre(20s, 20s, 20s, 20s));
  ASSERT_EQ(backend_->Checkins.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(backend_->Checkins[i].At, kStart + 20s * (i + 1));
    EXPECT_FALSE(backend_->Checkins[i].Body.contains("waitSeconds"));
  }
  // The host name is read when the loop starts.
  EXPECT_EQ(backend_->Checkins[0].Body["host"].value("hostname", "?"), platform::HostName());
}

// Right after an update the new build checks in at once, so the applier's health wait does
// not have to outlast a whole interval; a start of the same build waits as usual.
TEST_F(AgentTest, TheFirstCheckInAfterAnUpdateComesAtOnce) {
  struct Case {
    const char* Marker;  // the version in the health marker; empty: none
    Duration First;
  };
  for (const Case& c : {Case{"", 20s}, Case{"1.4.0", 20s}, Case{"1.3.9", 0s}}) {
    SCOPED_TRACE(c.Marker);
    std::filesystem::remove_all(update::UpdateDir(data_));
    if (*c.Marker != '\0') {
      ASSERT_TRUE(update::MarkHealthy(data_, c.Marker, clock_));
    }
    backend_->Checkins.clear();
    clock_.Waits.clear();
    stop_ = std::stop_source();
    clock_.StopAt = 3;
    const SysTime begin = clock_.Now();
    Agent agent = MakeAgent();
    agent.Run(stop_.get_token());
    EXPECT_THAT(clock_.Waits, ElementsAre(c.First, 20s, 20s));
    ASSERT_EQ(backend_->Checkins.size(), 2u);
    EXPECT_EQ(backend_->Checkins[0].At, begin + c.First);
    EXPECT_EQ(backend_->Checkins[1].At, begin + c.First + 20s);
  }
}

TEST_F(AgentTest, UnseededJitterStaysWithinATenthOfTheInterval) {
  clock_.StopAt = 30;
  Agent agent = MakeAgent(nullptr, nullptr);
  agent.Run(stop_.get_token());
  ASSERT_EQ(clock_.Waits.size(), 30u);
  for (Duration w : clock_.Waits) {
    EXPECT_GE(w, 18s);
    EXPECT_LE(w, 22s);
  }
}

TEST_F(AgentTest, LongPollingChecksInAgainAtOnceOnlyAfterWorkOrAHeldRequest) {
  cfg_.SetDirectives(0, 0, 30);
  commands_.Stored = {"old-1"};
  using Step = FakeBackend::Step;
  backend_->Push(Step{.Held = 20s});                                         // held: at once
  backend_->Push(Step{.Held = 2s});                                          // early, nothing
  backend_->Push(Step{.Body = Commands({"c-1"}), .Held = 2s});               // a command ran
  backend_->Push(Step{.Body = R"({"config":{"revision":6}})", .Held = 2s});  // config applied
  backend_->Push(Step{.Body = Commands({"old-1"}), .Held = 2s});             // stored result only
  backend_->Push(Step{.Body = R"({"config":{"revision":1}})", .Held = 2s});  // config refused
  clock_.StopAt = 7;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());

  EXPECT_THAT(clock_.Waits, ElementsAre(20s, 0s, 20s, 0s, 0s, 20s, 20s));
  ASSERT_EQ(backend_->Checkins.size(), 6u);
  for (const auto& c : backend_->Checkins) EXPECT_EQ(c.Body.value("waitSeconds", 0), 30);
  // The stored result was posted again all the same.
  ASSERT_EQ(backend_->Results.size(), 2u);
  EXPECT_EQ(backend_->Results[1].first, "old-1");
}

TEST_F(AgentTest, LongPollingDoesNotSpinOnRetryableCommandsOrTheAppliedConfig) {
  // RK7 is down: the backend answers at once with the same command, which comes back
  // "RETRYABLE" every time, and with the configuration already applied.
  cfg_.SetDirectives(0, 0, 30);
  commands_.Retryable = {"c-1"};
  const std::string body = R"({"config":{"revision":5},"commands":[{"id":"c-1","type":"PING"}]})";
  for (int i = 0; i < 4; ++i) backend_->Push(FakeBackend::Step{.Body = body, .Held = 1s});
  backend_->Push(FakeBackend::Step{.Body = R"({"config":{"revision":6}})", .Held = 1s});
  clock_.StopAt = 7;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());

  // One check-in an interval; only the higher revision brings the next one at once.
  EXPECT_THAT(clock_.Waits, ElementsAre(20s, 20s, 20s, 20s, 20s, 0s, 20s));
  EXPECT_EQ(commands_.Executed.size(), 4u);
  EXPECT_EQ(cfg_.ConfigRevision(), 6);
  EXPECT_THAT(Attr("remote config applied", "revision"), ElementsAre(6));
}

TEST_F(AgentTest, ResultPostingIsBoundedPerCheckin) {
  backend_->ResultTakes = 4s;  // a slow result endpoint
  backend_->Push(FakeBackend::Step{.Body = Commands({"c-1", "c-2", "c-3", "c-4", "c-5"})});
  Agent agent = MakeAgent();
  const auto started = clock_.Monotonic();
  CheckinOutcome out = agent.checkinOnce({}, 0s);

  EXPECT_FALSE(out.Error.has_value());
  // 12 s of posting is past the budget: the last two wait for the next check-in.
  EXPECT_THAT(commands_.Executed, ElementsAre("c-1", "c-2", "c-3"));
  EXPECT_EQ(backend_->Results.size(), 3u);
  EXPECT_LE(clock_.Monotonic() - started, kResultPostBudget + 4s);
  EXPECT_THAT(
      Attr("posting command results took too long, leaving the rest for the next checkin", "left"),
      ElementsAre(2));
}

TEST_F(AgentTest, CommandsWithoutAnIdAreSkippedAndTheRestRun) {
  backend_->Push(FakeBackend::Step{
      .Body = R"({"commands":[{"type":"PING"},7,{"id":"c-2","type":"PING","issuedAt":1}]})"});
  Agent agent = MakeAgent();
  CheckinOutcome out = agent.checkinOnce({}, 0s);
  EXPECT_FALSE(out.Error.has_value());
  EXPECT_THAT(commands_.Executed, ElementsAre("c-2"));
  ASSERT_EQ(backend_->Results.size(), 1u);
  EXPECT_EQ(backend_->Results[0].first, "c-2");
  EXPECT_EQ(logs_->WithMessage("command without an id skipped").size(), 2u);
}

TEST_F(AgentTest, FailedCheckinsBackOffAndASuccessResetsTheBackoff) {
  using Step = FakeBackend::Step;
  backend_->Push(Step{.Status = 503, .Body = "busy"});
  backend_->Push(Step{.Status = 401, .Body = "no"});
  backend_->Push(Step{.Status = 200, .Body = "not json"});
  backend_->Push(Step{});
  backend_->Push(Step{.Status = 503});
  backend_->Push(Step{.Status = 503});
  clock_.StopAt = 7;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());

  auto spread = [](int n) { return backoffSpread(n, Middle); };
  EXPECT_THAT(clock_.Waits, ElementsAre(20s, 20s + spread(1), 40s + spread(2), 80s + spread(3), 20s,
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
  backend_->Push(Step{.Status = 429, .Body = "slow", .RetryAfter = "600"});
  backend_->Push(Step{.Status = 503, .Body = "busy", .RetryAfter = "5"});  // shorter than backoff
  backend_->Push(Step{.Status = 503, .Body = "busy", .RetryAfter = "7200"});  // capped at 1 h
  backend_->Push(Step{});
  clock_.StopAt = 5;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());
  auto spread = [](int n) { return backoffSpread(n, Middle); };
  // After an asked wait, the middle of a draw below the larger of the window and half the wait.
  auto after_wait = [](Duration asked, int n) {
    return asked + Duration((std::max(FullJitterBackoff().Window(n), asked / 2).count() - 1) / 2);
  };
  EXPECT_THAT(clock_.Waits,
              ElementsAre(20s, after_wait(600s, 1), 40s + spread(2), after_wait(1h, 3), 20s));
  EXPECT_EQ(logs_->WithMessage("backend asked to wait before the next call").size(), 3u);
}

// While the result endpoint's Retry-After runs, commands still run but their results are
// not posted; the backend's redelivery is answered from the stored result once it is over.
TEST_F(AgentTest, RetryAfterOnCommandResultsHoldsTheResultPosts) {
  using Step = FakeBackend::Step;
  backend_->ResultStatus = 429;
  backend_->ResultRetryAfter = "30";
  backend_->Push(Step{.Body = Commands({"c-1", "c-2"})});
  backend_->Push(Step{.Body = Commands({"c-3"})});
  Agent agent = MakeAgent();
  EXPECT_FALSE(agent.checkinOnce(stop_.get_token(), 0s).Error);
  EXPECT_THAT(commands_.Executed, ElementsAre("c-1", "c-2"));
  ASSERT_EQ(backend_->Results.size(), 1u) << "c-2 not posted during the wait";
  clock_.Advance(29s);
  EXPECT_FALSE(agent.checkinOnce(stop_.get_token(), 0s).Error);
  EXPECT_EQ(backend_->Results.size(), 1u);
  backend_->ResultStatus = 200;
  backend_->ResultRetryAfter.clear();
  backend_->Push(Step{.Body = Commands({"c-3"})});
  clock_.Advance(1s);
  EXPECT_FALSE(agent.checkinOnce(stop_.get_token(), 0s).Error);
  ASSERT_EQ(backend_->Results.size(), 2u);
  EXPECT_EQ(backend_->Results[1].first, "c-3");
}

TEST_F(AgentTest, EveryCheckinAttemptRewritesTheStatusFile) {
  using Step = FakeBackend::Step;
  backend_->Push(Step{.Status = 401, .Body = "token revoked"});
  backend_->Push(Step{.Status = 503, .Body = "busy"});
  backend_->Push(Step{});
  // What each check-in finds: the record of the attempt before it.
  std::vector<Result<state::AgentStatus>> seen;
  backend_->OnCheckin = [&] { seen.push_back(state::ReadStatusFile(data_)); };
  rk7_.Fail(rk7::MakeError(rk7::ErrKind::kUnreachable, "down"));
  rk7_.Fail(rk7::MakeError(rk7::ErrKind::kUnreachable, "down"));
  rk7_.Reply(kSystemInfo);
  cfg_.SetDirectives(45, 0, 0);
  clock_.StopAt = 4;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());

  ASSERT_EQ(seen.size(), 3u);
  // Before the first attempt: the record of the start, naming this process and when the
  // first check-in is due.
  ASSERT_TRUE(seen[0].has_value()) << seen[0].error().text();
  EXPECT_TRUE(seen[0]->Starting);
  EXPECT_EQ(seen[0]->Pid, platform::CurrentProcessId());
  EXPECT_EQ(seen[0]->ProcessStart, platform::ProcessStartTime(platform::CurrentProcessId()));
  ASSERT_TRUE(seen[0]->FirstCheckinAt.has_value());
  EXPECT_EQ(*seen[0]->FirstCheckinAt,
            std::chrono::floor<std::chrono::seconds>(backend_->Checkins[0].At - seen[0]->At) +
                seen[0]->At);
  ASSERT_TRUE(seen[1].has_value()) << seen[1].error().text();
  ASSERT_TRUE(seen[2].has_value()) << seen[2].error().text();
  const state::AgentStatus& first = *seen[1];
  EXPECT_EQ(first.At, backend_->Checkins[0].At);
  EXPECT_EQ(first.Version, "1.4.0");
  EXPECT_EQ(first.Rk7Status, "UNREACHABLE");
  EXPECT_FALSE(first.Rk7LastOkAt.has_value());
  EXPECT_FALSE(first.CheckinOk);
  EXPECT_THAT(first.CheckinError, HasSubstr("401"));
  EXPECT_TRUE(first.CheckinRefused) << "the backend refused the token";
  EXPECT_FALSE(first.Starting);
  EXPECT_EQ(first.Pid, platform::CurrentProcessId());
  EXPECT_EQ(first.FailuresInARow, 1);
  EXPECT_FALSE(first.LastCheckinOkAt.has_value());
  EXPECT_EQ(first.CheckinIntervalSeconds, 45);
  EXPECT_EQ(seen[2]->FailuresInARow, 2);
  EXPECT_FALSE(seen[2]->CheckinRefused) << "a busy backend refuses nothing";

  // The third succeeded; RK7 answered the identity read before it.
  auto last = state::ReadStatusFile(data_);
  ASSERT_TRUE(last.has_value()) << last.error().text();
  EXPECT_EQ(last->At, backend_->Checkins[2].At);
  EXPECT_TRUE(last->CheckinOk);
  EXPECT_EQ(last->CheckinError, "");
  EXPECT_EQ(last->FailuresInARow, 0);
  EXPECT_EQ(last->LastCheckinOkAt, backend_->Checkins[2].At);
  EXPECT_EQ(last->Rk7Status, "OK");
  EXPECT_EQ(last->Rk7LastOkAt, backend_->Checkins[2].At);
}

TEST_F(AgentTest, AStatusFileThatCannotBeWrittenIsLoggedAndTheLoopGoesOn) {
  std::filesystem::create_directories(state::StatusFilePath(data_) / "in-the-way");
  clock_.StopAt = 3;
  Agent agent = MakeAgent();
  agent.Run(stop_.get_token());
  EXPECT_EQ(backend_->Checkins.size(), 2u);
  auto logged = logs_->WithMessage("writing the agent status file failed");
  ASSERT_EQ(logged.size(), 3u);  // at the start, then after each check-in
  EXPECT_EQ(logged[0].level, log::kWarn);
  EXPECT_EQ(logged[1].level, log::kDebug);
  EXPECT_NE(log::FindAttr(logged[1], "error"), nullptr);
}

TEST_F(AgentTest, LongPollIsBoundedByItsWaitPlusGraceWhileCommandsUseTheLoopToken) {
  std::stop_source loop;
  backend_->Push(FakeBackend::Step{.Block = true});
  Agent agent = MakeAgent();
  CheckinOutcome out;
  std::atomic<bool> done{false};
  std::jthread t([&] {
    out = agent.checkinOnce(loop.get_token(), 30s);
    done = true;
  });
  // On a failed assertion the loop's token ends the call, so the thread can be joined.
  struct StopOnExit {
    std::stop_source& S;
    ~StopOnExit() { S.request_stop(); }
  } guard{loop};
  ASSERT_TRUE(clock_.AwaitWaiters(1)) << "no deadline timer was started";
  clock_.Advance(44s);
  EXPECT_FALSE(WaitUntil([&] { return done.load(); }, 50ms)) << "given up before 45 s";
  clock_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); })) << "not given up at 45 s";
  t.join();
  EXPECT_EQ(backend_->Checkins.size(), 1u);
  ASSERT_TRUE(out.Error.has_value());
  EXPECT_FALSE(out.WorkSeen);
  EXPECT_FALSE(loop.stop_requested());

  // The commands of a held answer run under the loop's token, not the call's deadline.
  backend_->Push(FakeBackend::Step{.Body = Commands({"c-1"})});
  out = agent.checkinOnce(loop.get_token(), 30s);
  EXPECT_FALSE(out.Error.has_value());
  ASSERT_EQ(commands_.Tokens.size(), 1u);
  EXPECT_TRUE(commands_.Tokens[0] == loop.get_token());
}

// ---------------------------------------------------------------------------------------
// One check-in

TEST_F(AgentTest, HeartbeatReportsWhatIsKnownAndOmitsWhatIsNot) {
  Agent agent = MakeAgent();
  ASSERT_FALSE(agent.checkinOnce({}, 0s).Error.has_value());  // RK7 unreachable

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
  ASSERT_FALSE(agent.checkinOnce({}, 0s).Error.has_value());

  ASSERT_EQ(backend_->Checkins.size(), 2u);
  const json& before = backend_->Checkins[0].Body;
  EXPECT_EQ(before["pos"], json({{"status", "UNREACHABLE"}}));
  EXPECT_FALSE(before["stats"].contains("lastPollAt"));
  EXPECT_FALSE(before["stats"].contains("spoolOldestPendingSeconds")) << "nothing pending";
  EXPECT_FALSE(before.contains("waitSeconds"));

  const json& after = backend_->Checkins[1].Body;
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
  ASSERT_EQ(backend_->Checkins.size(), 2u);
  EXPECT_EQ(backend_->Checkins[0].Body["stats"]["spoolFull"], true);
  EXPECT_FALSE(backend_->Checkins[1].Body["stats"].contains("spoolFull"));
}

TEST_F(AgentTest, IdentityIsReadAtMostEveryTenMinutesAndRetriedAfterAFailure) {
  Agent agent = MakeAgent();
  rk7_.Fail(rk7::MakeError(rk7::ErrKind::kAuthFailed, "HTTP 401"));
  agent.refreshIdentity({});
  EXPECT_EQ(health_.Snapshot().Pos.status, "AUTH_FAILED");

  rk7_.Reply(kSystemInfo);
  agent.refreshIdentity({});  // the failed read left it due
  EXPECT_EQ(rk7_.Calls, 2);
  EXPECT_EQ(health_.Snapshot().Pos.server_version, "7.6.5");

  clock_.Advance(10min - 1s);
  agent.refreshIdentity({});
  EXPECT_EQ(rk7_.Calls, 2);

  // A refusal still proves RK7 answered.
  clock_.Advance(1s);
  rk7_.Fail(rk7::MakeError(rk7::ErrKind::kCommand, "refused"));
  health_.RK7Error(rk7::MakeError(rk7::ErrKind::kUnreachable, "blip"));
  agent.refreshIdentity({});
  EXPECT_EQ(rk7_.Calls, 3);
  EXPECT_EQ(health_.Snapshot().Pos.status, "OK");
  EXPECT_EQ(health_.Snapshot().Pos.server_version, "7.6.5");  // kept
}

TEST_F(AgentTest, CommandsRunInOrderAndEveryResultIsPostedOnce) {
  backend_->ResultStatus = 500;  // every attempt fails
  backend_->Push(FakeBackend::Step{.Body = Commands({"c-1", "c-2"})});
  Agent agent = MakeAgent();
  CheckinOutcome out = agent.checkinOnce({}, 0s);

  EXPECT_FALSE(out.Error.has_value());
  EXPECT_TRUE(out.WorkSeen);
  EXPECT_THAT(commands_.Executed, ElementsAre("c-1", "c-2"));
  // The client's three attempts per result, and nothing more.
  ASSERT_EQ(backend_->Results.size(), 6u);
  EXPECT_EQ(backend_->Results[0].first, "c-1");
  EXPECT_EQ(backend_->Results[3].first, "c-2");
  EXPECT_EQ(backend_->Results[0].second, json({{"outcome", "OK"}, {"payload", {{"ran", "c-1"}}}}));
  std::vector<std::string> warned;
  for (const auto& r : logs_->WithMessage("posting command result failed")) {
    EXPECT_EQ(r.level, log::kWarn);
    warned.push_back(log::FindAttr(r, "commandId")->Text());
  }
  EXPECT_THAT(warned, ElementsAre("c-1", "c-2"));
}

TEST_F(AgentTest, StoredResultsAloneAreNoWork) {
  commands_.Stored = {"c-1", "c-2"};
  backend_->Push(FakeBackend::Step{.Body = Commands({"c-1", "c-2"})});
  backend_->Push(FakeBackend::Step{.Body = Commands({"c-1", "c-3"})});
  Agent agent = MakeAgent();
  EXPECT_FALSE(agent.checkinOnce({}, 30s).WorkSeen);
  EXPECT_TRUE(agent.checkinOnce({}, 30s).WorkSeen);
  EXPECT_EQ(backend_->Results.size(), 4u);
}

TEST_F(AgentTest, AStopBetweenCommandsLeavesTheRestUnrunAndUnanswered) {
  std::stop_source loop;
  commands_.OnExecute = [&](const wire::Command&) { loop.request_stop(); };
  backend_->Push(FakeBackend::Step{.Body = Commands({"c-1", "c-2", "c-3"})});
  Agent agent = MakeAgent();
  CheckinOutcome out = agent.checkinOnce(loop.get_token(), 0s);

  EXPECT_TRUE(out.Error.has_value());
  EXPECT_TRUE(out.WorkSeen);
  EXPECT_THAT(commands_.Executed, ElementsAre("c-1"));
  ASSERT_EQ(backend_->Results.size(), 1u);
  EXPECT_EQ(backend_->Results[0].first, "c-1");
}

TEST_F(AgentTest, HealthMarkerIsWrittenAtTheFirstSuccessThenEveryFewMinutes) {
  Agent agent = MakeAgent();
  backend_->Push(FakeBackend::Step{.Status = 503});
  EXPECT_TRUE(agent.checkinOnce({}, 0s).Error.has_value());
  EXPECT_FALSE(update::readHealth(data_).has_value());

  auto marked_at = [&]() -> std::optional<SysTime> {
    auto marker = update::readHealth(data_);
    if (!marker) return std::nullopt;
    EXPECT_EQ(marker->version, "1.4.0");
    return marker->at;
  };
  clock_.Advance(1h);
  EXPECT_FALSE(agent.checkinOnce({}, 0s).Error.has_value());
  EXPECT_EQ(marked_at(), kStart + 1h);
  // Check-ins within kHealthMarkerRefresh of that write leave the file alone.
  for (int i = 0; i < 14; ++i) {
    clock_.Advance(20s);
    EXPECT_FALSE(agent.checkinOnce({}, 0s).Error.has_value());
  }
  clock_.Advance(kHealthMarkerRefresh - 14 * 20s - 1s);
  EXPECT_FALSE(agent.checkinOnce({}, 0s).Error.has_value());
  EXPECT_EQ(marked_at(), kStart + 1h);
  clock_.Advance(1s);
  EXPECT_FALSE(agent.checkinOnce({}, 0s).Error.has_value());
  EXPECT_EQ(marked_at(), kStart + 1h + kHealthMarkerRefresh);

  // Another process of the same build writes it again at its first success.
  Agent next = MakeAgent();
  clock_.Advance(20s);
  EXPECT_FALSE(next.checkinOnce({}, 0s).Error.has_value());
  EXPECT_EQ(marked_at(), kStart + 1h + kHealthMarkerRefresh + 20s);
}

TEST_F(AgentTest, AMarkerThatCannotBeWrittenIsLoggedAndTheCheckinGoesOn) {
  std::ofstream(update::UpdateDir(data_)) << "a file where the folder belongs";
  backend_->Push(FakeBackend::Step{.Body = Commands({"c-1"})});
  Agent agent = MakeAgent();
  CheckinOutcome out = agent.checkinOnce({}, 0s);
  EXPECT_FALSE(out.Error.has_value());
  EXPECT_THAT(commands_.Executed, ElementsAre("c-1"));
  auto logged = logs_->WithMessage("recording the health marker failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::kDebug);
  EXPECT_NE(log::FindAttr(logged[0], "error"), nullptr);

  // The next successful check-in tries again, however soon.
  std::filesystem::remove(update::UpdateDir(data_));
  clock_.Advance(20s);
  EXPECT_FALSE(agent.checkinOnce({}, 0s).Error.has_value());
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
    const char* Name;
    wire::Directives D;
    const char* Error;  // "" or the line expected at ERROR
    const char* Warn;   // "" or the line expected at WARN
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
    SCOPED_TRACE(c.Name);
    logs_->Clear();
    MakeAgent().applyDirectives(c.D);
    std::vector<std::string> errors, warns;
    for (const auto& r : logs_->Records()) {
      if (r.level == log::kError) errors.push_back(r.message);
      if (r.level == log::kWarn) warns.push_back(r.message);
    }
    EXPECT_EQ(errors, *c.Error ? std::vector<std::string>{c.Error} : std::vector<std::string>{});
    EXPECT_EQ(warns, *c.Warn ? std::vector<std::string>{c.Warn} : std::vector<std::string>{});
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
  commands_.OnExecute = [&](const wire::Command&) {
    revision_seen = cfg_.ConfigRevision();
    wait_seen = cfg_.CheckinWait();
  };
  backend_->Push(FakeBackend::Step{
      .Body = R"({"commands":[{"id":"c-1","type":"PING"}],"config":{"revision":8},)"
              R"("directives":{"checkinWaitSeconds":25}})"});
  Agent agent = MakeAgent();
  EXPECT_FALSE(agent.checkinOnce({}, 0s).Error.has_value());
  EXPECT_EQ(revision_seen, 8);
  EXPECT_EQ(wait_seen, 25s);
}

}  // namespace
}  // namespace tavrix::checkin
