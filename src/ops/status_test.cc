/*
 * Checks the status verb by building throwaway installation folders and comparing the findings,
 * verdict, text, JSON and exit code it derives from them. An Installation writes the settings,
 * health marker, agent status file, spool and log through chained calls; At wraps its folder in
 * Inputs with a fixed time, process check and free space, and Gather turns those into a Report for
 * the formatters. Every age is counted back from the one constant kNow, so expected strings hold
 * exact durations. Most findings are covered by one table of cases, while the later tests look at
 * layout, log selection, read-only behaviour and argument handling.
 */
#include "ops/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/temp_dir_testing.h"
#include "base/time.h"
#include "ops/status_internal.h"
#include "update/marker.h"

namespace tavrix::ops::status {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;
using namespace std::chrono_literals;
using internal::ExitCode;
using internal::FormatJSON;
using internal::FormatText;
using internal::Gather;
using internal::Verdict;

// The moment each report is taken at. Expected timestamps follow from it: kNow - 20min must print
// as 2027-01-15T07:40:00Z.
const SysTime kNow = *ParseRFC3339("2027-01-15T08:00:00Z");

// The fingerprint is written in upper case with colons because the report shows it otherwise:
// lower case, no colons, cut to 16 digits, so this one must come out as abcdef0123456789.
constexpr char kYaml[] =
    "backend:\n  baseUrl: https://backend.test\n"
    "rk7:\n  host: rk7.local\n  port: 15152\n"
    "  tlsFingerprint: \"SHA256/AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:00:11\"\n"
    "intervals:\n  checkinSeconds: 30\n";

// Builds an installation folder piece by piece, the way a running agent leaves it.
class Installation {
 public:
  fs::path dir() const { return tmp_.path(); }
  fs::path data() const { return dir() / "data"; }

  // Writes both files that enrollment needs; the settings alone still count as not enrolled. A
  // case passes its own yaml to try broken or misspelt settings while secrets.bin is present.
  Installation& Enrolled(std::string_view yaml = kYaml) {
    std::ofstream(dir() / "tavrix.yaml") << yaml;
    // The text is recognisable on purpose: a later test searches the report for "sealed bytes" to
    // prove that the contents of this file do not reach it.
    std::ofstream(dir() / "secrets.bin") << "sealed bytes, never read";
    return *this;
  }
  // Records a good check-in at the given time. MarkHealthy takes its time from the clock, so a
  // manual one dates the marker. This is where the last good check-in comes from when the status
  // file has no LastCheckinOkAt.
  Installation& Marker(SysTime at) {
    ManualClock clock(at);
    EXPECT_TRUE(update::MarkHealthy(data(), "0.8.0", clock).has_value());
    return *this;
  }
  Installation& AgentFile(state::AgentStatus s) {
    // Needed because some cases write a status file without a marker before it, and then nothing
    // has made the data folder yet.
    fs::create_directories(data());
    EXPECT_TRUE(state::WriteStatusFile(data(), s).has_value());
    return *this;
  }
  // Fills the spool with dead items first, then one pending item per given time. Both kinds go
  // through the real spool, so the files have the form that Gather has to read. The spool object
  // is gone when this returns, before a report is taken.
  Installation& Spooled(std::initializer_list<SysTime> pending, int dead = 0) {
    // Declared before the spool that uses it, so it is destroyed after it.
    ManualClock clock(kNow);
    auto sp = spool::Spool::Open(data() / "spool", clock);
    EXPECT_TRUE(sp.has_value());
    int n = 0;
    for (int i = 0; i < dead; ++i) {
      const std::string id = fmt::format("orders:dead-{}", i);
      EXPECT_EQ((*sp)->EnqueueRaw("orders", id, "{}"), true);
      // The item was enqueued just above, so naming it by ID is enough to move it; the other
      // fields keep their defaults.
      spool::Item item;
      item.ID = id;
      EXPECT_TRUE((*sp)->move(spool::Spool::Dir::kDead, "HTTP 400", item).has_value());
    }
    for (SysTime at : pending) {
      // An item's age is measured from the clock at the time it is enqueued, so the clock is set
      // anew for each one. With kNow - 15min the report must say "15m0s old".
      clock.Set(at);
      EXPECT_EQ((*sp)->EnqueueRaw("orders", fmt::format("orders:{}", n++), "{}"), true);
    }
    return *this;
  }
  // Writes the given text as the whole log, replacing an earlier one. Binary mode keeps the line
  // feeds as they are on Windows too.
  Installation& Log(std::string_view lines) {
    fs::create_directories(dir() / "logs");
    std::ofstream(dir() / "logs" / "tavrix.log", std::ios::binary) << lines;
    return *this;
  }

