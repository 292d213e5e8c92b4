#include "cmd/wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/temp_dir_testing.h"
#include "base/wait_testing.h"
#include "config/build_info.h"
#include "config/secrets.h"
#include "platform/env_testing.h"
#include "platform/mode_testing.h"
#include "platform/process.h"
#include "platform/sealer.h"
#include "sim/backend/server.h"
#include "sim/rk7/server.h"
#include "state/status_file.h"

namespace tavrix::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

std::vector<nlohmann::json> LogRecords(const fs::path& file) {
  std::ifstream in(file);
  std::vector<nlohmann::json> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<std::string> Messages(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& r : LogRecords(file)) out.push_back(r.value("msg", ""));
  return out;
}

// An installation folder of its own per test; the sealing key lives in it too.
class WiringTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::SetEnv("TAVRIX_MACHINE_KEY_FILE", (dir_ / "machine.key").string());
  }

  void WriteBootstrap() {
    std::ofstream(dir_ / "tavrix.yaml")
        << "backend:\n  baseUrl: http://127.0.0.1:9\nrk7:\n  host: 127.0.0.1\n  port: 9\n";
  }
  void Seal() {
    config::FileSecretStore store(dir_ / config::kSecretsFileName, platform::NewMachineSealer());
    ASSERT_TRUE(store.Save({"cashier", "s3cret-pass", "tok-123"}));
  }
  fs::path LogFile() const { return dir_ / "logs" / "tavrix.log"; }

  TempDir scratch_{"tavrix-cmd"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(WiringTest, StartUpFailuresGiveTheFatalLineAndKeepTheCause) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string fatal_prefix;
    // The Error record written before the failure.
    std::string logged;
    // The data directory is made only once the configuration and secrets were read.
    bool data_dir_made;
  } cases[] = {
      {"no bootstrap", [] {}, "cannot read tavrix.yaml — run `tavrix.exe enroll` first (",
       "cannot read tavrix.yaml — run `tavrix.exe enroll` first", false},
      // The file is there: the line to fix, never "run enroll", which would refuse it.
      {"bootstrap with a syntax error",
       [this] { std::ofstream(dir_ / "tavrix.yaml") << "rk7:\n  host: x\n port: 1\n"; },
       "fix tavrix.yaml line 3: ", "tavrix.yaml must be fixed", false},
      {"no secrets", [this] { WriteBootstrap(); },
       "cannot read secrets — run `tavrix.exe enroll` first (secrets: read ",
       "cannot read secrets — run `tavrix.exe enroll` first", false},
      {"data dir is a file",
       [this] {
         WriteBootstrap();
         Seal();
         std::ofstream(dir_ / "data") << "x";
       },
       "cannot create data dir: ", "cannot create the data folder", false},
      {"spool is a file",
       [this] {
         WriteBootstrap();
         Seal();
         fs::create_directories(dir_ / "data");
         std::ofstream(dir_ / "data" / "spool") << "x";
       },
       "spool open failed: ", "cannot open the spool", true},
      {"state db is a folder",
       [this] {
         WriteBootstrap();
         Seal();
         fs::create_directories(dir_ / "data" / "state.db" / "x");
       },
       "state db open failed: ", "cannot open the state database", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.prepare();
    if (HasFatalFailure()) return;

    auto w = Wiring::Build(dir_, {});
    ASSERT_FALSE(w.has_value());
    const Error& err = w.error();
    EXPECT_THAT(err.text(), StartsWith(c.fatal_prefix));
    // The cause stays reachable and its text is the tail of the line.
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_THAT(err.text(), HasSubstr(err.cause()->text()));
    EXPECT_EQ(fs::is_directory(dir_ / "data"), c.data_dir_made);

    // The log was opened first and closed again with the partial wiring.
    auto recs = LogRecords(LogFile());
    ASSERT_GE(recs.size(), 1u);
    EXPECT_EQ(recs[0]["msg"], "pellar-rk7-tavrix starting");
    EXPECT_EQ(recs[0]["version"], "0.8.0");
    EXPECT_EQ(recs[0]["dir"], dir_.string());
    // Every fatal failure ends the log with its Error record: a service has no console.
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs.back()["level"], "ERROR");
    EXPECT_EQ(recs.back()["msg"], c.logged);
    EXPECT_TRUE(recs.back().contains("error"));
  }
}

