#include "update/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log_testing.h"
#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/testing/fault_fs.h"
#include "platform/testing/power_cut_testing.h"
#include "update/apply_testing.h"
#include "update/marker.h"

namespace tavrix::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::SteppingClock;

constexpr char kOld[] = "the installed build";
constexpr char kNew[] = "the new build, a little longer";

void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The file's bytes, or nothing when there is no such file.
std::optional<std::string> Contents(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  auto r = platform::ReadFile(p);
  if (!r) return "unreadable: " + r.error().text();
  return *r;
}

fs::path Suffixed(const fs::path& p, const std::string& suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() {
    params.target = target;
    params.staged = staged;
    params.data_dir = data;
    params.version = "2.0.0";
    clock.on_wait = [this] {
      if (check_in && started && !checked_in &&
          clock.Monotonic() >= *started_mono + check_in->delay) {
        ASSERT_TRUE(MarkHealthy(data, check_in->version, clock));
        checked_in = true;
      }
    };
    Fresh();
  }

  // A fresh installation, service and log: for each case of a table.
  void Fresh() {
    for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
    fs::create_directories(staged.parent_path());
    WriteBytes(target, kOld);
    WriteBytes(staged, kNew);
    capture->Clear();
    started.reset();
    started_mono.reset();
    check_in.reset();
    checked_in = false;
    service = FakeService();
    service.on_start = [this] {
      if (started) return;  // only the first start is the new build's
      started = clock.Now();
      started_mono = clock.Monotonic();
      if (check_in && check_in->delay == Duration::zero()) {
        ASSERT_TRUE(MarkHealthy(data, check_in->version, clock));
        checked_in = true;
      }
    };
  }

  Status Run(const StepHook& hook = {}) { return Apply(params, logger, service, clock, hook); }

  // The started build writes its marker with `version` once `delay` passed after its start.
  void CheckInAfter(Duration delay, std::string version = "2.0.0") {
    check_in = CheckIn{delay, std::move(version)};
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : capture->Records()) out.push_back(r.message);
    return out;
  }
  std::string Attr(std::string_view msg, std::string_view key) const {
    auto records = capture->WithMessage(msg);
    if (records.empty()) return "<no record " + std::string(msg) + ">";
    const log::Value* v = log::FindAttr(records.front(), key);
    return v ? v->Text() : "<no attribute " + std::string(key) + ">";
  }

  void ExpectRolledBack() {
    EXPECT_EQ(Contents(target), kOld);
    EXPECT_EQ(Contents(Suffixed(target, ".failed-2.0.0")), kNew);
    EXPECT_EQ(Contents(Suffixed(target, ".old")), std::nullopt);
    EXPECT_EQ(Contents(Suffixed(target, ".new")), std::nullopt);
    EXPECT_EQ(Attr("rolled back to the previous binary", "failedVersion"), "2.0.0");
    EXPECT_EQ(Attr("rolled back to the previous binary", "kept"),
              Suffixed(target, ".failed-2.0.0").string());
    EXPECT_TRUE(service.running) << "the previous build was not started again";
  }
  // The state a refused or failed swap leaves: only the target, untouched.
  void ExpectUntouched() {
    EXPECT_EQ(Contents(target), kOld);
    EXPECT_EQ(Contents(Suffixed(target, ".old")), std::nullopt);
    EXPECT_EQ(Contents(Suffixed(target, ".new")), std::nullopt);
    EXPECT_EQ(Contents(Suffixed(target, ".failed-2.0.0")), std::nullopt);
  }

  struct CheckIn {
    Duration delay;
    std::string version;
  };

  TempDir tmp;
  const fs::path target = tmp.path() / "tavrix";
  const fs::path staged = tmp.path() / "update" / "2.0.0" / "tavrix";
  const fs::path data = tmp.path() / "data";
  ApplyParams params;
  std::shared_ptr<log::CaptureHandler> capture = std::make_shared<log::CaptureHandler>();
  log::Logger logger{capture};
  SteppingClock clock;
  FakeService service;
  std::optional<CheckIn> check_in;
  std::optional<SysTime> started;
  std::optional<std::chrono::steady_clock::time_point> started_mono;
  bool checked_in = false;
};