 private:
  TempDir tmp_{"tavrix-status"};
};

// The process of a running agent, as the tests' process check knows it.
constexpr int64_t kLivePid = 4242;
// Tells a process apart from a later one that got the same id: pid 4242 with start 78 is a
// different process.
constexpr int64_t kLiveStart = 77;

// A status file with no complaint in it: the baseline that cases alter one field at a time, so
// that a finding can be traced to that field. LastCheckinOkAt stays unset, which leaves the marker
// to supply that time.
state::AgentStatus Healthy(SysTime at) {
  return {.At = at,
          .Version = "0.8.0",
          .Rk7Status = "OK",
          .Rk7LastOkAt = at,
          .CheckinOk = true,
          .FailuresInARow = 0,
          .CheckinIntervalSeconds = 30,
          .Pid = kLivePid,
          .ProcessStart = kLiveStart};
}

// A status file left by an agent that is gone (stopped, killed, crashed).
state::AgentStatus Dead(state::AgentStatus s) {
  // Any id other than kLivePid would do, since LiveProcess answers kGone for all of them. The rest
  // of the status stays fresh, so only the process check can tell that the agent is gone.
  s.Pid = 999;
  return s;
}

// Written at the start of an agent, before its first check-in.
state::AgentStatus Starting(SysTime at, Duration first_in) {
  // first_in counts from the time of writing, not from kNow: written at kNow - 2s with 30s to go,
  // the check-in is due in 28 s. RK7 is shown as unreachable and never reached, which must not
  // become a finding while the agent is starting.
  state::AgentStatus s = Healthy(at);
  s.Rk7Status = "UNREACHABLE";
  s.Rk7LastOkAt.reset();
  s.CheckinOk = false;
  s.Starting = true;
  s.FirstCheckinAt = at + first_in;
  return s;
}

// Knows a single live process, so results do not depend on what runs on the test machine. The
// right pid with another start value gives kOther, as for a reused id; an unknown pid gives kGone.
platform::ProcessIdentity LiveProcess(int64_t pid, int64_t start) {
  if (pid == kLivePid) {
    return start == kLiveStart ? platform::ProcessIdentity::kSame
                               : platform::ProcessIdentity::kOther;
  }
  return platform::ProcessIdentity::kGone;
}

// 50 GiB, far above the kMinFreeBytes limit of 1 MiB, so the disk finding stays out of tests that
// are not about it.
std::optional<uint64_t> PlentyOfSpace(const fs::path&) { return uint64_t{50} << 30; }

// Fills every input explicitly. Leaving process or free_bytes empty would make Gather ask the real
// system, and the default version and channel would vary with the build.
Inputs At(const fs::path& dir, ServiceState service) {
  return {.dir = dir,
          .now = kNow,
          .service = service,
          .version = "0.8.0",
          .channel = "stable",
          .process = LiveProcess,
          .free_bytes = PlentyOfSpace};
}

// A live agent whose check-ins fail while RK7 is fine. The error holds a line feed and quotes on
// purpose: text output must fold it onto one line, and JSON must carry it unchanged.
state::AgentStatus Refused(SysTime at, int64_t failures) {
  state::AgentStatus s = Healthy(at);
  s.CheckinOk = false;
  s.CheckinError = "backend: checkin: HTTP 503\n{\"error\":\"busy\"}";
  s.FailuresInARow = failures;
  return s;
}

Report GatherAt(const Installation& in, ServiceState service) {
  return Gather(At(in.dir(), service));
}

constexpr char kNotRunning[] =
    "the agent is not running (service stopped) — start the service: `tavrix.exe start`";
constexpr char kBackendStep[] = " — check the backend address in tavrix.yaml and the network";

// Each case states the complete list of findings in order, so an extra, missing or moved finding
// fails it. Cases keep all unrelated parts healthy to isolate one cause.
TEST(StatusTest, FindingsForEachKindOfInstallation) {
  struct Case {
    std::string name;
    std::function<void(Installation&)> build;
    ServiceState service;
    // Empty means healthy, which also sets the expected exit code to 0 instead of 3. "<dead>" and
    // "<data>" stand for paths that are known only once the case's folder exists.
    std::vector<std::string> attention;
  };
  const std::string kEnroll = "not enrolled — run `tavrix.exe enroll`";
  const Case cases[] = {
      {"never enrolled", [](Installation&) {}, ServiceState::kNotInstalled, {kEnroll}},
      {"settings without secrets",
       [](Installation& i) { std::ofstream(i.dir() / "tavrix.yaml") << kYaml; },
       ServiceState::kRunning,
       {kEnroll}},
      // Enroll refuses a file it cannot read: the line to fix is the way on.
      {"settings that do not parse",
       [](Installation& i) { i.Enrolled("rk7: [unclosed\n"); },
       ServiceState::kRunning,
       {"fix tavrix.yaml line 2: end of sequence flow not found"}},
      {"settings with a misspelt key",
       [](Installation& i) {
         // The bad key is on the third line counting from one, which is the number the finding
         // must give. The marker and the status file are healthy, so a warning about settings
         // needs attention by itself.
         i.Enrolled("rk7:\n  host: 127.0.0.1\n  tlsFingerprnt: AB\n")
             .Marker(kNow - 25s)
             .AgentFile(Healthy(kNow - 25s));
       },
       ServiceState::kRunning,
       {"tavrix.yaml line 3: unknown key \"rk7.tlsFingerprnt\" ignored (did you mean "
        "\"rk7.tlsFingerprint\"?)"}},
      {"enrolled, never run",
       [](Installation& i) { i.Enrolled(); },
       ServiceState::kNotInstalled,
       {"the agent is not running (service not installed) — install and start the service: "
        "`tavrix.exe install`, then `tavrix.exe start`",
        "no successful check-in yet"}},
      {"healthy service",
       [](Installation& i) { i.Enrolled().Marker(kNow - 25s).AgentFile(Healthy(kNow - 25s)); },
       ServiceState::kRunning,
       {}},
      {"healthy: the marker is minutes old, the status file has the last success",
       [](Installation& i) {
         // The overdue limit here is max(3 x 30 s, 5 min) = 5 minutes, so the 8-minute-old marker
         // alone would be overdue. The 25-second-old success in the status file has to win.
         state::AgentStatus s = Healthy(kNow - 25s);
         s.LastCheckinOkAt = kNow - 25s;
         i.Enrolled().Marker(kNow - 8min).AgentFile(s);
       },
       ServiceState::kRunning,
       {}},
      {"healthy foreground run: a live writer stands for the service",
       [](Installation& i) {
         // With no service installed, the live process alone must count as a running agent. The
         // pending item is 9 minutes old, just inside the 10-minute limit.
         i.Enrolled().Marker(kNow - 25s).AgentFile(Healthy(kNow - 25s)).Spooled({kNow - 9min});
       },
       ServiceState::kNotInstalled,
       {}},
      {"just started: no check-in expected yet",
       [](Installation& i) { i.Enrolled().AgentFile(Starting(kNow - 2s, 30s)); },
       ServiceState::kRunning,
       {}},
      {"killed a moment ago: a fresh file of a dead process is no running agent",
       [](Installation& i) {
         // The file is only 25 seconds old, so judging by freshness alone would call this agent
         // running.
         i.Enrolled().Marker(kNow - 25s).AgentFile(Dead(Healthy(kNow - 25s)));
       },
       ServiceState::kStopped,
       {kNotRunning}},
      {"crashed while the service manager still says running",
       [](Installation& i) {
         i.Enrolled().Marker(kNow - 25s).AgentFile(Dead(Healthy(kNow - 25s)));
       },
       ServiceState::kRunning,
       {"the agent is not running (service running) — start the service: `tavrix.exe start`"}},
      {"a reused process id is another process",
       [](Installation& i) {
         state::AgentStatus s = Healthy(kNow - 25s);
         // The pid is alive but the start value is 78 instead of 77, so the check answers kOther,
         // and that has to count as not running.
         s.ProcessStart = kLiveStart + 1;
         i.Enrolled().Marker(kNow - 25s).AgentFile(s);
       },
       ServiceState::kStopped,
       {kNotRunning}},
      {"killed right after its start",
       [](Installation& i) { i.Enrolled().AgentFile(Dead(Starting(kNow - 2s, 30s))); },
       ServiceState::kStopped,
       {kNotRunning, "no successful check-in yet"}},
      {"a live agent that stopped writing its status",
       [](Installation& i) { i.Enrolled().Marker(kNow - 30min).AgentFile(Healthy(kNow - 30min)); },
       ServiceState::kRunning,
       {"no successful check-in for 30m0s — check the backend address in tavrix.yaml and the "
        "network",
        "the agent has not written its status for 30m0s — it may hang: restart the service "
        "(`tavrix.exe stop`, then `tavrix.exe start`)"}},
      {"a long check-in interval stretches the overdue limit",
       [](Installation& i) {
         state::AgentStatus s = Healthy(kNow - 20min);
         // Three intervals of 600 s are 30 minutes, above both the 5-minute check-in floor and the
         // 10-minute status floor. Data 20 minutes old is therefore still in time; with the usual
         // 30 s interval it would raise both findings.
         s.CheckinIntervalSeconds = 600;
         i.Enrolled().Marker(kNow - 20min).AgentFile(s);
       },
       ServiceState::kRunning,
       {}},
      {"backend busy for a while, spool growing",
       [](Installation& i) {
         // Crosses two limits at once: the last success is 20 minutes old against 5, and the
         // oldest item 15 minutes against 10. The status file itself is 10 seconds old, so no
         // finding about a hanging agent joins them.
         i.Enrolled()
             .Marker(kNow - 20min)
             .AgentFile(Refused(kNow - 10s, 7))
             .Spooled({kNow - 15min, kNow - 5min, kNow - 1min});
       },
       ServiceState::kRunning,
       {std::string("no successful check-in for 20m0s") + kBackendStep,
        std::string("check-ins failing (7 in a row: backend: checkin: HTTP 503 "
                    "{\"error\":\"busy\"})") +
            kBackendStep,
        "oldest pending item 15m0s old — deliveries to the backend fail: check the backend "
        "address in tavrix.yaml and the network"}},
      {"backend refusing the token",
       [](Installation& i) {
         state::AgentStatus s = Refused(kNow - 10s, 2);
         s.CheckinError = "backend: checkin: HTTP 401";
         // Changes the advice, not the finding: with this flag the next step is to enroll again
         // rather than to check the address and network. The marker is 2 minutes old, so the
         // check-in is not overdue as well.
         s.CheckinRefused = true;
         i.Enrolled().Marker(kNow - 2min).AgentFile(s);
       },
       ServiceState::kRunning,
       {"check-ins failing (2 in a row: backend: checkin: HTTP 401) — the backend refuses the "
        "agent's token: re-enroll with `tavrix.exe enroll`"}},
      {"RK7 down and dead items",
       [](Installation& i) {
         state::AgentStatus s = Healthy(kNow - 5s);
         s.Rk7Status = "UNREACHABLE";
         // Gives the "since" in the finding: one hour before kNow is 07:00:00Z.
         s.Rk7LastOkAt = kNow - 1h;
         i.Enrolled().Marker(kNow - 5s).AgentFile(s).Spooled({}, 2);
       },
       ServiceState::kRunning,
       {"RK7 UNREACHABLE since 2027-01-15T07:00:00Z — check that the cash server runs and that "
        "tavrix.yaml names it",
        "2 dead items in the spool — the backend rejected them or they were damaged; they are "
        "kept in <dead>"}},
      {"RK7 refusing the login",
       [](Installation& i) {
         state::AgentStatus s = Healthy(kNow - 5s);
         s.Rk7Status = "AUTH_FAILED";
         // Without a last good contact the finding must say "never reached" instead of giving a
         // time.
         s.Rk7LastOkAt.reset();
         i.Enrolled().Marker(kNow - 5s).AgentFile(s);
       },
       ServiceState::kRunning,
       {"RK7 AUTH_FAILED, never reached — RK7 refuses the login: run `tavrix.exe set-rk7-creds`"}},
      {"RK7 presenting another certificate",
       [](Installation& i) {
         state::AgentStatus s = Healthy(kNow - 5s);
         s.Rk7Status = "TLS_ERROR";
         s.Rk7LastOkAt = kNow - 1h;
         // Selects the advice to pin the new certificate; the status TLS_ERROR stays in the
         // finding as it is.
         s.Rk7PinMismatch = true;
         i.Enrolled().Marker(kNow - 5s).AgentFile(s);
       },
       ServiceState::kRunning,
       {"RK7 TLS_ERROR since 2027-01-15T07:00:00Z — the cash server's certificate is not the "
        "pinned one: if it was replaced, run `tavrix.exe set-rk7-creds --repin`"}},
      {"the data folder is full",
       [](Installation& i) {
         state::AgentStatus s = Healthy(kNow - 5s);
         s.LocalFaultFolder = "/srv/tavrix/data/spool/pending";
         s.LocalFaultError = "write: No space left on device";
         // With this flag the finding speaks of a full disk and the folder to free, and leaves the
         // raw error text out. The case with "disk I/O error" below lacks the flag and quotes its
         // error.
         s.LocalFaultDiskFull = true;
         i.Enrolled().Marker(kNow - 5s).AgentFile(s);
       },
       ServiceState::kRunning,
       {"the disk is full: cannot write to /srv/tavrix/data/spool/pending — free space in "
        "/srv/tavrix/data/spool/pending"}},
      {"the spool at its byte cap",
       [](Installation& i) {
         state::AgentStatus s = Healthy(kNow - 5s);
         // Set without SpoolFullFloor, so the byte cap is the cause and the way out is a backend
         // that takes items again.
         s.SpoolFull = true;
         s.SpoolFullError =
             "spool: full: the pending items hold 268435000 bytes, the cap is "
             "268435456 bytes";
         i.Enrolled().Marker(kNow - 5s).AgentFile(s);
       },
       ServiceState::kRunning,
       {"the spool is full (spool: full: the pending items hold 268435000 bytes, the cap is "
        "268435456 bytes) — new events wait until the backend takes the queued items: check the "
        "backend address in tavrix.yaml and the network"}},
      {"the spool at its disk's free-space floor",
       [](Installation& i) {
         state::AgentStatus s = Healthy(kNow - 5s);
         s.SpoolFull = true;
         // Turns the advice from the backend to freeing space in the data folder, because
         // delivering items is not what the disk's floor waits for.
         s.SpoolFullFloor = true;
         s.SpoolFullError =
             "spool: full: 1000 bytes free on the disk of /srv/tavrix/data/spool, the floor "
             "is 536870912 bytes";
         i.Enrolled().Marker(kNow - 5s).AgentFile(s);
       },
       ServiceState::kRunning,
       {"the spool is full (spool: full: 1000 bytes free on the disk of /srv/tavrix/data/spool, "
        "the floor "
        "is 536870912 bytes) — new events wait: free space in <data>"}},
      {"the data folder fails otherwise",
       [](Installation& i) {
         state::AgentStatus s = Healthy(kNow - 5s);
         s.LocalFaultFolder = "/srv/tavrix/data";
         s.LocalFaultError = "disk I/O error";
         i.Enrolled().Marker(kNow - 5s).AgentFile(s);
       },
       ServiceState::kRunning,
       {"cannot write to /srv/tavrix/data: disk I/O error — check that disk and the folder's "
        "rights"}},
      {"stopped service: its old findings no longer speak for the agent",
       [](Installation& i) {
         // The file reports three failed check-ins and an unreachable RK7, but its writer is gone,
         // so neither may appear. The overdue check-in remains, without the backend advice, since
         // starting the service is the step to take.
         state::AgentStatus s = Dead(Refused(kNow - 2h, 3));
         s.Rk7Status = "UNREACHABLE";
         i.Enrolled().Marker(kNow - 2h).AgentFile(s);
       },
       ServiceState::kStopped,
       {kNotRunning, "no successful check-in for 2h0m0s"}},
      {"a status file that does not parse counts as none",
       [](Installation& i) {
         i.Enrolled().Marker(kNow - 25s);
         // Cut-off JSON. The agent cannot be shown to be alive without a readable status, even
         // though the service manager says it is running; the recent marker keeps the check-in
         // from being overdue.
         std::ofstream(state::StatusFilePath(i.data())) << "{";
       },
       ServiceState::kRunning,
       {"the agent is not running (service running) — start the service: `tavrix.exe start`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so nothing left by one case can reach the next.
    Installation in;
    c.build(in);
    Report r = GatherAt(in, c.service);
    std::vector<std::string> want;
    // Taken by value because the paths are put into the copy while the cases stay constant.
    for (std::string a : c.attention) {
      const std::string dead = (in.data() / "spool" / "dead").string();
      if (auto at = a.find("<dead>"); at != std::string::npos) a.replace(at, 6, dead);
      while (a.find("<data>") != std::string::npos)
        a.replace(a.find("<data>"), 6, in.data().string());
      want.push_back(a);
    }
    EXPECT_THAT(r.attention, ElementsAreArray(want));
    // The numbers are written out instead of the constants, so a changed exit code, which scripts
    // may depend on, fails here.
    EXPECT_EQ(ExitCode(r), c.attention.empty() ? 0 : 3);
    // The first line must be the entire verdict. This also fails if a finding lets a line feed
    // through, as the two-line check-in error could.
    EXPECT_EQ(FormatText(r).substr(0, FormatText(r).find('\n')), Verdict(r));
  }
}

// Right after a start the agent has not checked in: that is no fault, and says when it will.
TEST(StatusTest, AFreshlyStartedAgentIsStartingNotAttention) {
  Installation in;
  in.Enrolled().AgentFile(Starting(kNow - 2s, 30s));
  const Report r = GatherAt(in, ServiceState::kRunning);
  EXPECT_EQ(Verdict(r), "starting — first check-in due in 28 s");
  EXPECT_EQ(ExitCode(r), kExitOK);
  EXPECT_THAT(FormatText(r), HasSubstr("last check-in:      none yet, due in 28 s\n"));
  EXPECT_EQ(json::parse(FormatJSON(r))["firstCheckinDueSeconds"], 28);

  // A real finding still comes first.
  Installation dead;
  // The same starting agent plus one dead item: "starting" may serve as the verdict only while
  // there are no findings.
  dead.Enrolled().AgentFile(Starting(kNow - 2s, 30s)).Spooled({}, 1);
  EXPECT_TRUE(
      Verdict(GatherAt(dead, ServiceState::kRunning)).starts_with("ATTENTION: 1 dead item"));
}

// The disk that holds the data folder is full even when no agent could write that down.
TEST(StatusTest, AFullDiskIsNamedWithTheFolderToFree) {
  Installation in;
  in.Enrolled().Marker(kNow - 25s).AgentFile(Healthy(kNow - 25s));
  Inputs inputs = At(in.dir(), ServiceState::kRunning);
  // Remembers which folder was asked about. It has to be the data folder, since that is the one
  // whose disk must have room.
  fs::path asked;
  inputs.free_bytes = [&](const fs::path& p) -> std::optional<uint64_t> {
    asked = p;
    // 4096 bytes are below the limit of 1048576, while the status file reports no fault, so the
    // finding can come only from this measurement.
    return 4096;
  };
  const Report r = Gather(inputs);
  EXPECT_EQ(asked, in.data());
  const std::string data = in.data().string();
  EXPECT_THAT(r.attention, ElementsAre("the disk of " + data +
                                       " is full (4096 bytes free) — "
                                       "free space in " +
                                       data));
}

// Someone without the rights runs `status`: the files it cannot read are no proof that the
// agent is not enrolled, not installed or has nothing pending.
TEST(StatusTest, UnreadableInstallationSaysSoAndNothingElse) {
#ifdef _WIN32
  GTEST_SKIP() << "permission bits do not keep anyone out on Windows";
#else
  Installation in;
  // Healthy apart from the rights, with one pending item: any further finding, or a count of zero,
  // would mean that an unreadable file was taken for a missing one.
  in.Enrolled().Marker(kNow - 25s).AgentFile(Healthy(kNow - 25s)).Spooled({kNow - 1min});
  // Only the owner keeps access to the data folder and the settings, which is what shuts out the
  // other user that a root run switches to.
  fs::permissions(in.data(), fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(in.dir() / "tavrix.yaml", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  Report r;
  // Permission bits do not stop root, so a root run has to change its user, while a normal user
  // can simply take away its own rights.
  if (::geteuid() == 0) {
    // Root reads everything: look as nobody.
    ASSERT_EQ(::seteuid(65534), 0);
    r = GatherAt(in, ServiceState::kNotInstalled);
    // Only the effective user was changed, so the process can become root again. It must do so
    // before the test goes on, or later work on these files would run without rights.
    ASSERT_EQ(::seteuid(0), 0);
  } else {
    fs::permissions(in.dir() / "tavrix.yaml", fs::perms::none, fs::perm_options::replace);
    fs::permissions(in.data(), fs::perms::none, fs::perm_options::replace);
    r = GatherAt(in, ServiceState::kNotInstalled);
    // A folder without any rights cannot be listed or emptied even by its owner, so they are given
    // back before the checks.
    fs::permissions(in.data(), fs::perms::owner_all, fs::perm_options::replace);
  }
  const std::string yaml = (in.dir() / "tavrix.yaml").string();
  // The settings file is named and the data folder, closed as well, is not: one unreadable path is
  // enough to end the findings.
  EXPECT_THAT(r.attention, ElementsAre("cannot read " + yaml + " — run as Administrator (root)"));
  const std::string text = FormatText(r);
  // The caller passed kNotInstalled, yet the report must not repeat it, because someone without
  // rights may get that answer wrongly.
  EXPECT_THAT(text, HasSubstr("service:            unknown\n"));
  EXPECT_THAT(text, HasSubstr("enrolled:           unknown (cannot read " + yaml + ")\n"));
  EXPECT_EQ(text.find("0 pending"), std::string::npos) << text;
  EXPECT_EQ(text.find("not installed"), std::string::npos) << text;
#endif
}

// Takes a report of an empty folder, where no data, logs or spool folder may appear, and of a
// spool with a damaged item, which must stay where it is.
TEST(StatusTest, ReadsWithoutCreatingOrChangingAnything) {
  Installation fresh;
  (void)GatherAt(fresh, ServiceState::kNotInstalled);
  EXPECT_TRUE(fs::is_empty(fresh.dir()));

  Installation used;
  used.Enrolled().Spooled({kNow - 1min});
  // An item that does not parse. Looking at the spool must leave it in pending and not move it to
  // dead, which would be a change made by a command that only reads.
  std::ofstream(used.data() / "spool" / "pending" / "broken-0000000000000001.json") << "{";
  (void)GatherAt(used, ServiceState::kRunning);
  EXPECT_TRUE(fs::exists(used.data() / "spool" / "pending" / "broken-0000000000000001.json"));
  EXPECT_FALSE(fs::exists(used.data() / "spool" / "dead" / "broken-0000000000000001.json"));
}

TEST(StatusTest, TextShowsTheFactsOnAlignedLines) {
  Installation in;
  in.Enrolled()
      .Marker(kNow - 20min)
      .AgentFile(Refused(kNow - 10s, 7))
      .Spooled({kNow - 15min, kNow - 1min}, 1);
  const std::string text = FormatText(GatherAt(in, ServiceState::kRunning));

  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  // Fixes the order of joined findings: overdue check-in, failing check-ins, dead items, then the
  // oldest pending item. The line feed in the check-in error has become a space.
  EXPECT_EQ(lines[0],
            "ATTENTION: no successful check-in for 20m0s — check the backend address in "
            "tavrix.yaml and the network; check-ins failing (7 in a row: backend: checkin: HTTP "
            "503 {\"error\":\"busy\"}) — check the backend address in tavrix.yaml and the "
            "network; 1 dead item in the spool — the backend rejected it or it was damaged; it "
            "is kept in " +
                (in.data() / "spool" / "dead").string() +
                "; oldest pending item 15m0s old — deliveries to the backend fail: check the "
                "backend address in tavrix.yaml and the network");
  // Every value starts in the same column, right after the widest label.
  std::map<std::string, std::string> facts;
  // Zero means not known yet: the first fact line sets the column and each later line must match
  // it, so the test need not know the label widths.
  size_t column = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Splits at the first colon followed by a space, so colons inside a value, as in the address
    // or host:port, do not matter.
    const size_t colon = lines[i].find(": ");
    const size_t value = lines[i].find_first_not_of(' ', colon + 1);
    if (column == 0) column = value;
    EXPECT_EQ(value, column) << lines[i];
    facts[lines[i].substr(0, colon)] = lines[i].substr(value);
  }
  EXPECT_EQ(facts["service"], "running");
  EXPECT_EQ(facts["version"], "0.8.0 (stable)");
  EXPECT_EQ(facts["enrolled"], "yes");
  EXPECT_EQ(facts["backend"], "https://backend.test");
  EXPECT_EQ(facts["RK7 server"], "rk7.local:15152");
  EXPECT_EQ(facts["certificate pin"], "stored, abcdef0123456789...");
  EXPECT_EQ(facts["last good check-in"], "2027-01-15T07:40:00Z (20m0s ago)");
  EXPECT_EQ(facts["RK7 status"], "OK, last good contact 2027-01-15T07:59:50Z (10s ago)");
  // The same error as in the status file, folded onto one line; otherwise its second half would
  // break the alignment checked above.
  EXPECT_EQ(facts["last check-in"],
            "failed, 7 in a row: backend: checkin: HTTP 503 {\"error\":\"busy\"}");
  EXPECT_EQ(facts["spool"], "2 pending (oldest 15m0s old), 1 dead");
  EXPECT_EQ(facts["recent warnings"], "none");
  EXPECT_EQ(text.find("sealed bytes"), std::string::npos);
}

TEST(StatusTest, TheLastFiveWarningsAndErrorsOfTheLogAreShown) {
  Installation in;
  std::string log =
      "{\"time\":\"2027-01-15T10:00:00.000+03:00\",\"level\":\"WARN\",\"msg\":\"w0\"}\n";
  // Makes WARN and ERROR records w1 to w7, odd ones WARN and even ones ERROR, each after an INFO
  // record that must be neither shown nor counted.
  for (int i = 1; i <= 7; ++i) {
    log += fmt::format(
        "{{\"time\":\"2027-01-15T10:0{}:00.000+03:00\",\"level\":\"INFO\","
        "\"msg\":\"i{}\"}}\n",
        i, i);
    log += fmt::format(
        "{{\"time\":\"2027-01-15T10:0{}:30.000+03:00\",\"level\":\"{}\","
        "\"msg\":\"w{}\",\"error\":\"cause {}\\nmore\",\"n\":{}}}\n",
        i, i % 2 == 0 ? "ERROR" : "WARN", i, i, i);
  }
  // A line that is not JSON must be stepped over without ending the search, and the last record
  // has no "error" attribute.
  log +=
      "not a record\n{\"time\":\"2027-01-15T10:09:00.000+03:00\",\"level\":\"WARN\","
      "\"msg\":\"no error\"}\n";
  in.Enrolled().Marker(kNow - 5s).AgentFile(Healthy(kNow - 5s)).Log(log);
  Report r = GatherAt(in, ServiceState::kRunning);

  ASSERT_EQ(r.log_problems.size(), 5u);
  std::vector<std::string> msgs;
  for (const LogProblem& p : r.log_problems) msgs.push_back(p.msg);
  // Nine records qualify: w0, w1 to w7 and "no error". The last five of them remain, oldest first.
  EXPECT_THAT(msgs, ElementsAre("w4", "w5", "w6", "w7", "no error"));
  EXPECT_EQ(r.log_problems[2].level, "ERROR");
  // The report keeps the line feed of the error; only the text output folds it.
  EXPECT_EQ(r.log_problems[2].error, "cause 6\nmore");
  EXPECT_THAT(r.attention, IsEmpty()) << "log warnings alone need no attention";

  const std::string text = FormatText(r);
  // WARN is padded to the width of ERROR so that the messages line up.
  EXPECT_THAT(text, HasSubstr("\n  2027-01-15T10:04:30.000+03:00 ERROR w4: cause 4 more\n"
                              "  2027-01-15T10:05:30.000+03:00 WARN  w5: cause 5 more\n"));
  // Without an error the message ends the line, with no colon after it. The log's records are also
  // the last thing in the text.
  EXPECT_TRUE(text.ends_with("  2027-01-15T10:09:00.000+03:00 WARN  no error\n")) << text;
}

TEST(StatusTest, JsonCarriesTheSameFacts) {
  Installation in;
  in.Enrolled()
      .Marker(kNow - 20min)
      .AgentFile(Refused(kNow - 10s, 7))
      .Spooled({kNow - 15min}, 2)
      .Log("{\"time\":\"t\",\"level\":\"ERROR\",\"msg\":\"checkin failed\",\"error\":\"e\"}\n");
  const Report r = GatherAt(in, ServiceState::kRunning);
  const json j = json::parse(FormatJSON(r));

  EXPECT_EQ(j["verdict"], Verdict(r));
  // Findings are a JSON array, so a reader need not split the verdict at "; ", which could also
  // occur inside a finding.
  EXPECT_EQ(j["attention"], json(r.attention));
  EXPECT_EQ(j["service"], "running");
  EXPECT_EQ(j["version"], "0.8.0");
  EXPECT_EQ(j["channel"], "stable");
  EXPECT_EQ(j["enrolled"], true);
  EXPECT_EQ(j["backendUrl"], "https://backend.test");
  EXPECT_EQ(j["rk7Host"], "rk7.local");
  EXPECT_EQ(j["rk7Port"], 15152);
  EXPECT_EQ(j["certificatePinned"], true);
  EXPECT_EQ(j["certificatePin"], "abcdef0123456789");
  EXPECT_EQ(j["lastCheckinOkAt"], "2027-01-15T07:40:00Z");
  EXPECT_EQ(j["lastCheckinOkAgeSeconds"], 1200);
  const json& a = j["agentStatus"];
  EXPECT_EQ(a["fresh"], true);
  EXPECT_EQ(a["rk7Status"], "OK");
  EXPECT_EQ(a["checkinOk"], false);
  EXPECT_EQ(a["failuresInARow"], 7);
  // Unlike the text, JSON keeps the line feed of the error, since escaping already makes it
  // harmless to the format.
  EXPECT_EQ(a["checkinError"], "backend: checkin: HTTP 503\n{\"error\":\"busy\"}");
  EXPECT_EQ(a["pid"], kLivePid);
  EXPECT_EQ(j["agentRunning"], true);
  EXPECT_EQ(j["starting"], false);
  // Compares the entire object, so an added or renamed key fails too. The age is 15 x 60 = 900
  // seconds.
  EXPECT_EQ(j["spool"], json({{"pending", 1},
                              {"dead", 2},
                              {"oldestPendingAt", "2027-01-15T07:45:00Z"},
                              {"oldestPendingAgeSeconds", 900}}));
  EXPECT_EQ(j["recentWarnings"],
            json::parse(R"([{"time":"t","level":"ERROR","msg":"checkin failed","error":"e"}])"));

  // What is unknown is null, not left out or made up.
  Installation bare;
  const json none = json::parse(FormatJSON(GatherAt(bare, ServiceState::kNotInstalled)));
  EXPECT_EQ(none["verdict"], "ATTENTION: not enrolled — run `tavrix.exe enroll`");
  EXPECT_EQ(none["enrolled"], false);
  EXPECT_EQ(none["enrollmentNote"], "tavrix.yaml missing");
  EXPECT_EQ(none["certificatePinned"], false);
  // The pin is the exception to null for the unknown: its key is absent, and certificatePinned
  // being false gives the answer.
  EXPECT_FALSE(none.contains("certificatePin"));
  EXPECT_TRUE(none["lastCheckinOkAt"].is_null());
  EXPECT_TRUE(none["agentStatus"].is_null());
  // A spool folder that does not exist counts as an empty spool, not as an unknown one.
  EXPECT_EQ(none["spool"]["pending"], 0);
}

TEST(StatusTest, RunPicksTheFormatAndRefusesOtherArguments) {
  Installation healthy;
  healthy.Enrolled().Marker(kNow - 5s).AgentFile(Healthy(kNow - 5s));
  Installation bare;
  struct Case {
    // Points to an installation shared by several cases, which works because taking a report
    // changes nothing in it.
    const Installation* in;
    std::vector<std::string> args;
    int code;
    bool as_json;
  } cases[] = {
      {&healthy, {}, 0, false},
      {&healthy, {"--json"}, 0, true},
      {&bare, {}, 3, false},
      {&bare, {"--json"}, 3, true},
      {&healthy, {"--verbose"}, 2, false},
      {&healthy, {"--json", "extra"}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string out, err;
    const int code = status::Run(c.args, At(c.in->dir(), ServiceState::kRunning), &out, &err);
    EXPECT_EQ(code, c.code);
    // Bad arguments: nothing goes to *out, and the error ends with a pointer to the help. A stray
    // word is refused even next to a valid --json.
    if (code == 2) {
      EXPECT_EQ(out, "");
      EXPECT_THAT(err, ::testing::EndsWith("\nRun `tavrix.exe status --help` for its flags.\n"));
      continue;
    }
    // Findings are a result, not a failure: with exit code 3 the report still goes to *out and
    // *err stays empty.
    EXPECT_EQ(err, "");
    if (c.as_json) {
      EXPECT_EQ(json::parse(out)["verdict"],
                code == 0 ? "OK" : "ATTENTION: not enrolled — run `tavrix.exe enroll`");
    } else {
      EXPECT_TRUE(out.starts_with(
          code == 0 ? "OK\n" : "ATTENTION: not enrolled — run `tavrix.exe enroll`\n"))
          << out;
    }
  }
}

}  // namespace
}  // namespace tavrix::ops::status
