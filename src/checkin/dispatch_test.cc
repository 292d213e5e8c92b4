#include "checkin/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log_testing.h"
#include "base/temp_dir_testing.h"
#include "rk7/errors.h"

namespace tavrix::checkin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const SysTime kStart = SysTime(std::chrono::seconds(1'800'000'000));

wire::CommandResult Answer(std::string outcome, std::string error = "", std::string payload = "") {
  return wire::CommandResult{std::move(outcome), std::move(error), std::move(payload)};
}

void ExpectSame(const wire::CommandResult& got, const wire::CommandResult& want) {
  EXPECT_EQ(got.outcome, want.outcome);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.payload, want.payload);
}

std::string AttrText(const log::Record& r, std::string_view key) {
  const log::Value* v = log::FindAttr(r, key);
  return v == nullptr ? "<absent>" : v->Text();
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::Store::Open(dir_.path() / "state.db");
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    dispatcher_ =
        std::make_unique<Dispatcher>(Dispatcher::Deps{*store_, health_, log::Logger(capture_)});
  }

  // A handler that counts its runs and answers `results` in turn, the last one from then on.
  CommandHandler Answering(std::vector<wire::CommandResult> results) {
    return [this, results = std::move(results)](std::stop_token, const wire::Command&) {
      size_t i = static_cast<size_t>(runs_++);
      return results[std::min(i, results.size() - 1)];
    };
  }

  Executed Deliver(std::string id, std::string type, std::string payload = "") {
    return dispatcher_->execute(
        std::stop_token(),
        wire::Command{std::move(id), std::move(type), "2026-03-01T10:00:00Z", std::move(payload)});
  }

  int64_t Counted() const { return health_.Snapshot().CommandsExecuted; }
  std::vector<log::Record> Logged(std::string_view msg) const { return capture_->WithMessage(msg); }

  TempDir dir_{"dispatch-test"};
  ManualClock clock_{kStart};
  Health health_{clock_};
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Dispatcher> dispatcher_;
  int runs_ = 0;
};

