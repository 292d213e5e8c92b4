#include "ops/creds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/test_util.h"
#include "rk7/errors.h"

namespace tavrix::ops {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr char kPinMismatch[] =
    "TLS pin mismatch — if the RK7 certificate was legitimately rotated, re-run with --repin: ";
constexpr char kUpdated[] =
    "RK7 credentials updated. Restart the service: tavrix.exe stop && tavrix.exe start\n";

// An installation enrolled against the simulator with a stale password.
class SetRK7CredsTest : public testing_util::VerbTest {
 protected:
  void SetUp() override {
    VerbTest::SetUp();
    config::Bootstrap& b = boot_before_;
    b.Backend.BaseURL = backend_.BaseURL();
    b.RK7.Host = "127.0.0.1";
    b.RK7.Port = rk7_.Port();
    b.RK7.TLSFingerprint = rk7_.Fingerprint();
    ASSERT_TRUE(config::SaveBootstrap(dir_, b));
    ASSERT_TRUE(Store().Save(kBefore));
    yaml_before_ = *platform::ReadFile(dir_ / "tavrix.yaml");
  }
  testing_util::VerbRun SetCreds(const std::vector<std::string>& args,
                                 std::string_view input = "") {
    return Run(setRK7Creds, args, input);
  }
  void ExpectUnchanged() {
    EXPECT_EQ(*StoredSecrets(), kBefore);
    EXPECT_EQ(*platform::ReadFile(dir_ / "tavrix.yaml"), yaml_before_);
  }

  const config::Secrets kBefore{"xml", "stale", "tok-1", "proxy-user", "proxy-pass"};
  config::Bootstrap boot_before_;
  std::string yaml_before_;
};

TEST_F(SetRK7CredsTest, OnlyANewPasswordProposesTheStoredLoginAndKeepsTheToken) {
  auto r = SetCreds({"--rk7-password", "xml-pass"}, "\n");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.out,
            std::string("RK7 login [xml]: RK7 OK: version 7.24.4.19, net MIDSERV\n") + kUpdated);
  EXPECT_EQ(*StoredSecrets(),
            (config::Secrets{"xml", "xml-pass", "tok-1", "proxy-user", "proxy-pass"}));
  // Without -repin the bootstrap file is left as it was.
  EXPECT_EQ(*platform::ReadFile(dir_ / "tavrix.yaml"), yaml_before_);
  ASSERT_EQ(rk7_.RequestCount(), 1u);
  EXPECT_TRUE(rk7_.Requests()[0].authorized);
}

TEST_F(SetRK7CredsTest, AsksForLoginAndPasswordWhenNoFlagIsGiven) {
  rk7_.SetCredentials("manager", "s3cret pass");
  auto r = SetCreds({}, "manager\ns3cret pass\n");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.out, StartsWith("RK7 login [xml]: RK7 password: RK7 OK: "));
  EXPECT_EQ(*StoredSecrets(),
            (config::Secrets{"manager", "s3cret pass", "tok-1", "proxy-user", "proxy-pass"}));
}

TEST_F(SetRK7CredsTest, RotatedCertificateNeedsRepin) {
  auto rotated = rk7_.RotateCertificate();
  ASSERT_TRUE(rotated) << rotated.error().text();

  auto r = SetCreds({"-rk7-login", "xml", "-rk7-password", "xml-pass"});
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(), StartsWith(kPinMismatch));
  EXPECT_EQ(rk7::KindOf(r.status.error()), rk7::ErrKind::kTlsError);
  EXPECT_EQ(rk7_.RequestCount(), 0u);  // the credentials never reached the server
  ExpectUnchanged();

  r = SetCreds({"-rk7-login", "xml", "-rk7-password", "xml-pass", "--repin"});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.out, "RK7 OK: version 7.24.4.19, net MIDSERV\nRe-pinned TLS cert SHA-256: " +
                       *rotated + "\n" + kUpdated);
  config::Bootstrap want = boot_before_;  // only the pin changed
  want.RK7.TLSFingerprint = *rotated;
  EXPECT_EQ(StoredBootstrap(), want);
  EXPECT_EQ(*StoredSecrets(),
            (config::Secrets{"xml", "xml-pass", "tok-1", "proxy-user", "proxy-pass"}));
}

TEST_F(SetRK7CredsTest, FailuresLeaveEverythingAsItWas) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string error;  // prefix
    size_t rk7_requests;
  } cases[] = {
      {"wrong password",
       {"-rk7-password", "wrong"},
       "\n",
       "RK7 validation failed: rk7 AUTH_FAILED",
       1},
      {"empty password", {}, "\n\n", "login and password are required", 0},
      {"end of input", {}, "", "login and password are required", 0},
      {"flag error", {"-rk7-port", "1"}, "", "not a flag or value of this verb: -rk7-port 1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rk7_.ClearRequests();
    auto r = SetCreds(c.args, c.input);
    ASSERT_FALSE(r.status);
    EXPECT_THAT(r.status.error().text(), StartsWith(c.error));
    EXPECT_EQ(rk7_.RequestCount(), c.rk7_requests);
    ExpectUnchanged();
  }
}

TEST_F(SetRK7CredsTest, NeedsAnEnrolledInstallation) {
  fs::remove(dir_ / "secrets.bin");
  auto r = SetCreds({"-rk7-password", "xml-pass"}, "\n");
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(),
              StartsWith("no stored secrets — run `tavrix.exe enroll` first: secrets: read "));

  fs::remove(dir_ / "tavrix.yaml");
  r = SetCreds({"-rk7-password", "xml-pass"}, "\n");
  ASSERT_FALSE(r.status);
  EXPECT_THAT(
      r.status.error().text(),
      StartsWith("no tavrix.yaml — run `tavrix.exe enroll` first: config: read tavrix.yaml"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(rk7_.RequestCount(), 0u);
}

}  // namespace
}  // namespace tavrix::ops