// The agent already running in the folder is named, not "database is locked".
TEST_F(WiringTest, AStateDatabaseHeldByARunningAgentNamesItsProcess) {
  WriteBootstrap();
  Seal();
  fs::create_directories(dir_ / "data");
  auto held = state::Store::Open(dir_ / "data" / "state.db");
  ASSERT_TRUE(held) << held.error().text();
  const int64_t pid = platform::CurrentProcessId();
  ASSERT_TRUE(state::WriteStatusFile(
      dir_ / "data",
      {.At = SystemClock().Now(), .Pid = pid, .ProcessStart = platform::ProcessStartTime(pid)}));
  auto w = Wiring::Build(dir_, {});
  ASSERT_FALSE(w.has_value());
  const std::string want =
      fmt::format("state db open failed: another tavrix (pid {}) is running in this folder (", pid);
  EXPECT_THAT(w.error().text(), StartsWith(want));
  auto recs = LogRecords(LogFile());
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["level"], "ERROR");
  EXPECT_EQ(recs.back()["msg"], "cannot open the state database");
  EXPECT_THAT(recs.back().value("error", ""), StartsWith(want));
}

// What was lost to damage is said as an Error, and the agent starts all the same.
TEST_F(WiringTest, DamagedStateAndRemoteConfigurationAreLoggedAsErrors) {
  WriteBootstrap();
  Seal();
  fs::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "state.db") << std::string(8192, 'Z');
  std::ofstream(dir_ / "data" / config::kRemoteFileName) << "{\"revision\": ";
  auto w = Wiring::Build(dir_, {});
  ASSERT_TRUE(w.has_value()) << w.error().text();
  w->reset();
  std::map<std::string, nlohmann::json> errors;
  for (const auto& r : LogRecords(LogFile())) {
    if (r.value("level", "") == "ERROR") errors[r.value("msg", "")] = r;
  }
  ASSERT_TRUE(errors.contains("state.db was damaged and has been recreated empty"));
  const auto& db = errors["state.db was damaged and has been recreated empty"];
  EXPECT_EQ(db["file"], (dir_ / "data" / "state.db").string());
  EXPECT_THAT(db.value("lost", ""), HasSubstr("tracked open orders"));
  EXPECT_THAT(db.value("next", ""), HasSubstr("next poll"));
  const char kRemote[] =
      "remote-config.json is damaged: running without the remote configuration until the next "
      "check-in brings it";
  ASSERT_TRUE(errors.contains(kRemote));
  EXPECT_THAT(errors[kRemote].value("error", ""), HasSubstr("parse remote config"));
  EXPECT_EQ(errors.size(), 2u);
}

TEST_F(WiringTest, FullBuildRunsItsLoopsUntilTheStopAndLeavesTheStorageInPlace) {
  WriteBootstrap();
  Seal();
  // Twice in the same folder: the first wiring's teardown must release what the second opens.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto built = Wiring::Build(dir_, {});
    ASSERT_TRUE(built.has_value()) << built.error().text();
    std::unique_ptr<Wiring> w = std::move(*built);
    EXPECT_EQ(w->loops().Names(),
              (std::vector<std::string>{"rk7-poll", "spool-pusher", "log-shipper", "table-holds",
                                        "checkin", "discount-sync", "version-check"}));
    EXPECT_EQ(w->data_dir(), dir_ / "data");

    // A probe loop beside the agent's own shows the group is running and is stopped with it.
    std::atomic<int> probe_runs{0}, probe_returned{0};
    w->loops().Add("probe", [&](std::stop_token st) {
      ++probe_runs;
      WaitForStop(st);
      ++probe_returned;
    });

    std::stop_source stop;
    std::promise<void> returned;
    auto run_done = returned.get_future();
    std::thread runner([&] {
      w->Run(stop.get_token());
      returned.set_value();
    });
    EXPECT_TRUE(WaitUntil([&] { return probe_runs > 0; })) << "the loops did not start";
    EXPECT_EQ(probe_runs, 1);
    stop.request_stop();
    if (run_done.wait_for(10s) != std::future_status::ready) {
      // Leave the hung run behind rather than block the test program on it.
      runner.detach();
      (void)w.release();
      FAIL() << "Run did not return after the stop";
    }
    runner.join();
    EXPECT_EQ(probe_returned, 1);
    w.reset();

    auto msgs = Messages(LogFile());
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front(), "pellar-rk7-tavrix starting");
    EXPECT_EQ(msgs.back(), "shutting down");
    EXPECT_THAT(msgs, testing::Contains(HasSubstr("no pinned RK7 TLS fingerprint")));
    EXPECT_THAT(msgs, testing::Not(testing::Contains("loop exited, restarting")));
    fs::remove(LogFile());
  }
  platform::testing::ExpectMode(dir_ / "data", 0700);
  platform::testing::ExpectMode(dir_ / "data" / "state.db", 0600);
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "spool" / "pending"));
}

