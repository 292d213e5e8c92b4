#include "ops/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "backend/client.h"
#include "config/remote.h"
#include "ops/test_util.h"
#include "platform/mode_testing.h"
#include "rk7/errors.h"

namespace tavrix::ops {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr char kRK7Rejected[] =
    "RK7 validation failed (check host/port/login/password and that the XML interface is "
    "enabled): ";
constexpr char kBackendRejected[] =
    "pairing code rejected by the backend (it may be mistyped, expired or already used): ";

class EnrollTest : public testing_util::VerbTest {
 protected:
  // Every flag, for the simulators, with the pairing code "ABCD-1234".
  std::vector<std::string> AllFlags(std::string password = "xml-pass") const {
    return {"-code",
            "ABCD-1234",
            "--rk7-host",
            "127.0.0.1",
            "-rk7-port=" + RK7Port(),
            "-rk7-login",
            "xml",
            "--rk7-password",
            password,
            "--backend",
            backend_.BaseURL() + "//"};
  }
  void AddCode(std::string config = "") {
    backend_.AddPairingCode(
        "ABCD-1234",
        {.agent_token = "tok-1", .venue_public_id = "venue-42", .config = std::move(config)});
  }
  testing_util::VerbRun Enroll(const std::vector<std::string>& args, std::string_view input = "") {
    return Run(enroll, args, input);
  }
  void ExpectNothingWritten() {
    EXPECT_FALSE(fs::exists(dir_ / "secrets.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "tavrix.yaml"));
    EXPECT_FALSE(fs::exists(dir_ / "data"));
  }
};

TEST_F(EnrollTest, EveryFlagGivenAsksNothingAndWritesWhatTheServiceNeeds) {
  // Spacing and key order that a re-encoding would change.
  const std::string config = "{ \"revision\": 3,\n  \"logLevel\":\"DEBUG\", \"extra\": [1, 2] }";
  AddCode(config);
  auto r = Enroll(AllFlags());
  ASSERT_TRUE(r.status) << r.status.error().text();

  EXPECT_EQ(r.out, "Checking RK7 at 127.0.0.1:" + RK7Port() +
                       " ...\n"
                       "  RK7 OK: version 7.24.4.19, net MIDSERV, restCode 512\n"
                       "  Pinned TLS cert SHA-256: " +
                       rk7_.Fingerprint() +
                       "\n"
                       "Enrolling with " +
                       backend_.BaseURL() +
                       " ...\n"
                       "\n"
                       "Enrolled successfully (venue venue-42).\n"
                       "Next: tavrix.exe install && tavrix.exe start\n");
  EXPECT_EQ(r.err, "");

  auto secrets = StoredSecrets();
  ASSERT_TRUE(secrets) << secrets.error().text();
  EXPECT_EQ(*secrets, (config::Secrets{"xml", "xml-pass", "tok-1"}));

  config::Bootstrap want;
  want.Backend.BaseURL = backend_.BaseURL();  // the trailing slashes are gone
  want.RK7.Host = "127.0.0.1";
  want.RK7.Port = rk7_.Port();
  want.RK7.TLSFingerprint = rk7_.Fingerprint();
  EXPECT_EQ(StoredBootstrap(), want);

  platform::testing::ExpectMode(dir_ / "data", 0700);
  EXPECT_EQ(*platform::ReadFile(dir_ / "data" / "remote-config.json"), config);

  // The backend got the pairing code, this machine's name and the build version, no token.
  auto reqs = backend_.Requests(sim::Endpoint::kEnroll);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr("\"pairingCode\":\"ABCD-1234\""));
  EXPECT_THAT(reqs[0].body, HasSubstr("\"till-pc\""));
  EXPECT_THAT(reqs[0].body, HasSubstr("\"9.9.9\""));
  EXPECT_FALSE(reqs[0].Header("X-Pos-Token"));
}

TEST_F(EnrollTest, KeepsTheOtherBootstrapKeysOfAnExistingFile) {
  AddCode();
  config::Bootstrap before;
  before.RK7.Host = "10.0.0.9";
  before.RK7.TLSFingerprint = "old";
  before.Intervals.PollSeconds = 3;
  before.Updates.ManifestURL = "";
  before.RK7Defaults.StationCode = "7";
  ASSERT_TRUE(config::SaveBootstrap(dir_, before));

  auto r = Enroll(AllFlags());
  ASSERT_TRUE(r.status) << r.status.error().text();
  config::Bootstrap want = before;
  want.Backend.BaseURL = backend_.BaseURL();
  want.RK7.Host = "127.0.0.1";
  want.RK7.Port = rk7_.Port();
  want.RK7.TLSFingerprint = rk7_.Fingerprint();
  EXPECT_EQ(StoredBootstrap(), want);
}

TEST_F(EnrollTest, AsksForWhatTheFlagsLeftOutInOrderWithTheFilesDefaults) {
  struct Case {
    std::string name;
    bool with_file;  // a tavrix.yaml naming the simulator's host and port
    std::string input;
    std::string prompts;
  } cases[] = {
      {"no file", false, "ABCD-1234\n127.0.0.1\n" + RK7Port() + "\nxml\nxml-pass\n",
       "Pairing code: RK7 cash server host: RK7 cash server XML port [15151]: RK7 login: "
       "RK7 password: "},
      {"file", true, "ABCD-1234\n\n\nxml\nxml-pass\n",
       "Pairing code: RK7 cash server host [127.0.0.1]: RK7 cash server XML port [" + RK7Port() +
           "]: RK7 login: RK7 password: "},
      {"port answer not positive", true, "ABCD-1234\n\n-1\nxml\nxml-pass\n",
       "Pairing code: RK7 cash server host [127.0.0.1]: RK7 cash server XML port [" + RK7Port() +
           "]: RK7 login: RK7 password: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.with_file) {
      config::Bootstrap b;
      b.Backend.BaseURL = backend_.BaseURL();
      b.RK7.Host = "127.0.0.1";
      b.RK7.Port = rk7_.Port();
      ASSERT_TRUE(config::SaveBootstrap(dir_, b));
    }
    AddCode();
    auto r = Enroll({"-backend", backend_.BaseURL()}, c.input);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_THAT(r.out, StartsWith(c.prompts + "Checking RK7 at 127.0.0.1:" + RK7Port() + " ...\n"));
    EXPECT_EQ(*StoredSecrets(), (config::Secrets{"xml", "xml-pass", "tok-1"}));
    EXPECT_EQ(StoredBootstrap().RK7.Port, rk7_.Port());
  }
}

TEST_F(EnrollTest, BackendURLComesFromTheFileWithoutTheFlag) {
  config::Bootstrap b;
  b.Backend.BaseURL = backend_.BaseURL();
  ASSERT_TRUE(config::SaveBootstrap(dir_, b));
  AddCode();
  std::vector<std::string> args = AllFlags();
  args.resize(args.size() - 2);  // no -backend
  auto r = Enroll(args);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.out, HasSubstr("Enrolling with " + backend_.BaseURL() + " ...\n"));
  EXPECT_EQ(StoredBootstrap().Backend.BaseURL, backend_.BaseURL());
}

TEST_F(EnrollTest, CodeHostAndLoginAreRequiredButThePasswordIsNot) {
  // Empty answers for code, host (no default without a file), login and password.
  auto r = Enroll({"-rk7-port", RK7Port()}, "\n\n\n\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "pairing code, RK7 host and RK7 login are required");
  EXPECT_EQ(rk7_.RequestCount(), 0u);
  ExpectNothingWritten();

  // An empty password goes to RK7 as it is.
  rk7_.SetCredentials("xml", "");
  AddCode();
  r = Enroll({"-code", "ABCD-1234", "-rk7-host", "127.0.0.1", "-rk7-port", RK7Port(), "-rk7-login",
              "xml", "-backend", backend_.BaseURL()},
             "\n");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.out, StartsWith("RK7 password: Checking RK7"));
  EXPECT_EQ(StoredSecrets()->RK7Password, "");
}

TEST_F(EnrollTest, WrongRK7PasswordFailsBeforeTheBackendIsAsked) {
  AddCode();
  auto r = Enroll(AllFlags("wrong"));
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(), StartsWith(std::string(kRK7Rejected) + "rk7 AUTH_FAILED"));
  EXPECT_EQ(rk7::KindOf(r.status.error()), rk7::ErrKind::kAuthFailed);
  EXPECT_THAT(backend_.Requests(), IsEmpty());
  ExpectNothingWritten();
}

