#include "commands/update_cmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log_testing.h"
#include "update/stage.h"

namespace tavrix::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kOwn = "0.8.2";

struct StageCall {
  fs::path DataDir;
  std::string Version, Url, Sha256;
};
struct SpawnCall {
  fs::path Staged, Target, DataDir;
  std::string Version;
  std::optional<Duration> HealthWait;
};

class UpdateCmdTest : public ::testing::Test {
 protected:
  UpdateCommand::Deps MakeDeps() {
    return UpdateCommand::Deps{
        .Version = std::string(kOwn),
        .DataDir = "/data",
        .Cfg = cfg_,
        .Log = log::Logger(logs_),
        .Stage = [this](std::stop_token, const fs::path& data_dir, const log::Logger&,
                        std::string_view version, std::string_view url,
                        std::string_view sha256) -> Result<fs::path> {
          stages_.push_back(
              {data_dir, std::string(version), std::string(url), std::string(sha256)});
          if (stage_error_) return Fail(*stage_error_);
          return fs::path("/data/update") / std::string(version) / "tavrix";
        },
        .Spawn = [this](const fs::path& staged, const fs::path& target, const fs::path& data_dir,
                        std::string_view version, const log::Logger&,
                        std::optional<Duration> health_wait) -> Status {
          spawns_.push_back({staged, target, data_dir, std::string(version), health_wait});
          if (spawn_error_) return Fail(*spawn_error_);
          return Ok();
        },
        .ExePath = [this]() -> Result<fs::path> {
          if (exe_error_) return Fail(*exe_error_);
          return fs::path("/opt/tavrix/tavrix");
        },
        .Clock = &clock_,
    };
  }

  static wire::Command Cmd(std::string payload) {
    return wire::Command{.id = "c1", .type = "UPDATE_AGENT", .payload = std::move(payload)};
  }
  static std::string Payload(std::string_view version) {
    return fmt::format(R"({{"version":"{}","url":"https://dl/r.zip","sha256":"ab12"}})", version);
  }

  config::Runtime cfg_{config::Bootstrap{}, config::Remote{}};
  ManualClock clock_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  std::vector<StageCall> stages_;
  std::vector<SpawnCall> spawns_;
  std::optional<Error> stage_error_, spawn_error_, exe_error_;
};

TEST_F(UpdateCmdTest, StagesStartsTheApplierAndAnswersApplied) {
  UpdateCommand update(MakeDeps());
  auto res = update.Handler()(std::stop_token(), Cmd(Payload("0.9.0")));
  EXPECT_EQ(res.outcome, "OK");
  EXPECT_EQ(res.error, "");
  EXPECT_EQ(res.payload, R"({"version":"0.9.0","applied":true})");
  EXPECT_TRUE(update.applierStarted());

  ASSERT_EQ(stages_.size(), 1u);
  EXPECT_EQ(stages_[0].DataDir, fs::path("/data"));
  EXPECT_EQ(stages_[0].Version, "0.9.0");
  EXPECT_EQ(stages_[0].Url, "https://dl/r.zip");
  EXPECT_EQ(stages_[0].Sha256, "ab12");
  ASSERT_EQ(spawns_.size(), 1u);
  EXPECT_EQ(spawns_[0].Staged, fs::path("/data/update/0.9.0/tavrix"));
  EXPECT_EQ(spawns_[0].Target, fs::path("/opt/tavrix/tavrix"));
  EXPECT_EQ(spawns_[0].DataDir, fs::path("/data"));
  EXPECT_EQ(spawns_[0].Version, "0.9.0");

  auto warn = logs_->WithMessage(
      "update staged and verified — the agent will now be restarted by the applier");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::kWarn);
  EXPECT_EQ(log::FindAttr(warn[0], "from")->Text(), kOwn);
  EXPECT_EQ(log::FindAttr(warn[0], "to")->Text(), "0.9.0");
}