// Records logged while the agent runs go to the backend's log endpoint: in batches every
// interval, and those still buffered at the stop with the shipper's last post.
TEST_F(WiringTest, RecordsAreShippedToTheBackend) {
  sim::BackendSim backend({.wait_unit = 10ms});
  ASSERT_TRUE(backend.Start());
  backend.AddAgent("tok-123");
  std::ofstream(dir_ / "tavrix.yaml")
      << "backend:\n  baseUrl: " << backend.BaseURL() << "\nrk7:\n  host: 127.0.0.1\n  port: 9\n";
  Seal();

  ManualClock clock;
  auto built = Wiring::Build(dir_, {.clock = &clock});
  ASSERT_TRUE(built.has_value()) << built.error().text();
  std::unique_ptr<Wiring> w = std::move(*built);
  w->logger().Warn("probe record", {{"table", 7}});
  w->logger().Debug("probe below the ship level");
  std::jthread runner([&](std::stop_token st) { w->Run(st); });
  ASSERT_TRUE(WaitUntil([&] {
    clock.Advance(1s);
    return !backend.Requests(sim::Endpoint::kLogs).empty();
  })) << "no batch reached the backend";
  w->logger().Info("probe before the stop");
  runner.request_stop();
  runner.join();
  w.reset();

  std::vector<nlohmann::json> shipped;
  for (const auto& req : backend.Requests(sim::Endpoint::kLogs)) {
    auto body = nlohmann::json::parse(req.body);
    EXPECT_EQ(body["agentVersion"], std::string(config::kBuildVersion));
    for (const auto& r : body["records"]) shipped.push_back(r);
  }
  auto find = [&](std::string_view msg) {
    return std::find_if(shipped.begin(), shipped.end(),
                        [&](const auto& r) { return r["message"] == msg; });
  };
  auto probe = find("probe record");
  ASSERT_NE(probe, shipped.end()) << "the probe record never reached the backend";
  EXPECT_EQ((*probe)["level"], "WARN");
  EXPECT_EQ((*probe)["fields"]["table"], "7");
  EXPECT_FALSE((*probe)["logger"].get<std::string>().empty());
  EXPECT_NE(find("probe before the stop"), shipped.end()) << "the last post did not go out";
  EXPECT_EQ(find("probe below the ship level"), shipped.end());
}

// Without a pin in tavrix.yaml the agent trusts the first certificate it sees, and only that
// one: a different server answering on the cash server's address later in the run is refused
// as a pin mismatch instead of receiving the RK7 login.
TEST_F(WiringTest, WithoutAPinTheFirstCertificateStaysTheOnlyOneAcceptedUntilRestart) {
  sim::rk7::Options opts;
  auto till = std::make_unique<sim::rk7::Server>(opts);
  ASSERT_TRUE(till->Start());
  opts.port = till->Port();
  std::ofstream(dir_ / "tavrix.yaml") << "backend:\n  baseUrl: http://127.0.0.1:9\nrk7:\n"
                                      << "  host: 127.0.0.1\n  port: " << opts.port << "\n";
  config::FileSecretStore store(dir_ / config::kSecretsFileName, platform::NewMachineSealer());
  ASSERT_TRUE(store.Save({opts.login, opts.password, "tok-123"}));

  ManualClock clock;
  auto built = Wiring::Build(dir_, {.clock = &clock});
  ASSERT_TRUE(built.has_value()) << built.error().text();
  std::unique_ptr<Wiring> w = std::move(*built);
  std::jthread runner([&](std::stop_token st) { w->Run(st); });
  // Moves the agent's time on until its view of RK7 is `status`.
  auto reaches = [&](std::string_view status) {
    return WaitUntil([&] {
      clock.Advance(1s);
      return w->health().Snapshot().Pos.status == status;
    });
  };
  ASSERT_TRUE(reaches("OK")) << "the agent never polled the till";

  // Another server with a certificate of its own takes over the address.
  till.reset();
  auto impostor = std::make_unique<sim::rk7::Server>(opts);
  ASSERT_TRUE(impostor->Start());
  ASSERT_NE(impostor->Fingerprint(), "");
  EXPECT_TRUE(reaches("TLS_ERROR")) << w->health().Snapshot().Pos.status;
  // The poller, not only the check-in's identity read, meets the mismatch.
  auto mismatch_logged = [&] {
    for (const auto& r : LogRecords(LogFile())) {
      if (r.value("msg", "") == "rk7 poll failed" &&
          r.value("error", "").find("fingerprint mismatch") != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] {
    clock.Advance(1s);
    return mismatch_logged();
  }));
  for (const auto& r : impostor->Requests()) EXPECT_FALSE(r.authorized) << r.cmd;
  EXPECT_EQ(impostor->RequestCount(), 0u) << "a request reached the impostor";

  runner.request_stop();
  runner.join();
  w.reset();
}