TEST_F(EnrollTest, RejectedPairingCodeWritesNothing) {
  // No code registered: the backend answers 400, as for an expired or used code.
  auto r = Enroll(AllFlags());
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(),
              StartsWith(std::string(kBackendRejected) + "backend: HTTP 400: "));
  auto* http = r.status.error().As<backend::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status_code, 400);
  ExpectNothingWritten();

  // A code works once.
  AddCode();
  ASSERT_TRUE(Enroll(AllFlags()).status);
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  r = Enroll(AllFlags());
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(), StartsWith(kBackendRejected));
  ExpectNothingWritten();
}

TEST_F(EnrollTest, AnUnreachableBackendIsNotReportedAsARejectedCode) {
  struct Case {
    std::string name;
    std::function<std::string()> backend;  // the -backend value
    std::function<void()> fault;
    std::string want;
  } cases[] = {
      {"nothing listening",
       [] {
         // A loopback port that was served a moment ago: the connection is refused.
         sim::BackendSim gone;
         EXPECT_TRUE(gone.Start());
         gone.Stop();
         return gone.BaseURL();
       },
       [] {}, "backend unreachable at http://127.0.0.1:"},
      {"backend failing", [&] { return backend_.BaseURL(); },
       [&] { backend_.PushFault(sim::Endpoint::kEnroll, {.status = 503, .body = "down"}); },
       "backend enroll failed (try again later): backend: HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddCode();
    c.fault();
    std::vector<std::string> args = AllFlags();
    args.back() = c.backend();
    auto r = Enroll(args);
    ASSERT_FALSE(r.status);
    EXPECT_THAT(r.status.error().text(), StartsWith(c.want));
    EXPECT_THAT(r.status.error().text(), Not(HasSubstr("rejected")));
    ExpectNothingWritten();
  }
}

TEST_F(EnrollTest, ConfigWarningsArePrintedBeforeTheChecks) {
  AddCode();
  std::ofstream(dir_ / "tavrix.yaml") << "rk7:\n  hots: 10.0.0.5\nintervals:\n  pollSeconds: 0\n";
  auto r = Enroll(AllFlags());
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.out, StartsWith("warning: tavrix.yaml line 2: unknown key \"rk7.hots\" ignored "
                                "(did you mean \"rk7.host\"?)\n"
                                "warning: tavrix.yaml line 4: intervals.pollSeconds 0 is out of "
                                "range (at least 2); using 7\n"
                                "Checking RK7 at "));
}

