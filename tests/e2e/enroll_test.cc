// The enrollment verb of the built executable against the simulators run as programs: every
// flag given, an RK7 refusal, and the dialogue on a terminal with the password unechoed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "config/bootstrap.h"
#include "config/secrets.h"
#include "platform/sealer.h"
#include "tests/e2e/process.h"

namespace tavrix::e2e {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

constexpr char kPassword[] = "pw-Unseen-4711";
// The exact bytes of a configuration as the backend simulator sends it back (it re-encodes
// what it was given, compactly and in the same key order).
constexpr char kConfig[] = R"({"revision":7,"logLevel":"DEBUG","venuePublicId":"venue-9"})";

// A simulator program, stopped when the test ends.
class SimProcess {
 public:
  SimProcess(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd)
      : child_(exe, args, cwd, {}) {}
  ~SimProcess() {
    child_.Signal(SIGTERM);
    child_.Wait(std::chrono::seconds(10));
  }
  // Waits for the start-up lines and returns the output by then.
  std::string AwaitStart(const std::string& marker) {
    std::string out;
    Eventually([&] {
      out = child_.Output();
      return out.find(marker) != std::string::npos && out.back() == '\n';
    });
    return out;
  }

 private:
  Child child_;
};

class EnrollBinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    Installation in = NewInstallation(
        "tavrix-e2e-enroll-" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()),
        TAVRIX_BINARY);
    dir_ = in.dir;
    exe_ = in.exe;
    env_ = in.env;

    rk7_.emplace(RK7_SIM_BINARY,
                 std::vector<std::string>{"--port", "0", "--quiet", "--password", kPassword}, dir_);
    std::string out = rk7_->AwaitStart("fingerprint=");
    auto field = [&](const std::string& key) { return OutputField(out, key); };
    rk7_port_ = field("port");
    fingerprint_ = field("fingerprint");
    ASSERT_FALSE(rk7_port_.empty()) << out;
    ASSERT_EQ(fingerprint_.size(), 64u) << out;

    backend_.emplace(BACKEND_SIM_BINARY, std::vector<std::string>{"--port", "0"}, dir_);
    out = backend_->AwaitStart("\n");
    backend_port_ = std::stoi(out);
    backend_url_ = "http://127.0.0.1:" + std::to_string(backend_port_);
  }
  void TearDown() override {
    backend_.reset();
    rk7_.reset();
    fs::remove_all(dir_);
  }

  void AddPairingCode(const std::string& code, const std::string& config) {
    httplib::Client cli("127.0.0.1", backend_port_);
    // Written by hand: the simulator keeps the configuration's key order, a json object here
    // would not.
    std::string body = R"({"code":")" + code +
                       R"(","agentToken":"tok-e2e","venuePublicId":"venue-9")" +
                       (config.empty() ? "" : ",\"config\":" + config) + "}";
    auto res = cli.Post("/_sim/pairing-codes", body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  nlohmann::json BackendRequests() {
    httplib::Client cli("127.0.0.1", backend_port_);
    auto res = cli.Get("/_sim/requests");
    EXPECT_TRUE(res);
    return res ? nlohmann::json::parse(res->body) : nlohmann::json::array();
  }
  std::vector<std::string> AllFlags(const std::string& password) const {
    return {"enroll",     "--code",    "ABCD-1234",       "--rk7-host", "127.0.0.1",
            "--rk7-port", rk7_port_,   "--rk7-login",     "xml",        "--rk7-password",
            password,     "--backend", backend_url_ + "/"};
  }
  fs::path Install() const { return dir_ / "install"; }
  config::Secrets StoredSecrets() {
    ::setenv("TAVRIX_MACHINE_KEY_FILE", env_["TAVRIX_MACHINE_KEY_FILE"].c_str(), 1);
    config::FileSecretStore store(Install() / "secrets.bin", platform::NewMachineSealer());
    auto s = store.Load();
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : config::Secrets{};
  }

  fs::path dir_, exe_;
  std::map<std::string, std::string> env_;
  std::optional<SimProcess> rk7_, backend_;
  std::string rk7_port_, fingerprint_, backend_url_;
  int backend_port_ = 0;
};

