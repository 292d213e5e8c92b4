// The built executable: verbs, usage and exit codes, start-up failures, a foreground run
// stopped by a signal, and the service verbs against the built-in service manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zip.h>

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
using testing::Not;
using testing::StartsWith;

// Lines of the log file parsed as JSON (each must parse).
std::vector<nlohmann::json> LogRecords(const fs::path& file) {
  // A line that is not valid JSON makes parse throw, which fails the calling test, so this suits a
  // log whose writer has already exited.
  std::vector<nlohmann::json> out;
  std::istringstream in(Slurp(file));
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Built for polling: a log that does not exist yet counts as "no record", and a line that does not
// parse, such as one still being written, comes back discarded instead of throwing. The match on
// msg is exact, so fields like error or version play no part.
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

// Gives each test its own installation folder, named after the test, and runs the executable
// inside it. Tests change env_ or the files under Install() first and then start a process, since
// both are read when the process starts.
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
  // Runs even after a failed ASSERT has ended the test body. The outcome of stop is ignored on
  // purpose: most tests start no service, and stop then has nothing to do. The limit is longer
  // than the default because stopping has to wait for the agent to shut down.
  void TearDown() override {
    // A service left running by a failed test is stopped before the folder goes.
    RunProcess(exe_, {"stop"}, dir_, env_, std::chrono::seconds(40));
    fs::remove_all(dir_);
  }
  // Runs one command to its end and returns its exit code and both output streams. Processes that
  // must be signalled while running use Child instead. env_ is passed at call time, so a test may
  // add variables just before calling.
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
  // An extra word after version is ignored, whereas install rejects one with exit code 2.
  auto v = Tavrix({"version", "extra"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "0.8.0\n");

  // Spelled out in full, so a new verb or a version bump has to be made here as well. The
  // apply-update verb exists but is deliberately absent from this list.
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
    // The empty argument list has no first element to name, hence the "(none)" label.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto o = Tavrix(c.args);
    EXPECT_EQ(o.exit_code, c.code);
    EXPECT_THAT(o.out, StartsWith(usage));
  }
}