TEST_F(EnrollTest, AnswerWithoutATokenIsRefused) {
  backend_.PushFault(sim::Endpoint::kEnroll, {.status = 200, .body = R"({"venuePublicId":"v"})"});
  auto r = Enroll(AllFlags());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "backend returned no agent token");
  ExpectNothingWritten();
}

TEST_F(EnrollTest, AnswerWithoutConfigWritesNoRemoteConfig) {
  AddCode();
  auto r = Enroll(AllFlags());
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_TRUE(fs::exists(dir_ / "secrets.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "tavrix.yaml"));
  platform::testing::ExpectMode(dir_ / "data", 0700);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "remote-config.json"));
  EXPECT_THAT(r.out, Not(HasSubstr("warning")));
}

TEST_F(EnrollTest, AnUnwritableRemoteConfigOnlyWarns) {
  AddCode(R"({"revision":1})");
  fs::create_directories(dir_ / "data" / "remote-config.json");  // a folder in the way
  auto r = Enroll(AllFlags());
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.out, HasSubstr("  warning: could not persist initial config: "));
  EXPECT_THAT(r.out, HasSubstr("Enrolled successfully (venue venue-42).\n"));
}

TEST_F(EnrollTest, AnUnusableBootstrapFileFailsBeforeAnythingIsAskedOrWritten) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string cause;
  } cases[] = {
      {"unparsable", [&] { std::ofstream(dir_ / "tavrix.yaml") << "rk7: [unclosed\n  host: x\n"; },
       "fix tavrix.yaml line 2: "},
      {"unreadable", [&] { fs::create_directories(dir_ / "tavrix.yaml"); },
       "cannot read tavrix.yaml (fix or remove it): config: read tavrix.yaml: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make();
    const std::string before =
        fs::is_regular_file(dir_ / "tavrix.yaml") ? *platform::ReadFile(dir_ / "tavrix.yaml") : "";
    AddCode();
    auto r = Enroll({}, "ABCD-1234\n127.0.0.1\n" + RK7Port() + "\nxml\nxml-pass\n");
    ASSERT_FALSE(r.status);
    EXPECT_THAT(r.status.error().text(), StartsWith(c.cause));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(rk7_.RequestCount(), 0u);
    EXPECT_THAT(backend_.Requests(), IsEmpty());
    EXPECT_FALSE(fs::exists(dir_ / "secrets.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "data"));
    if (!before.empty()) {
      EXPECT_EQ(*platform::ReadFile(dir_ / "tavrix.yaml"), before);
    }
  }
}

TEST_F(EnrollTest, FlagErrorsAndHelpEndTheVerbBeforeAnyQuestion) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string error;  // a part of the problem named
  } cases[] = {
      {{"-h"}, 0, "help requested"},
      {{"-code", "X", "-repin"}, 2, "-repin"},
      {{"-rk7-port", "port"}, 2, "port"},
      {{"-code"}, 2, "--code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Enroll(c.args, "ABCD-1234\n");
    ASSERT_FALSE(r.status);
    EXPECT_EQ(FlagStopExit(r.status.error()), c.exit);
    EXPECT_THAT(r.status.error().text(), HasSubstr(c.error));
    EXPECT_THAT(r.out, Not(HasSubstr("Pairing code")));
    if (c.exit == 2) {
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, HasSubstr("Run `tavrix.exe enroll --help` for its flags.\n"));
      continue;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("--rk7-port INT"));
    EXPECT_THAT(r.out, HasSubstr("RK7 cash server XML port (default 15151)"));
    EXPECT_THAT(r.out, HasSubstr("pairing code from the Pellar partner UI (XXXX-XXXX)"));
    EXPECT_THAT(r.out, HasSubstr("override the Pellar backend base URL (developers only; the "
                                 "default follows the build channel)"));
  }
}

TEST_F(EnrollTest, OneDeadlineBoundsTheRK7Check) {
  ManualClock clock;
  clock_ = &clock;
  AddCode();
  // Longer than the deadline and the exchange limit: only the deadline can end it in time.
  rk7_.PushFault({.cmd = "GetSystemInfo", .delay = std::chrono::minutes(5)});
  testing_util::VerbRun r;
  std::jthread verb([&] { r = Enroll(AllFlags()); });
  ASSERT_TRUE(rk7_.AwaitRequests(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(rk7_.RequestCount(), 1u);
  clock.Advance(std::chrono::seconds(1));
  verb.join();
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(), StartsWith(kRK7Rejected));
  // Ended by the deadline, not by the exchange's own time limit.
  EXPECT_THAT(r.status.error().text(), HasSubstr("cancelled"));
  ExpectNothingWritten();
}

}  // namespace
}  // namespace tavrix::ops