TEST_F(ApplyTest, SwapsStartsAndWaitsForTheNewBuildToCheckIn) {
  CheckInAfter(40s);
  const SysTime begin = clock.Now();
  ASSERT_TRUE(Run());

  EXPECT_EQ(Contents(target), kNew);
  EXPECT_EQ(Contents(Suffixed(target, ".old")), kOld);
  EXPECT_EQ(Contents(Suffixed(target, ".new")), std::nullopt);
  EXPECT_THAT(service.calls, ElementsAre("stop", "start"));
  EXPECT_TRUE(checked_in);
  // The settle time passed before the stop; the check-in came 40 s after the start.
  EXPECT_EQ(*started - begin, kDefaultSettle);
  EXPECT_THAT(Messages(),
              ElementsAre("stopping the service before the swap", "new binary installed",
                          "update applied and confirmed by a check-in"));
  EXPECT_EQ(Attr("new binary installed", "version"), "2.0.0");
  EXPECT_EQ(Attr("new binary installed", "target"), target.string());
  EXPECT_EQ(Attr("new binary installed", "backup"), Suffixed(target, ".old").string());
  EXPECT_EQ(Attr("update applied and confirmed by a check-in", "version"), "2.0.0");
}

TEST_F(ApplyTest, ReplacesWhatEarlierAttemptsLeftBehind) {
  WriteBytes(Suffixed(target, ".old"), "an older backup");
  WriteBytes(Suffixed(target, ".new"), "half of an earlier copy");
  CheckInAfter(1s);
  ASSERT_TRUE(Run());
  EXPECT_EQ(Contents(target), kNew);
  EXPECT_EQ(Contents(Suffixed(target, ".old")), kOld);
  EXPECT_EQ(Contents(Suffixed(target, ".new")), std::nullopt);
}

TEST_F(ApplyTest, OnlyACheckInOfThisVersionAfterTheStartCounts) {
  struct Case {
    std::string name;
    std::optional<Duration> delay;  // none: no check-in at all
    std::string version;
    Duration health_wait;
    std::string error;
  } cases[] = {
      {"never checks in", std::nullopt, "", 0s,
       "update to 2.0.0 rolled back: timed out after 3m0s"},
      {"the old build checks in", 10s, "1.9.0", 0s,
       "update to 2.0.0 rolled back: timed out after 3m0s"},
      {"a version that only starts alike", 10s, "2.0.0-rc1", 0s,
       "update to 2.0.0 rolled back: timed out after 3m0s"},
      {"too late for a shorter wait", 100s, "2.0.0", 90s,
       "update to 2.0.0 rolled back: timed out after 1m30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // A marker of this version from before the start is there all along.
    ASSERT_TRUE(MarkHealthy(data, "2.0.0", clock));
    if (c.delay) CheckInAfter(*c.delay, c.version);
    params.health_wait = c.health_wait;

    Status st = Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_THAT(service.calls, ElementsAre("stop", "start", "stop", "start"));
    EXPECT_EQ(Attr("the new build did not check in, rolling back", "version"), "2.0.0");
    EXPECT_THAT(Attr("the new build did not check in, rolling back", "error"),
                StartsWith("timed out after"));
    ExpectRolledBack();
  }
}

TEST_F(ApplyTest, ABuildThatWillNotStartIsRolledBack) {
  service.start_results = {Fail(Error("the service manager said no"))};
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "update to 2.0.0 rolled back: the service manager said no");
  EXPECT_EQ(Attr("the new build would not start, rolling back", "error"),
            "the service manager said no");
  // Not running after the failed start: nothing to stop before the restore.
  EXPECT_THAT(service.calls, ElementsAre("stop", "start", "start"));
  ExpectRolledBack();
}

TEST_F(ApplyTest, ARollbackThatFailsSaysWhatIsLeft) {
  // The backup vanishes before it can be put back.
  service.start_results = {Fail(Error("no start"))};
  Status st = Run([&](std::string_view step) {
    if (step == "rollback-kept") fs::remove(Suffixed(target, ".old"));
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              StartsWith("update failed (no start) and rollback could not restore " +
                         target.string() + " from " + Suffixed(target, ".old").string() + ": "));
  EXPECT_EQ(Contents(target), kNew) << "the target must never be left without an executable";

  // The restored previous build will not start either.
  Fresh();
  service.start_results = {Fail(Error("no start")), Fail(Error("still no start"))};
  st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "update failed (no start), previous binary restored but will not start: still no "
            "start");
  EXPECT_EQ(Contents(target), kOld);
  EXPECT_EQ(Contents(Suffixed(target, ".failed-2.0.0")), kNew);
}

TEST_F(ApplyTest, AServiceThatWillNotStopIsNotSwapped) {
  service.stops = false;
  service.stop_result = Fail(Error("access denied"));
  const SysTime begin = clock.Now();
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "service did not stop, refusing to swap: timed out after 30s");
  EXPECT_EQ(Attr("service stop reported an error, continuing", "error"), "access denied");
  EXPECT_THAT(service.calls, ElementsAre("stop"));
  EXPECT_GE(clock.Now() - begin, kDefaultSettle + kStopWait);
  ExpectUntouched();
}