TEST_F(UpdateCmdTest, OutcomeTable) {
  struct Case {
    std::string Name;
    std::string Payload;
    std::optional<tavrix::Error> StageError, ExeError, SpawnError;
    std::string Outcome, Error;
    bool Staged, Spawned;
  };
  const Error transient = update::transient("download release: HTTP 503");
  // Transient deeper in the chain counts too.
  const Error wrapped_transient =
      Wrapf(update::transientWrap(Error("connection reset"), "download release: connection reset"),
            "stage: download release: connection reset");
  const std::vector<Case> cases = {
      {"not json", "nope", {}, {}, {}, "FAILED", "bad payload: ", false, false},
      {"wrong type",
       R"({"version":9,"url":"u","sha256":"s"})",
       {},
       {},
       {},
       "FAILED",
       "bad payload: ",
       false,
       false},
      {"no sha256",
       R"({"version":"0.9.0","url":"https://dl/r.zip"})",
       {},
       {},
       {},
       "FAILED",
       "payload requires version, url and sha256",
       false,
       false},
      {"empty url",
       R"({"version":"0.9.0","url":"","sha256":"ab"})",
       {},
       {},
       {},
       "FAILED",
       "payload requires version, url and sha256",
       false,
       false},
      {"not plain",
       Payload("0.9.0/.."),
       {},
       {},
       {},
       "FAILED",
       "version \"0.9.0/..\" is not a plain name",
       false,
       false},
      {"transient stage",
       Payload("0.9.0"),
       transient,
       {},
       {},
       "RETRYABLE",
       "download release: HTTP 503",
       true,
       false},
      {"wrapped transient stage",
       Payload("0.9.0"),
       wrapped_transient,
       {},
       {},
       "RETRYABLE",
       "stage: download release: connection reset",
       true,
       false},
      {"final stage",
       Payload("0.9.0"),
       Error("sha256 mismatch: downloaded x, command pinned y"),
       {},
       {},
       "FAILED",
       "sha256 mismatch: downloaded x, command pinned y",
       true,
       false},
      {"no exe path",
       Payload("0.9.0"),
       {},
       Error("gone"),
       {},
       "FAILED",
       "locate the installed binary: gone",
       true,
       false},
      {"spawn fails",
       Payload("0.9.0"),
       {},
       {},
       Error("start applier: no such file"),
       "FAILED",
       "start applier: no such file",
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    stages_.clear();
    spawns_.clear();
    stage_error_ = c.StageError;
    exe_error_ = c.ExeError;
    spawn_error_ = c.SpawnError;
    UpdateCommand update(MakeDeps());
    auto res = update.execUpdateAgent(std::stop_token(), Cmd(c.Payload));
    EXPECT_EQ(res.outcome, c.Outcome);
    if (c.Error.ends_with(": ")) {
      EXPECT_TRUE(res.error.starts_with(c.Error)) << res.error;
    } else {
      EXPECT_EQ(res.error, c.Error);
    }
    EXPECT_EQ(res.payload, "");
    EXPECT_EQ(stages_.size(), c.Staged ? 1u : 0u);
    EXPECT_EQ(spawns_.size(), c.Spawned ? 1u : 0u);
    EXPECT_FALSE(update.applierStarted());
  }
}

// A release server that asked for a wait gets no download before it has passed; the commands
// meanwhile are answered RETRYABLE at once, and the next one after it downloads again.
TEST_F(UpdateCmdTest, ABusyReleaseServerGetsNoDownloadBeforeItsRetryAfter) {
  RetryAfterDetail busy;
  busy.retry_after = 120s;
  stage_error_ = update::transientWrap(Error("download release: HTTP 429").WithDetail(busy),
                                       "download release: HTTP 429");
  UpdateCommand u(MakeDeps());
  EXPECT_EQ(u.execUpdateAgent({}, Cmd(Payload("0.9.0"))).outcome, checkin::kOutcomeRetryable);
  ASSERT_EQ(stages_.size(), 1u);
  clock_.Advance(119s);
  wire::CommandResult held = u.execUpdateAgent({}, Cmd(Payload("0.9.0")));
  EXPECT_EQ(held.outcome, checkin::kOutcomeRetryable);
  EXPECT_EQ(held.error, "the release server asked to wait 1s more before the next download");
  EXPECT_EQ(stages_.size(), 1u);
  stage_error_.reset();
  clock_.Advance(1s);
  EXPECT_EQ(u.execUpdateAgent({}, Cmd(Payload("0.9.0"))).outcome, checkin::kOutcomeOK);
  EXPECT_EQ(stages_.size(), 2u);
}

TEST_F(UpdateCmdTest, ASameOrOlderVersionIsAlreadySatisfied) {
  for (const char* requested : {"0.8.2", "v0.8.2", "0.8", "0.8.1", "0.7.9-rc1"}) {
    SCOPED_TRACE(requested);
    logs_->Clear();
    UpdateCommand update(MakeDeps());
    auto res = update.execUpdateAgent(std::stop_token(), Cmd(Payload(requested)));
    EXPECT_EQ(res.outcome, "OK");
    EXPECT_EQ(res.payload, R"({"version":"0.8.2","applied":false})");
    auto info = logs_->WithMessage("update command already satisfied");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(log::FindAttr(info[0], "running")->Text(), kOwn);
    EXPECT_EQ(log::FindAttr(info[0], "requested")->Text(), requested);
  }
  EXPECT_TRUE(stages_.empty());
  EXPECT_TRUE(spawns_.empty());
}

TEST_F(UpdateCmdTest, OnlyOneApplierIsStartedPerProcess) {
  UpdateCommand update(MakeDeps());
  auto first = update.execUpdateAgent(std::stop_token(), Cmd(Payload("0.9.0")));
  ASSERT_EQ(first.outcome, "OK");
  // Another version, too: nothing is downloaded while the first applier runs.
  for (const char* v : {"0.9.0", "1.0.0"}) {
    auto again = update.execUpdateAgent(std::stop_token(), Cmd(Payload(v)));
    EXPECT_EQ(again.outcome, "RETRYABLE");
    EXPECT_EQ(again.error, "an update is already being applied");
  }
  EXPECT_EQ(stages_.size(), 1u);
  EXPECT_EQ(spawns_.size(), 1u);
  // The running version is still checked first: an old request is simply satisfied.
  EXPECT_EQ(update.execUpdateAgent(std::stop_token(), Cmd(Payload("0.8.0"))).outcome, "OK");
}

TEST_F(UpdateCmdTest, AFailedStartLeavesRoomForTheNextTry) {
  spawn_error_ = Error("start applier: busy");
  UpdateCommand update(MakeDeps());
  EXPECT_EQ(update.execUpdateAgent(std::stop_token(), Cmd(Payload("0.9.0"))).outcome, "FAILED");
  spawn_error_.reset();
  EXPECT_EQ(update.execUpdateAgent(std::stop_token(), Cmd(Payload("0.9.0"))).outcome, "OK");
  EXPECT_EQ(spawns_.size(), 2u);
}

// The wait is reckoned from the interval the new build will use when it starts: the
// configured one. A shorter directive of this process does not reach the new build, so it
// must not shorten the wait (a 5 s directive over a 300 s interval rolled back good builds).
TEST_F(UpdateCmdTest, TheApplierWaitsForThreeConfiguredCheckInsAndAMinuteButAtLeastThreeMinutes) {
  struct Case {
    int64_t IntervalSeconds;
    Duration Want;
  };
  for (const Case& c :
       {Case{20, 3min}, Case{40, 3min}, Case{55, 225s}, Case{100, 6min}, Case{300, 16min}}) {
    SCOPED_TRACE(c.IntervalSeconds);
    spawns_.clear();
    config::Remote remote;
    remote.CheckinIntervalSeconds = c.IntervalSeconds;
    cfg_.SetRemote(remote);
    cfg_.SetDirectives(5, 0, 0);
    ASSERT_EQ(cfg_.CheckinInterval(), std::chrono::seconds(5));
    UpdateCommand update(MakeDeps());
    ASSERT_EQ(update.execUpdateAgent(std::stop_token(), Cmd(Payload("0.9.0"))).outcome, "OK");
    ASSERT_EQ(spawns_.size(), 1u);
    EXPECT_EQ(spawns_[0].HealthWait, std::optional<Duration>(c.Want));
    EXPECT_EQ(applierHealthWait(std::chrono::seconds(c.IntervalSeconds)), c.Want);
  }
}

}  // namespace
}  // namespace tavrix::commands