TEST_F(DispatcherTest, FinalResultsAnswerEveryRedeliveryFromTheStore) {
  struct Case {
    const char* Name;
    wire::CommandResult First;
  };
  const Case cases[] = {
      {"ok with payload", Answer("OK", "", R"({"orderGuid":"{A}","sum":1.50})")},
      {"failed", Answer("FAILED", "rk7 COMMAND: Order not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    runs_ = 0;
    capture_->Clear();
    const std::string id = std::string("cmd-") + c.Name;
    // The cause goes away after the first run; the first answer still stands.
    dispatcher_->Register("CREATE_ORDER", Answering({c.First, Answer("OK", "", "{}")}));
    const int64_t counted = Counted();

    Executed first = Deliver(id, "CREATE_ORDER");
    Executed again = Deliver(id, "CREATE_ORDER");
    Executed third = Deliver(id, "CREATE_ORDER");

    EXPECT_EQ(runs_, 1);
    EXPECT_EQ(Counted(), counted + 1) << "redeliveries are not counted";
    EXPECT_FALSE(first.FromStore);
    ExpectSame(first.Result, c.First);
    EXPECT_TRUE(again.FromStore);
    ExpectSame(again.Result, c.First);
    ExpectSame(third.Result, c.First);

    auto redelivered = Logged("command redelivered, answering with stored result");
    ASSERT_EQ(redelivered.size(), 2u);
    EXPECT_EQ(redelivered[0].level, log::kInfo);
    EXPECT_EQ(AttrText(redelivered[0], "commandId"), id);
    EXPECT_EQ(AttrText(redelivered[0], "type"), "CREATE_ORDER");
    EXPECT_EQ(Logged("executing command").size(), 1u);
    EXPECT_EQ(Logged("command did not succeed").size(), c.First.outcome == "OK" ? 0u : 1u)
        << "an answer from the store is not logged as a failure again";
  }
}

TEST_F(DispatcherTest, RetryableResultsAreNotStoredSoRedeliveryRunsAgain) {
  dispatcher_->Register("VOID_ORDER",
                        Answering({Answer("RETRYABLE", "rk7 UNREACHABLE: timeout"), Answer("OK")}));
  Executed first = Deliver("v1", "VOID_ORDER");
  ExpectSame(first.Result, Answer("RETRYABLE", "rk7 UNREACHABLE: timeout"));
  EXPECT_FALSE(store_->CommandResult("v1").has_value());

  Executed second = Deliver("v1", "VOID_ORDER");
  EXPECT_FALSE(second.FromStore);
  ExpectSame(second.Result, Answer("OK"));
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(Counted(), 2);

  auto warned = Logged("command did not succeed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::kWarn);
  EXPECT_EQ(AttrText(warned[0], "commandId"), "v1");
  EXPECT_EQ(AttrText(warned[0], "type"), "VOID_ORDER");
  EXPECT_EQ(AttrText(warned[0], "outcome"), "RETRYABLE");
  EXPECT_EQ(AttrText(warned[0], "error"), "rk7 UNREACHABLE: timeout");

  EXPECT_TRUE(Deliver("v1", "VOID_ORDER").FromStore) << "the OK that followed is final";
}

TEST_F(DispatcherTest, UnknownTypesFailAndAreCountedAndStored) {
  dispatcher_->Register("PING", Answering({Answer("OK")}));
  Executed got = Deliver("p1", "ping");  // types match case-sensitively
  EXPECT_EQ(runs_, 0);
  ExpectSame(got.Result, Answer("FAILED", "unknown command type ping"));
  EXPECT_EQ(Counted(), 1);
  ASSERT_TRUE(store_->CommandResult("p1").has_value());
  EXPECT_EQ(*store_->CommandResult("p1"),
            R"({"outcome":"FAILED","error":"unknown command type ping"})");

  auto warned = Logged("command did not succeed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(AttrText(warned[0], "outcome"), "FAILED");
  EXPECT_EQ(AttrText(warned[0], "type"), "ping");
  ASSERT_EQ(Logged("executing command").size(), 1u);
  EXPECT_EQ(AttrText(Logged("executing command")[0], "commandId"), "p1");

  ExpectSame(Deliver("p1", "ping").Result, got.Result);
  EXPECT_EQ(Counted(), 1);
}

TEST_F(DispatcherTest, AStoredValueThatDoesNotDecodeIsIgnored) {
  dispatcher_->Register("SYNC_TABLES", Answering({Answer("OK", "", R"({"tables":[]})")}));
  for (const char* bad : {"not json", "[]", R"({"outcome":5})", R"({"error":"x"})", ""}) {
    SCOPED_TRACE(bad);
    const std::string id = std::string("s-") + bad;
    ASSERT_TRUE(store_->PutCommandResult(id, bad));
    const int runs = runs_;
    Executed got = Deliver(id, "SYNC_TABLES");
    EXPECT_FALSE(got.FromStore);
    EXPECT_EQ(runs_, runs + 1);
    EXPECT_EQ(store_->CommandResult(id), R"({"outcome":"OK","payload":{"tables":[]}})")
        << "the fresh result replaces the damaged one";
  }
  EXPECT_TRUE(Logged("command redelivered, answering with stored result").empty());
}

TEST_F(DispatcherTest, AFailingStoreLosesNeitherTheCommandNorItsResult) {
  dispatcher_->Register("READ_REFERENCES", Answering({Answer("OK", "", R"({"n":1})")}));
  ASSERT_TRUE(store_->Close());

  Executed got = Deliver("r1", "READ_REFERENCES");
  EXPECT_EQ(runs_, 1) << "losing the guard must not stop commands";
  ExpectSame(got.Result, Answer("OK", "", R"({"n":1})"));
  EXPECT_EQ(Counted(), 1);

  for (const char* msg : {"recording command attempt failed", "storing command watermark failed"}) {
    SCOPED_TRACE(msg);
    auto warned = Logged(msg);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::kWarn);
    EXPECT_EQ(AttrText(warned[0], "commandId"), "r1");
    EXPECT_THAT(AttrText(warned[0], "error"), HasSubstr("not open"));
  }
  EXPECT_TRUE(Logged("clearing command attempt failed").empty()) << "nothing was recorded";

  EXPECT_FALSE(Deliver("r1", "READ_REFERENCES").FromStore);
  EXPECT_EQ(runs_, 2) << "without a stored result the redelivery runs again";
}

TEST_F(DispatcherTest, KeepNothingResultsAreNeverStored) {
  // A handler that fails on every run (as SEND_LOGS does without a log file); uncounted.
  CommandHandler failing = [](std::stop_token, const wire::Command&) {
    return Answer("FAILED", "log file not configured");
  };
  dispatcher_->Register("SEND_LOGS", failing, Keep::kNothing);
  dispatcher_->Register("DUMP", Answering({Answer("OK", "", R"({"log":"a\nb"})")}), Keep::kNothing);
  for (int i = 0; i < 2; ++i) {
    Executed logs = Deliver("l1", "SEND_LOGS", R"({"tailLines":5})");
    EXPECT_FALSE(logs.FromStore);
    ExpectSame(logs.Result, Answer("FAILED", "log file not configured"));
    EXPECT_FALSE(Deliver("d1", "DUMP").FromStore);
  }
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(Counted(), 4);
  EXPECT_FALSE(store_->CommandResult("l1").has_value()) << "not even a final failure";
  EXPECT_FALSE(store_->CommandResult("d1").has_value());
}

TEST_F(DispatcherTest, RunsThatFinishAreClearedWhateverTheOutcome) {
  dispatcher_->Register("VOID_ORDER", Answering({Answer("RETRYABLE", "rk7 NOT_READY: shift")}));
  // Two runs that never finished, as after two crashes.
  ASSERT_EQ(store_->BeginCommandAttempt("v1"), 0);
  ASSERT_EQ(store_->BeginCommandAttempt("v1"), 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Deliver("v1", "VOID_ORDER").Result.outcome, "RETRYABLE");
  }
  EXPECT_EQ(runs_, 4) << "a finished run must not count towards the limit";
  EXPECT_TRUE(Logged("command aborted the agent repeatedly; not run again").empty());
  EXPECT_EQ(store_->BeginCommandAttempt("v1"), 0) << "the record is gone";
}

TEST_F(DispatcherTest, ACommandLeftUnfinishedThreeTimesIsNotRunAgain) {
  dispatcher_->Register("CREATE_ORDER", Answering({Answer("OK")}));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(store_->BeginCommandAttempt("c1"), i);

  Executed got = Deliver("c1", "CREATE_ORDER");
  EXPECT_EQ(runs_, 0);
  ExpectSame(got.Result, Answer("FAILED", "command aborted the agent 3 times; not run again"));
  EXPECT_EQ(Counted(), 1);
  EXPECT_TRUE(Logged("executing command").empty());
  auto logged = Logged("command aborted the agent repeatedly; not run again");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::kError);
  EXPECT_EQ(AttrText(logged[0], "commandId"), "c1");
  EXPECT_EQ(AttrText(logged[0], "type"), "CREATE_ORDER");
  EXPECT_EQ(AttrText(logged[0], "attempts"), "3");

  Executed again = Deliver("c1", "CREATE_ORDER");
  EXPECT_TRUE(again.FromStore) << "the refusal is final";
  ExpectSame(again.Result, got.Result);
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(store_->BeginCommandAttempt("c1"), 0) << "the record is cleared";
}

TEST_F(DispatcherTest, TheGuardHoldsForKeepNothingTypesToo) {
  dispatcher_->Register("SEND_LOGS", Answering({Answer("OK", "", R"({"log":""})")}),
                        Keep::kNothing);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->BeginCommandAttempt("l1"));
  EXPECT_EQ(Deliver("l1", "SEND_LOGS").Result.outcome, "FAILED");
  EXPECT_TRUE(Deliver("l1", "SEND_LOGS").FromStore);
  EXPECT_EQ(runs_, 0);
}