TEST_F(ApplyTest, AStopErrorIsOnlyAWarningWhenTheServiceStops) {
  service.stop_result = Fail(Error("stop pending"));
  CheckInAfter(1s);
  ASSERT_TRUE(Run());
  EXPECT_EQ(Attr("service stop reported an error, continuing", "error"), "stop pending");
  EXPECT_EQ(Contents(target), kNew);
}

TEST_F(ApplyTest, AFailedCopyLeavesTheTargetAloneAndRestartsTheService) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& target, const fs::path& staged)> arrange;
    std::string error_part;
  } cases[] = {
      {"the staged file is missing", [](auto&, auto& s) { fs::remove(s); }, "open "},
      {"the staged file is empty", [](auto&, auto& s) { WriteBytes(s, ""); }, "is empty"},
      {"the copy's name is taken by a folder",
       [](auto& t, auto&) { fs::create_directories(Suffixed(t, ".new") / "inside"); }, "create "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.arrange(target, staged);

    Status st = Run();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), StartsWith("install the new binary: "));
    EXPECT_THAT(st.error().text(), HasSubstr(c.error_part));
    EXPECT_EQ(Contents(target), kOld);
    EXPECT_EQ(Contents(Suffixed(target, ".old")), std::nullopt);
    if (c.name != "the copy's name is taken by a folder") {
      EXPECT_EQ(Contents(Suffixed(target, ".new")), std::nullopt);
    }
    EXPECT_THAT(service.calls, ElementsAre("stop", "start"));
    EXPECT_TRUE(service.running);
  }
}

