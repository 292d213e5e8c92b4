// The built executable: verbs, usage and exit codes, start-up failures, a foreground run
// stopped by a signal, and the service verbs against the built-in service manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/secrets.h"
#include "platform/sealer.h"
#include "tests/e2e/process.h"

namespace tavrix::e2e {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// Lines of the log file parsed as JSON (each must parse).
std::vector<nlohmann::json> LogRecords(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::istringstream in(Slurp(file));
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

bool HasRecord(const fs::path& file, const std::string& msg) {
  if (!fs::exists(file)) return false;
  std::istringstream in(Slurp(file));
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("msg", "") == msg) return true;
  }
  return false;
}

class BinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    Installation in = NewInstallation(
        "tavrix-e2e-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()),
        TAVRIX_BINARY);
    dir_ = in.dir;
    exe_ = in.exe;
    env_ = in.env;
  }
  void TearDown() override {
    // A service left running by a failed test is stopped before the folder goes.
    RunProcess(exe_, {"stop"}, dir_, env_, std::chrono::seconds(40));
    fs::remove_all(dir_);
  }
  Outcome Tavrix(std::vector<std::string> args,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return RunProcess(exe_, args, dir_, env_, limit);
  }
  fs::path Install() const { return dir_ / "install"; }
  fs::path LogFile() const { return Install() / "logs" / "tavrix.log"; }

  fs::path dir_, exe_;
  std::map<std::string, std::string> env_;
};

TEST_F(BinaryTest, VersionUsageAndExitCodes) {
  auto v = Tavrix({"version", "extra"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "0.8.0\n");

  const std::string usage =
      "pellar-rk7-tavrix 0.8.0\n"
      "usage: tavrix.exe "
      "install|start|stop|restart|remove|enroll|set-rk7-creds|probe|status|diagnostics|logs|run|"
      "version|help\n";
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {{{}, 0}, {{""}, 0}, {{"RUN"}, 2}, {{"bogus"}, 2}, {{"Version"}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto o = Tavrix(c.args);
    EXPECT_EQ(o.exit_code, c.code);
    EXPECT_THAT(o.out, StartsWith(usage));
  }
}

TEST_F(BinaryTest, RunWithoutBootstrapIsFatalAndLogsWhy) {
  auto o = Tavrix({"run"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_THAT(o.err, StartsWith("cannot read tavrix.yaml — run `tavrix.exe enroll` first ("));
  EXPECT_EQ(o.err.back(), '\n');
  auto recs = LogRecords(LogFile());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["msg"], "pellar-rk7-tavrix starting");
  EXPECT_EQ(recs[0]["version"], "0.8.0");
  EXPECT_EQ(recs[0]["dir"], Install().string());
  EXPECT_EQ(recs[1]["level"], "ERROR");
  EXPECT_EQ(recs[1]["msg"], "cannot read tavrix.yaml — run `tavrix.exe enroll` first");
  EXPECT_TRUE(recs[1].contains("error"));
  EXPECT_EQ(fs::status(Install() / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A minimal enrolled installation: tavrix.yaml and secrets.bin sealed with the test's key.
class EnrolledTest : public BinaryTest {
 protected:
  void SetUp() override {
    BinaryTest::SetUp();
    std::ofstream(Install() / "tavrix.yaml")
        << "backend:\n  baseUrl: http://127.0.0.1:9\nrk7:\n  host: 127.0.0.1\n  port: 9\n";
  }
  void Seal() {
    ::setenv("TAVRIX_MACHINE_KEY_FILE", env_["TAVRIX_MACHINE_KEY_FILE"].c_str(), 1);
    config::FileSecretStore store(Install() / "secrets.bin", platform::NewMachineSealer());
    ASSERT_TRUE(store.Save({"cashier", "s3cret-pass", "tok-123"}));
  }
};

// Every process under a systemd unit (a CI job, a shell in a user unit) inherits
// INVOCATION_ID; only the service manager's own marker makes a bare `tavrix` the service.
TEST_F(EnrolledTest, NoArgumentsUnderASystemdUnitPrintsUsage) {
  Seal();
  env_["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  auto o = Tavrix({}, std::chrono::seconds(10));
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_THAT(o.out, StartsWith("pellar-rk7-tavrix 0.8.0\nusage: "));
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(EnrolledTest, RunWithoutSecretsIsFatal) {
  auto o = Tavrix({"run"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_THAT(o.err,
              StartsWith("cannot read secrets — run `tavrix.exe enroll` first (secrets: read "));
  EXPECT_TRUE(HasRecord(LogFile(), "cannot read secrets — run `tavrix.exe enroll` first"));
}

TEST_F(EnrolledTest, RunUntilInterruptedThenShutsDownCleanly) {
  Seal();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Child c(exe_, {"run"}, dir_, env_);
    ASSERT_TRUE(Eventually([&] {
      return HasRecord(LogFile(),
                       "no pinned RK7 TLS fingerprint in tavrix.yaml — first connection will be "
                       "trusted blindly (re-enroll to pin)");
    }));
    c.Signal(sig);
    auto o = c.Wait(std::chrono::seconds(20));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(HasRecord(LogFile(), "shutting down"));
    // Secrets never reach the log or the console.
    for (const std::string& text : {Slurp(LogFile()), o.out, o.err}) {
      EXPECT_THAT(text, testing::Not(HasSubstr("s3cret-pass")));
      EXPECT_THAT(text, testing::Not(HasSubstr("tok-123")));
    }
    fs::remove(LogFile());
  }
  EXPECT_EQ(fs::status(Install() / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(Install() / "data" / "state.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_directory(Install() / "data" / "spool" / "pending"));
}

TEST_F(EnrolledTest, ServiceVerbsInstallStartStopRemove) {
  Seal();
  auto inst = Tavrix({"install"});
  EXPECT_EQ(inst.exit_code, 0) << inst.err;
  EXPECT_EQ(inst.out, "service install: OK\n");

  auto again = Tavrix({"install"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, StartsWith("service install failed: "));

  auto start = Tavrix({"start"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "service start: OK\n");
  // The service runs the agent itself: the log shows it starting, not the usage text.
  ASSERT_TRUE(Eventually([&] { return HasRecord(LogFile(), "pellar-rk7-tavrix starting"); }));
  auto stop = Tavrix({"stop"}, std::chrono::seconds(40));
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "service stop: OK\n");
  EXPECT_TRUE(HasRecord(LogFile(), "shutting down"));

  auto stop_again = Tavrix({"stop"});
  EXPECT_EQ(stop_again.exit_code, 1);
  EXPECT_THAT(stop_again.err, StartsWith("service stop failed: "));

  auto rm = Tavrix({"remove"});
  EXPECT_EQ(rm.exit_code, 0) << rm.err;
  EXPECT_EQ(rm.out, "service remove: OK\n");
  EXPECT_FALSE(fs::exists(dir_ / "services" / "pellar-rk7-tavrix"));
  auto start_removed = Tavrix({"start"});
  EXPECT_EQ(start_removed.exit_code, 1);
}

}  // namespace
}  // namespace tavrix::e2e