TEST_F(DispatcherTest, AGuardedCommandIsSettledByItsSettleHandler) {
  int settles = 0;
  std::vector<wire::CommandResult> settled = {Answer("RETRYABLE", "RK7 down"),
                                              Answer("OK", "", R"({"orderGuid":"g1"})")};
  dispatcher_->Register("CREATE_ORDER", Answering({Answer("OK")}), Keep::kResult,
                        [&](std::stop_token, const wire::Command&) { return settled[settles++]; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->BeginCommandAttempt("c1"));

  // RK7 could not be asked: the record stays, so the next delivery settles again rather than
  // running the handler that aborted the agent.
  ExpectSame(Deliver("c1", "CREATE_ORDER").Result, settled[0]);
  Executed got = Deliver("c1", "CREATE_ORDER");
  ExpectSame(got.Result, settled[1]);
  EXPECT_FALSE(got.FromStore);
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(settles, 2);
  EXPECT_EQ(
      Logged("command aborted the agent repeatedly; settling it instead of running it").size(), 2u);

  Executed again = Deliver("c1", "CREATE_ORDER");
  EXPECT_TRUE(again.FromStore);
  ExpectSame(again.Result, settled[1]);
  EXPECT_EQ(store_->BeginCommandAttempt("c1"), 0) << "the record is cleared";
}

TEST_F(DispatcherTest, CommandsWithoutAnIdOrUnreadableAreNotRun) {
  dispatcher_->Register("PING", Answering({Answer("OK", "", R"({"pong":true})")}));

  // Without an id nothing runs and nothing is stored: two such commands would share a result.
  Executed anonymous = Deliver("", "PING");
  EXPECT_EQ(anonymous.Result.outcome, "FAILED");
  EXPECT_EQ(runs_, 0);
  EXPECT_FALSE(store_->CommandResult(""));
  EXPECT_EQ(Deliver("", "PING").Result.outcome, "FAILED");
  EXPECT_EQ(runs_, 0);

  // One the answer could not decode is answered under its id, finally.
  wire::Command bad{"c2", "PING", "", ""};
  bad.decode_error = R"(cannot read number into "payload")";
  Executed got = dispatcher_->execute({}, bad);
  ExpectSame(got.Result, Answer("FAILED", R"(bad payload: cannot read number into "payload")"));
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(Deliver("c2", "PING").FromStore);
}

// One delivery through a store opened for it alone, as one run of the agent would. Unused
// where death tests cannot run.
[[maybe_unused]] Executed DeliverOnce(const fs::path& db, const wire::Command& cmd,
                                      CommandHandler handler) {
  auto store = state::Store::Open(db);
  if (!store) {
    ADD_FAILURE() << store.error().text();
    return {};
  }
  ManualClock clock(kStart);
  Health health(clock);
  Dispatcher dispatcher({**store, health, log::Logger()});
  dispatcher.Register(cmd.type, std::move(handler));
  return dispatcher.execute(std::stop_token(), cmd);
}

TEST(DispatcherDeathTest, ACommandThatKillsTheAgentRunsThreeTimesAtMost) {
#ifdef _WIN32
  GTEST_SKIP() << "death tests need fork, which the Windows build's test runs under wine lack; "
                  "ACommandLeftUnfinishedThreeTimesIsNotRunAgain covers the logic";
#else
  // Forked children share this test's folder; the default style would re-run the test, and
  // make a new one, in each child.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir("dispatch-death");
  const fs::path db = dir.path() / "state.db";
  const wire::Command cmd{"c-kill", "CREATE_ORDER", "", R"({"items":[]})"};
  constexpr int kKilled = 71;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EXIT(DeliverOnce(db, cmd,
                            [](std::stop_token, const wire::Command&) -> wire::CommandResult {
                              std::_Exit(kKilled);
                            }),
                ::testing::ExitedWithCode(kKilled), "");
  }
  int runs = 0;
  Executed fourth = DeliverOnce(db, cmd, [&](std::stop_token, const wire::Command&) {
    ++runs;
    return wire::CommandResult{"OK", "", ""};
  });
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(fourth.FromStore);
  EXPECT_EQ(fourth.Result.outcome, "FAILED");
  EXPECT_EQ(fourth.Result.error, "command aborted the agent 3 times; not run again");
#endif
}