TEST_F(ApplyTest, AMissingTargetCannotBeBackedUp) {
  fs::remove(target);
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("back up the installed binary: "));
  EXPECT_FALSE(fs::exists(Suffixed(target, ".old")));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ApplyTest, WithoutTheServiceManagerItWaitsForTheOldAgentAndSwaps) {
  struct Case {
    std::string name;
    int64_t pid;
    Duration waited;  // after the settle time
  } cases[] = {
      {"no old process named", 0, 0s},
      {"the old agent is gone", 2'147'480'000, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(platform::ProcessExists(c.pid));
    Fresh();
    service.installed = false;
    service.running = false;
    params.pid = c.pid;
    const SysTime begin = clock.Now();

    ASSERT_TRUE(Run());
    const Duration took = clock.Now() - begin - kDefaultSettle;
    EXPECT_GE(took, c.waited);
    EXPECT_LE(took, c.waited + 2s);
    EXPECT_EQ(Contents(target), kNew);
    EXPECT_EQ(Contents(Suffixed(target, ".old")), kOld);
    EXPECT_TRUE(service.calls.empty());
    EXPECT_THAT(Messages(),
                ElementsAre("new binary installed",
                            "not running under the service manager — restart the agent to "
                            "activate the new version"));
    EXPECT_EQ(Attr("not running under the service manager — restart the agent to activate the "
                   "new version",
                   "version"),
              "2.0.0");
  }
}

TEST(WaitFor, ChecksOnceASecondUntilTheLimit) {
  struct Case {
    Duration limit;
    int true_from;  // the check that first holds; 0: never
    bool ok;
    Duration elapsed_at_least, elapsed_at_most;
    std::string error;
  } cases[] = {
      {30s, 1, true, 0s, 0s, ""},
      {30s, 4, true, 3s, 3s, ""},
      {30s, 0, false, 30s, 32s, "timed out after 30s"},
      {3min, 0, false, 3min, 3min + 2s, "timed out after 3m0s"},
      {90s, 0, false, 90s, 92s, "timed out after 1m30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(compactDuration(c.limit) + " from " + std::to_string(c.true_from));
    SteppingClock clock;
    const SysTime begin = clock.Now();
    int checks = 0;
    Status st = waitFor(
        c.limit, [&] { return ++checks == c.true_from; }, clock);
    EXPECT_EQ(bool(st), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_GE(clock.Now() - begin, c.elapsed_at_least);
    EXPECT_LE(clock.Now() - begin, c.elapsed_at_most);
  }
}

TEST(Durations, ParseTheFlagForms) {
  struct Case {
    std::string text;
    Duration want;
  } cases[] = {
      {"5s", 5s},       {"90s", 90s},
      {"3m", 3min},     {"1m30s", 90s},
      {"250ms", 250ms}, {"1h", 1h},
      {"0", 0s},        {"0s", 0s},
      {"1.5s", 1500ms}, {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {".5m", 30s},
  };
  for (const Case& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (std::string bad : {"", "5", "s", "5x", "5 s", "-5s", "+5s", "5s3", "1.s.5", ".s",
                          "99999999999999999999s", "3000000h"}) {
    auto got = parseDuration(bad);
    EXPECT_FALSE(got) << "\"" << bad << "\" gave " << (got ? got->count() : 0) << "ns";
  }
  EXPECT_EQ(parseDuration("5").error().text(), "missing unit in duration \"5\"");
  EXPECT_EQ(parseDuration("5d").error().text(), "unknown unit \"d\" in duration \"5d\"");
}

TEST(Durations, WriteTheCompactForm) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {30s, "30s"},     {3min, "3m0s"}, {90s, "1m30s"},      {1h, "1h0m0s"},
      {250ms, "250ms"}, {0s, "0s"},     {1h + 1s, "1h0m1s"},
  };
  for (const Case& c : cases) EXPECT_EQ(compactDuration(c.d), c.want);
  for (const Case& c : cases) {
    auto back = parseDuration(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

}  // namespace
}  // namespace tavrix::update

namespace tavrix::update {
namespace {

// Only the monotonic clock times the health wait: the wall clock set back or forward while
// the new build starts neither hides its check-in nor ends the wait early.
TEST_F(ApplyTest, AWallClockStepDuringTheHealthWaitDecidesNothing) {
  const auto check_in_on_wait = clock.on_wait;
  for (Duration step : {Duration(-1h), Duration(24h)}) {
    SCOPED_TRACE(step.count());
    Fresh();
    clock.wall_step = 0s;
    ASSERT_TRUE(MarkHealthy(data, "1.9.0", clock));
    // The step comes during the first wait after the start.
    clock.on_wait = [&] {
      if (started) clock.wall_step = step;
      check_in_on_wait();
    };
    CheckInAfter(40s);
    Status st = Run();
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_TRUE(checked_in);
    EXPECT_EQ(Contents(target), kNew);
    EXPECT_THAT(service.calls, ElementsAre("stop", "start"));
  }
  clock.on_wait = check_in_on_wait;
}

// A service the operator had stopped is swapped but not started; nothing waits for a
// check-in that cannot come.
TEST_F(ApplyTest, AStoppedServiceIsUpdatedAndLeftStopped) {
  service.running = false;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(service.calls.empty());
  EXPECT_FALSE(service.running);
  EXPECT_EQ(Contents(target), kNew);
  EXPECT_EQ(Contents(Suffixed(target, ".old")), kOld);
  EXPECT_THAT(Messages(), ElementsAre("new binary installed",
                                      "the service was stopped before the update and stays "
                                      "stopped — start it to run the new version"));
}

// The agent that asked for the update still runs in a console after the whole wait: the
// applier says so and changes nothing, with or without an installed (stopped) service.
TEST_F(ApplyTest, AConsoleRunInTheWayIsReportedAndNothingIsSwapped) {
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "service installed, stopped" : "no service");
    Fresh();
    service.installed = installed;
    service.running = false;
    params.pid = platform::CurrentProcessId();
    const auto begin = clock.Monotonic();
    Status st = Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "the agent (pid " + std::to_string(params.pid) +
                  ") still runs outside the service manager — stop it (Ctrl+C in its console) "
                  "and send the update again");
    EXPECT_GE(clock.Monotonic() - begin, kDefaultSettle + kStopWait);
    EXPECT_TRUE(service.calls.empty());
    ExpectUntouched();
  }
  params.pid = 0;
}

// After a confirmed update and after a rollback, the staging folders of older versions are
// gone and one failed build at most is kept: the newest. A newer version's folder stays: the
// running agent may be staging it.
TEST_F(ApplyTest, OldReleasesAreRemovedOnceTheUpdateIsDecided) {
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "rolled back");
    Fresh();
    const fs::path updates = UpdateDir(data);
    for (const char* v : {"1.5.0", "1.9.0", "2.0.0", "2.1.0"}) {
      fs::create_directories(updates / v);
      WriteBytes(updates / v / "release.zip", "zip");
    }
    WriteBytes(updates / "apply-1.9.0.log", "log");
    WriteBytes(Suffixed(target, ".failed-1.6.0"), "failed 1.6.0");
    WriteBytes(Suffixed(target, ".failed-1.7.0"), "failed 1.7.0");
    fs::last_write_time(Suffixed(target, ".failed-1.6.0"), fs::file_time_type::clock::now() - 48h);
    fs::last_write_time(Suffixed(target, ".failed-1.7.0"), fs::file_time_type::clock::now() - 24h);
    if (confirmed) CheckInAfter(10s);

    Status st = Run();
    EXPECT_EQ(static_cast<bool>(st), confirmed);
    EXPECT_FALSE(fs::exists(updates / "1.5.0"));
    EXPECT_FALSE(fs::exists(updates / "1.9.0"));
    EXPECT_TRUE(fs::exists(updates / "2.0.0" / "release.zip")) << "the running applier's own";
    EXPECT_TRUE(fs::exists(updates / "2.1.0" / "release.zip")) << "may be being staged now";
    EXPECT_TRUE(fs::exists(updates / "apply-1.9.0.log"));
    EXPECT_TRUE(fs::exists(updates / "healthy.json") == confirmed);
    EXPECT_FALSE(fs::exists(Suffixed(target, ".failed-1.6.0")));
    EXPECT_EQ(fs::exists(Suffixed(target, ".failed-1.7.0")), confirmed);
    EXPECT_EQ(fs::exists(Suffixed(target, ".failed-2.0.0")), !confirmed);
  }
}

// The swap and the rollback on a disk that loses power before any one of their file calls:
// once it is back, the installed path holds one whole executable, old or new, never a torn,
// empty or missing one.
TEST(ApplyPowerCutTest, TheInstalledPathHoldsAWholeExecutableAfterACutAtAnyCall) {
  const fs::path target = "/opt/tavrix/tavrix";
  const fs::path data = "/data";
  const fs::path staged = "/data/update/2.0.0/tavrix";
  // Larger than one copy part, so a cut can fall between two writes of the copy.
  const std::string old_build = "old:" + std::string(100'000, 'o');
  const std::string new_build = "new:" + std::string(150'000, 'n');

  auto put = [](platform::FaultFs& fsys, const fs::path& path, const std::string& bytes) {
    ASSERT_TRUE(fsys.MakeDirs(path.parent_path(), 0700));
    auto file = fsys.CreateNew(path, 0700);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE((*file)->Write(bytes));
    ASSERT_TRUE((*file)->Sync());
    ASSERT_TRUE((*file)->Close());
    ASSERT_TRUE(fsys.SyncDir(path.parent_path()));
  };
  auto which = [&](platform::FaultFs& fsys) -> std::string {
    auto bytes = fsys.Read(target);
    if (!bytes) return "missing";
    if (*bytes == old_build) return "old";
    if (*bytes == new_build) return "new";
    return fmt::format("torn ({} bytes)", bytes->size());
  };

  struct Case {
    const char* name;
    bool checks_in;
    const char* installed_when_done;
  };
  for (const Case& c : {Case{"confirmed", true, "new"}, Case{"rolled back", false, "old"}}) {
    SCOPED_TRACE(c.name);
    SteppingClock clock;
    FakeService service;
    ApplyParams params{.target = target,
                       .staged = staged,
                       .data_dir = data,
                       .version = "2.0.0",
                       .settle = Duration::zero(),
                       .health_wait = 5s};
    platform::ForEveryCutPoint(
        [&](platform::FaultFs& fsys) {
          put(fsys, target, old_build);
          put(fsys, staged, new_build);
          put(fsys, "/data/update/1.0.0/tavrix", "an older release");  // removed once done
          ASSERT_TRUE(MarkHealthy(data, "1.0.0", clock, fsys));
          service = FakeService();
          service.on_start = [&clock, &fsys, &c, &service, data] {
            // Only the first start is the new build's.
            if (c.checks_in && service.calls.size() == 2) {
              (void)MarkHealthy(data, "2.0.0", clock, fsys);
            }
          };
        },
        [&](platform::FaultFs& fsys) {
          (void)Apply(params, log::Logger(), service, clock, {}, fsys);
        },
        [&](platform::FaultFs& fsys, bool completed) {
          const std::string installed = which(fsys);
          EXPECT_TRUE(installed == "old" || installed == "new") << installed;
          const auto mode = fsys.ModeOf(target);
          ASSERT_TRUE(mode.has_value());
          EXPECT_EQ(*mode & 0100, 0100u) << "not executable";
          if (completed) {
            EXPECT_EQ(installed, c.installed_when_done);
            EXPECT_FALSE(fsys.Exists("/data/update/1.0.0"));
          }
        });
  }
}

}  // namespace
}  // namespace tavrix::update