TEST_F(EnrollBinaryTest, EveryFlagGivenEnrollsWithoutAsking) {
  AddPairingCode("ABCD-1234", kConfig);
  auto o = RunProcess(exe_, AllFlags(kPassword), dir_, env_);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, testing::StartsWith("Checking RK7 at 127.0.0.1:" + rk7_port_ + " ...\n"));
  EXPECT_THAT(o.out, HasSubstr("  Pinned TLS cert SHA-256: " + fingerprint_ + "\n"));
  EXPECT_THAT(o.out, testing::EndsWith("\nEnrolled successfully (venue venue-9).\n"
                                       "Next: tavrix.exe install && tavrix.exe start\n"));

  EXPECT_EQ(StoredSecrets(), (config::Secrets{"xml", kPassword, "tok-e2e"}));
  const std::string yaml = Slurp(Install() / "tavrix.yaml");
  EXPECT_THAT(yaml, HasSubstr(fingerprint_));
  auto boot = config::LoadBootstrap(Install());
  ASSERT_TRUE(boot.Status);
  EXPECT_EQ(boot.Bootstrap.RK7.TLSFingerprint, fingerprint_);
  EXPECT_EQ(boot.Bootstrap.Backend.BaseURL, backend_url_);
  EXPECT_EQ(Slurp(Install() / "data" / "remote-config.json"), kConfig);
  EXPECT_EQ(fs::status(Install() / "data").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(EnrollBinaryTest, WrongRK7PasswordFailsWithoutContactingTheBackend) {
  AddPairingCode("ABCD-1234", kConfig);
  auto o = RunProcess(exe_, AllFlags("wrong"), dir_, env_);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_THAT(o.err, testing::StartsWith(
                         "enroll failed: RK7 validation failed (check host/port/login/password and "
                         "that the XML interface is enabled): rk7 AUTH_FAILED"));
  EXPECT_EQ(o.err.back(), '\n');
  EXPECT_EQ(BackendRequests(), nlohmann::json::array());
  EXPECT_FALSE(fs::exists(Install() / "secrets.bin"));
  EXPECT_FALSE(fs::exists(Install() / "tavrix.yaml"));
}

TEST_F(EnrollBinaryTest, DialogueOnATerminalReadsThePasswordWithoutEcho) {
  AddPairingCode("WXYZ-9876", "");
  PtyChild child(exe_, {"enroll", "--backend", backend_url_}, dir_, env_);
  // Each answer is typed once its prompt is there; the terminal echoes it.
  const std::pair<std::string, std::string> dialogue[] = {
      {"Pairing code: ", "WXYZ-9876"},
      {"RK7 cash server host: ", "127.0.0.1"},
      {"RK7 cash server XML port [15151]: ", rk7_port_},
      {"RK7 login: ", "xml"},
  };
  size_t from = 0;
  for (const auto& [prompt, answer] : dialogue) {
    ASSERT_TRUE(child.ReadUntil(prompt, from)) << child.output();
    from = child.output().find(prompt, from) + prompt.size();
    child.Type(answer + "\n");
    ASSERT_TRUE(child.ReadUntil(answer + "\r\n", from)) << child.output();  // echoed
  }
  ASSERT_TRUE(child.ReadUntil("RK7 password: ", from)) << child.output();
  // Type only once echo is off: the prompt is written just before it is switched off.
  ASSERT_TRUE(Eventually([&] { return !child.Echoing(); })) << child.output();
  child.Type(std::string(kPassword) + "\n");
  auto o = child.Wait();
  ASSERT_EQ(o.exit_code, 0) << o.out;

  // The prompts came in this order, and the password never appeared on the terminal.
  size_t at = 0;
  for (const char* prompt :
       {"Pairing code: ", "RK7 cash server host: ", "RK7 cash server XML port [15151]: ",
        "RK7 login: ", "RK7 password: ", "Checking RK7 at 127.0.0.1:"}) {
    size_t next = o.out.find(prompt, at);
    ASSERT_NE(next, std::string::npos) << prompt << "\n" << o.out;
    at = next;
  }
  EXPECT_THAT(o.out, Not(HasSubstr(kPassword)));
  EXPECT_THAT(o.out, HasSubstr("Enrolled successfully (venue venue-9)."));
  EXPECT_TRUE(child.Echoing());  // the terminal's mode is back
  EXPECT_EQ(StoredSecrets(), (config::Secrets{"xml", kPassword, "tok-e2e"}));
  EXPECT_FALSE(fs::exists(Install() / "data" / "remote-config.json"));
}

// After enrolling, `probe` needs no flags: it connects as the installation does. A write
// cycle with an employee code the till does not know lists the ones it does.
TEST_F(EnrollBinaryTest, ProbeWithoutFlagsChecksTheEnrolledInstallation) {
  AddPairingCode("ABCD-1234", "");
  auto enrolled = RunProcess(exe_, AllFlags(kPassword), dir_, env_);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;

  auto o = RunProcess(exe_, {"probe"}, dir_, env_);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, testing::StartsWith("Probing the enrolled installation's RK7 at 127.0.0.1:" +
                                         rk7_port_ + " as xml (from tavrix.yaml and secrets.bin)"));
  EXPECT_THAT(o.out, HasSubstr("FINDING [certificate pin]: the certificate is the one pinned"));
  EXPECT_THAT(o.out, testing::EndsWith("\nsummary: RK7 127.0.0.1:" + rk7_port_ +
                                       " as xml (server 7.24.4.19): 3 of 3 findings ok; "
                                       "read-only\n"));
  EXPECT_THAT(o.out, Not(HasSubstr(kPassword)));

  auto w = RunProcess(exe_, {"probe", "-write"}, dir_, env_);
  EXPECT_EQ(w.exit_code, 1);
  EXPECT_THAT(w.err, testing::StartsWith("probe failed: CreateOrder failed: "));
  EXPECT_THAT(w.out, HasSubstr("  RK7 knows no employee 4 (--creator); the employee codes it "
                               "lists: 1 "));
  EXPECT_THAT(w.out, HasSubstr("  re-run with --creator <code>\n"));
}

}  // namespace
}  // namespace tavrix::e2e