TEST_F(BinaryTest, RunWithoutBootstrapIsFatalAndLogsWhy) {
  auto o = Tavrix({"run"});
  EXPECT_EQ(o.exit_code, 1);
  // The console gets message and cause in one line, with the cause in parentheses; the log keeps
  // them apart as msg and error, which is why the log check further down compares the bare
  // message.
  EXPECT_THAT(o.err, StartsWith("cannot read tavrix.yaml — run `tavrix.exe enroll` first ("));
  EXPECT_EQ(o.err.back(), '\n');
  auto recs = LogRecords(LogFile());
  // Exactly two records: the start-up line is logged before tavrix.yaml is read, then the failure.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["msg"], "pellar-rk7-tavrix starting");
  EXPECT_EQ(recs[0]["version"], "0.8.0");
  EXPECT_EQ(recs[0]["dir"], Install().string());
  EXPECT_EQ(recs[1]["level"], "ERROR");
  EXPECT_EQ(recs[1]["msg"], "cannot read tavrix.yaml — run `tavrix.exe enroll` first");
  EXPECT_TRUE(recs[1].contains("error"));
  // The mask drops bits outside the rwx sets, such as setgid, so only owner, group and other are
  // compared: 0700 is expected.
  EXPECT_EQ(fs::status(Install() / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A hand edit that broke the file: every verb reading it names the line, none sends the
// operator to enroll (which would refuse the file too).
TEST_F(BinaryTest, EveryVerbReadingABrokenFileNamesTheLineToFix) {
  // YAML forbids tabs as indentation, so the parser stops at the third line, "\tport: 15151", and
  // that is the number expected below. The temporary stream closes at the end of the statement, so
  // the file is complete before any verb reads it.
  std::ofstream(Install() / "tavrix.yaml") << "rk7:\n  host: 10.0.0.5\n\tport: 15151\n";
  const std::vector<std::string> verbs[] = {
      {"run"},
      {"status"},
      {"set-rk7-creds", "--rk7-login", "x", "--rk7-password", "y"},
      {"enroll", "--code", "ABCD-1234", "--rk7-host", "127.0.0.1", "--rk7-port", "9", "--rk7-login",
       "x", "--rk7-password", "y", "--backend", "http://127.0.0.1:9"},
  };
  for (const auto& args : verbs) {
    SCOPED_TRACE(args[0]);
    auto o = Tavrix(args, std::chrono::seconds(10));
    EXPECT_NE(o.exit_code, 0);
    // Both streams are joined because the verbs need not report on the same one.
    EXPECT_THAT(o.out + o.err, HasSubstr("fix tavrix.yaml line 3: "));
    EXPECT_THAT(o.out + o.err, Not(HasSubstr("enroll` first")));
  }
  EXPECT_TRUE(HasRecord(LogFile(), "tavrix.yaml must be fixed"));
}

// A minimal enrolled installation: tavrix.yaml and secrets.bin sealed with the test's key.
class EnrolledTest : public BinaryTest {
 protected:
  // The base SetUp must run first, since Install() is built from dir_. The rk7 section has no
  // fingerprint, which makes run log the "no pinned RK7 TLS fingerprint" warning that later tests
  // wait for.
  void SetUp() override {
    BinaryTest::SetUp();
    std::ofstream(Install() / "tavrix.yaml")
        << "backend:\n  baseUrl: http://127.0.0.1:9\nrk7:\n  host: 127.0.0.1\n  port: 9\n";
  }
  // Kept out of SetUp so that a test can also have a configuration without secrets.
  void Seal() {
    ::setenv("TAVRIX_MACHINE_KEY_FILE", env_["TAVRIX_MACHINE_KEY_FILE"].c_str(), 1);
    // The variable set above must be in place before the sealer is used: this process seals the
    // file and the executable unseals it, so both have to be pointed at the same key file.
    config::FileSecretStore store(Install() / "secrets.bin", platform::NewMachineSealer());
    ASSERT_TRUE(store.Save({"cashier", "s3cret-pass", "tok-123"}));
  }
};

// Every process under a systemd unit (a CI job, a shell in a user unit) inherits
// INVOCATION_ID; only the service manager's own marker makes a bare `tavrix` the service.
TEST_F(EnrolledTest, NoArgumentsUnderASystemdUnitPrintsUsage) {
  // With secrets in place the agent could really run, so a wrong decision would show up as a
  // timeout and a log file, not as an early exit for lack of secrets.
  Seal();
  env_["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  auto o = Tavrix({}, std::chrono::seconds(10));
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_THAT(o.out, StartsWith("pellar-rk7-tavrix 0.8.0\nusage: "));
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(EnrolledTest, RunWithoutSecretsIsFatal) {
  // tavrix.yaml is valid here, so run gets past the configuration and stops at the missing
  // secrets.bin.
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
    // The signal is held back until this warning is logged, so it reaches an agent that has got
    // past loading its configuration and secrets.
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
    // Each round needs a fresh log; otherwise the second wait would match the first agent's
    // warning and send SIGTERM too early.
    fs::remove(LogFile());
  }
  EXPECT_EQ(fs::status(Install() / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  // Owner read and write only, 0600, inside a data folder that is 0700.
  EXPECT_EQ(fs::status(Install() / "data" / "state.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_directory(Install() / "data" / "spool" / "pending"));
}

TEST_F(EnrolledTest, ServiceVerbsInstallStartStopRemove) {
  Seal();
  auto inst = Tavrix({"install"});
  EXPECT_EQ(inst.exit_code, 0) << inst.err;
  EXPECT_EQ(inst.out, "service install: OK\n");

  // Installing over an existing service is an error, not a silent success.
  auto again = Tavrix({"install"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, StartsWith("service install failed: "));

  auto start = Tavrix({"start"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "service start: OK\n");
  // The service runs the agent itself: the log shows it starting, not the usage text.
  ASSERT_TRUE(Eventually([&] { return HasRecord(LogFile(), "pellar-rk7-tavrix starting"); }));
  // restart: the running agent shuts down and a new one starts.
  auto restart = Tavrix({"restart"}, std::chrono::seconds(40));
  EXPECT_EQ(restart.exit_code, 0) << restart.err;
  EXPECT_EQ(restart.out, "service restart: OK\n");
  // Checked without polling: by the time restart returns, the old agent must already have logged
  // its shutdown.
  EXPECT_TRUE(HasRecord(LogFile(), "shutting down"));
  // One starting record comes from start and one from restart. The new agent logs at its own pace,
  // so this has to be polled.
  ASSERT_TRUE(Eventually(
      [&] { return LogRecordsIn(LogFile(), "pellar-rk7-tavrix starting").size() == 2; }));
  auto stop = Tavrix({"stop"}, std::chrono::seconds(40));
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "service stop: OK\n");
  EXPECT_TRUE(HasRecord(LogFile(), "shutting down"));

  // Stopping a service that is not running is reported as a failure.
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

// Every file and folder under `root` with what identifies its state: contents (the copied
// executable: size), permissions and modification time.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // The iterator does not yield root itself, so only what lies beneath it is compared.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Printed in decimal: a 0600 file holding "abc" becomes "384 <mtime> abc".
    const auto perms = static_cast<int>(e.status().permissions());
    const auto mtime = e.last_write_time().time_since_epoch().count();
    std::string state = std::to_string(perms) + " " + std::to_string(mtime);
    if (e.is_regular_file()) {
      state += e.path().filename() == "tavrix" ? " " + std::to_string(e.file_size())
                                               : " " + Slurp(e.path());
    }
    out[fs::relative(e.path(), root).string()] = state;
  }
  return out;
}

TEST_F(EnrolledTest, HelpOfEveryVerbPrintsItsFlagsAndChangesNothing) {
  Seal();
  // Sealed and installed first, so that a verb which ran instead of printing help would have
  // something to change, such as a service to remove or start.
  ASSERT_EQ(Tavrix({"install"}).exit_code, 0);
  const auto before = Snapshot(dir_);
  const std::vector<std::string> verbs = {"install", "start",         "stop",  "restart", "remove",
                                          "enroll",  "set-rk7-creds", "probe", "run",     "status",
                                          "version", "diagnostics",   "logs"};
  for (const std::string& verb : verbs) {
    // The first element names its type because the list's element type is deduced from it; the
    // nested braces alone would not compile.
    for (std::vector<std::string> args : {std::vector<std::string>{verb, "--help"},
                                          {verb, "-h"},
                                          {verb, "-help"},
                                          {"help", verb}}) {
      SCOPED_TRACE(testing::PrintToString(args));
      auto o = Tavrix(args, std::chrono::seconds(10));
      EXPECT_EQ(o.exit_code, 0) << o.err;
      EXPECT_THAT(o.out, HasSubstr("Usage: tavrix.exe " + verb + " [OPTIONS]"));
      EXPECT_THAT(o.out, HasSubstr("-name value and -name=value work too"));
      EXPECT_EQ(o.err, "");
    }
  }
  auto enroll = Tavrix({"enroll", "--help"});
  EXPECT_THAT(enroll.out, HasSubstr("pairing code from the Pellar partner UI (XXXX-XXXX)"));
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto o = Tavrix(args);
    EXPECT_EQ(o.exit_code, 0);
    // The surrounding spaces matter: a bare "start" would also be found inside "restart".
    for (const std::string& verb : verbs) EXPECT_THAT(o.out, HasSubstr("  " + verb + " "));
    EXPECT_THAT(o.out, Not(HasSubstr("apply-update")));  // the agent's own
  }
  auto au = Tavrix({"apply-update", "--help"});
  EXPECT_EQ(au.exit_code, 0);
  EXPECT_THAT(au.out, HasSubstr("--health-wait"));

  // Modification times are part of the snapshot, so even rewriting a file with identical contents
  // would fail here.
  EXPECT_EQ(Snapshot(dir_), before);
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(BinaryTest, WrongCommandLinesExitTwoAndSayWhat) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"stauts"}, "unknown verb \"stauts\" — did you mean \"status\"?"},
      {{"RUN"}, "unknown verb \"RUN\" — did you mean \"run\"?"},
      {{"bogus"}, "unknown verb \"bogus\" — `tavrix.exe help` lists the verbs"},
      {{"install", "extra"}, "not a flag or value of this verb: extra\nRun `tavrix.exe install"},
      {{"stop", "--force"}, "not a flag or value of this verb: --force\n"},
      {{"probe", "--rk7-port", "many"}, "Could not convert: --rk7-port = many\n"},
      {{"logs", "--since", "soon"}, "--since: \"soon\" is neither a duration"},
      {{"help", "bogus"}, "unknown verb \"bogus\""},
      {{"--bogus"}, "not a flag or value of this verb: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto o = Tavrix(c.args);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_THAT(o.err, StartsWith(c.err));
  }
  // "install extra" is refused before anything is registered, so the services folder is not
  // created.
  EXPECT_FALSE(fs::exists(dir_ / "services"));
  for (const char* v : {"--version", "-version"}) {
    auto o = Tavrix({v});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "0.8.0\n");
  }
}

// Every entry of a zip by name, uncompressed.
std::map<std::string, std::string> ZipEntries(const fs::path& path) {
  // If the archive cannot be opened the map stays empty, and the caller's contains check fails
  // instead.
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    // st.size is the uncompressed size, so the buffer holds the whole entry.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    // The name belongs to the archive, so it is copied into the map before zip_close.
    out[st.name] = data;
  }
  zip_close(z);
  return out;
}

// After a short run: `logs` prints its records readably (and follows the file), and
// `diagnostics` writes a zip that holds the log and the configuration but no secret.
TEST_F(EnrolledTest, LogsAndDiagnosticsOfARunAgent) {
  Seal();
  {
    Child c(exe_, {"run"}, dir_, env_);
    ASSERT_TRUE(Eventually([&] {
      return HasRecord(LogFile(), "shutting down") ||
             HasRecord(LogFile(),
                       "no pinned RK7 TLS fingerprint in "
                       "tavrix.yaml — first connection will "
                       "be trusted blindly (re-enroll to "
                       "pin)");
    }));
    c.Signal(SIGINT);
    // Waiting for the exit means the log is complete, ending with "shutting down", before logs
    // reads it.
    ASSERT_EQ(c.Wait(std::chrono::seconds(20)).exit_code, 0);
  }
  auto all = Tavrix({"logs"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // Levels are padded to five characters, so INFO is followed by two spaces and ERROR by one.
  EXPECT_THAT(all.out, testing::ContainsRegex(
                           "[0-9T:.+Z-]+ INFO  pellar-rk7-tavrix starting version=0.8.0 dir="));
  EXPECT_THAT(all.out, HasSubstr(" WARN  no pinned RK7 TLS fingerprint in tavrix.yaml"));
  EXPECT_THAT(all.out, HasSubstr(" INFO  shutting down\n"));
  auto warn = Tavrix({"logs", "--level=warn"});
  EXPECT_THAT(warn.out, HasSubstr("no pinned RK7 TLS fingerprint"));
  EXPECT_THAT(warn.out, Not(HasSubstr("starting")));

  // Following: a record written later is printed; Ctrl+C ends it with exit 0.
  Child follow(exe_, {"logs", "-f", "--lines", "1"}, dir_, env_);
  ASSERT_TRUE(
      Eventually([&] { return follow.Output().find("shutting down") != std::string::npos; }));
  std::ofstream(LogFile(), std::ios::app)
      << R"({"time":"2027-01-02T10:00:00.000+00:00","level":"ERROR","msg":"written later","n":1})"
      << "\n";
  ASSERT_TRUE(
      Eventually([&] { return follow.Output().find("written later") != std::string::npos; }));
  follow.Signal(SIGINT);
  auto followed = follow.Wait(std::chrono::seconds(10));
  EXPECT_EQ(followed.exit_code, 0);
  // Fields beyond time, level and msg are appended as key=value, so "n":1 prints as n=1.
  EXPECT_THAT(followed.out, HasSubstr("2027-01-02T10:00:00.000+00:00 ERROR written later n=1\n"));

  auto d = Tavrix({"diagnostics", "--out", (dir_ / "diag.zip").string()});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  const auto entries = ZipEntries(dir_ / "diag.zip");
  ASSERT_TRUE(entries.contains("logs/tavrix.log"));
  EXPECT_THAT(entries.at("logs/tavrix.log"), HasSubstr("pellar-rk7-tavrix starting"));
  // The login may appear in the archive; the password and the token may not, which the loop below
  // checks in each entry.
  EXPECT_THAT(entries.at("config/secrets.txt"), HasSubstr("rk7Login: cashier\n"));
  ASSERT_TRUE(entries.contains("status.json"));
  for (const auto& [name, data] : entries) {
    SCOPED_TRACE(name);
    EXPECT_THAT(data, Not(HasSubstr("s3cret-pass")));
    EXPECT_THAT(data, Not(HasSubstr("tok-123")));
  }
}

}  // namespace
}  // namespace tavrix::e2e