TEST(OutcomeForTest, OnlyAnRK7RefusalIsFinal) {
  struct Case {
    const char* Name;
    Error Err;
    const char* Outcome;
  };
  const Case cases[] = {
      {"refusal", rk7::MakeError(rk7::ErrKind::kCommand, "Order not found", "12"), "FAILED"},
      {"wrapped refusal",
       Wrapf(rk7::MakeError(rk7::ErrKind::kCommand, "Order not found"), "void order: x"), "FAILED"},
      {"not ready", rk7::MakeError(rk7::ErrKind::kNotReady, "shift open too long"), "RETRYABLE"},
      {"unreachable", rk7::MakeError(rk7::ErrKind::kUnreachable, "timeout"), "RETRYABLE"},
      {"auth", rk7::MakeError(rk7::ErrKind::kAuthFailed, "HTTP 401"), "RETRYABLE"},
      {"tls", rk7::MakeError(rk7::ErrKind::kTlsError, "pin mismatch"), "RETRYABLE"},
      {"not an rk7 error", Error("state: disk full"), "RETRYABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(outcomeFor(c.Err), c.Outcome);
  }
}

TEST(OkWithPayloadTest, AnEncodingFailureIsAFinalFailure) {
  ExpectSame(okWithPayload(std::string(R"({"version":"1.2.0"})")),
             Answer("OK", "", R"({"version":"1.2.0"})"));
  ExpectSame(okWithPayload(Result<std::string>(Fail(Error("invalid UTF-8 in name")))),
             Answer("FAILED", "marshal result payload: invalid UTF-8 in name"));
}

}  // namespace
}  // namespace tavrix::checkin