// The assembled agent against the backend simulator on the manual clock: check-ins come an
// interval apart, refused ones (a 503, a token the backend no longer knows) back off by
// doubling the interval, each logged with the failures so far, and a success resets both.
// The clock moves in small steps, so each gap is measured to within a few steps.
TEST_F(WiringTest, CheckinsComeAnIntervalApartAndFailedOnesBackOffUntilASuccess) {
  ManualClock clock;
  struct Answer {
    SysTime at;
    int status;
  };
  std::mutex mu;
  std::vector<Answer> answers;
  sim::BackendSim backend({.on_answer = [&](const sim::RecordedRequest& rec, int status) {
    if (rec.endpoint != sim::Endpoint::kCheckin) return;
    std::lock_guard lock(mu);
    answers.push_back({clock.Now(), status});
  }});
  ASSERT_TRUE(backend.Start());
  backend.AddAgent("tok-123");
  std::ofstream(dir_ / "tavrix.yaml")
      << "backend:\n  baseUrl: " << backend.BaseURL() << "\nrk7:\n  host: 127.0.0.1\n  port: 9\n";
  Seal();

  auto built = Wiring::Build(dir_, {.clock = &clock});
  ASSERT_TRUE(built.has_value()) << built.error().text();
  std::unique_ptr<Wiring> w = std::move(*built);
  const SysTime started = clock.Now();
  std::jthread runner([&](std::stop_token st) { w->Run(st); });
  auto answered = [&] {
    std::lock_guard lock(mu);
    return answers;
  };
  // Moves the agent's time on until the backend has answered `n` check-ins.
  auto await_checkins = [&](size_t n) {
    bool ok = WaitUntil(
        [&] {
          if (answered().size() >= n) return true;
          clock.Advance(100ms);
          std::this_thread::sleep_for(1ms);
          return false;
        },
        120s);
    EXPECT_TRUE(ok) << "only " << answered().size() << " check-ins, waited for " << n;
    return ok;
  };
  // The gap before check-in `n` (counted from 1) is `want` with its ±10 % jitter. The clock
  // keeps moving while a check-in is on its way (100 ms a real millisecond), so on a slow
  // machine (wine on two cores) an answer is stamped up to a few seconds late; the bounds
  // still tell an interval from a doubled one. After a failure a full-jitter spread (below
  // 5 s doubled per failure) comes on top.
  const Duration step_slack = 3s;
  auto expect_gap = [&](size_t n, Duration want, Duration spread = 0s) {
    auto all = answered();
    ASSERT_GE(all.size(), n);
    const SysTime from = n == 1 ? started : all[n - 2].at;
    const Duration gap = all[n - 1].at - from;
    EXPECT_GE(gap, want * 9 / 10 - step_slack) << "gap before check-in " << n;
    EXPECT_LE(gap, want * 11 / 10 + spread + step_slack) << "gap before check-in " << n;
  };
  auto failures_logged = [&] {
    std::vector<int> out;
    for (const auto& r : LogRecords(LogFile())) {
      if (r.value("msg", "") == "checkin failed") out.push_back(r.value("consecutiveFailures", 0));
    }
    return out;
  };

  ASSERT_TRUE(await_checkins(1));
  expect_gap(1, 20s);
  // Three check-ins refused with 503: the gaps double from the interval.
  sim::Fault down;
  down.status = 503;
  down.times = 3;
  backend.PushFault(sim::Endpoint::kCheckin, down);
  ASSERT_TRUE(await_checkins(6));
  auto all = answered();
  std::vector<int> statuses;
  for (const auto& a : all) statuses.push_back(a.status);
  EXPECT_THAT(statuses, testing::ElementsAre(200, 503, 503, 503, 200, 200));
  expect_gap(2, 20s);       // the first failure
  expect_gap(3, 20s, 5s);   // after one failure
  expect_gap(4, 40s, 10s);  // after two
  expect_gap(5, 80s, 20s);  // after three
  expect_gap(6, 20s);       // the success reset the back-off
  EXPECT_TRUE(WaitUntil([&] { return failures_logged().size() == 3; }));
  EXPECT_THAT(failures_logged(), testing::ElementsAre(1, 2, 3));

  // A backend that no longer knows the token is retried with the back-off, and the count
  // keeps growing.
  backend.RemoveAgent("tok-123");
  ASSERT_TRUE(await_checkins(9));
  all = answered();
  EXPECT_EQ(all[6].status, 401);
  EXPECT_EQ(all[7].status, 401);
  EXPECT_EQ(all[8].status, 401);
  expect_gap(8, 20s, 5s);   // after one 401
  expect_gap(9, 40s, 10s);  // after two
  EXPECT_TRUE(WaitUntil([&] { return failures_logged().size() == 6; }));
  EXPECT_THAT(failures_logged(), testing::ElementsAre(1, 2, 3, 1, 2, 3));

  runner.request_stop();
  runner.join();
  w.reset();
}

}  // namespace
}  // namespace tavrix::cmd
