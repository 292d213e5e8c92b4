#include "config/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_util.h"
#include "platform/env_testing.h"
#include "platform/fs.h"
#include "platform/sysinfo.h"

namespace tavrix::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_util::ExpectPrivateFile;

// Passes bytes through unchanged (or fails on demand), to see and shape the plain text.
class ClearSealer : public platform::Sealer {
 public:
  Result<std::string> Seal(std::string_view plain) override {
    if (fail_) return Failf("sealing refused");
    return std::string(plain);
  }
  Result<std::string> Open(std::string_view sealed) override { return std::string(sealed); }
  bool fail_ = false;
};

class SecretsTest : public testing_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    UseKeyFile(dir_ / "keys" / "machine.key");
  }
  void TearDown() override {
    platform::SetEnv("TAVRIX_MACHINE_KEY_FILE", "");
    TempDirTest::TearDown();
  }
  void UseKeyFile(const std::filesystem::path& p) {
    platform::SetEnv("TAVRIX_MACHINE_KEY_FILE", p.string());
  }
  FileSecretStore MachineStore() {
    return FileSecretStore(dir_ / "secrets.bin", platform::NewMachineSealer());
  }
};

TEST_F(SecretsTest, SaveThenLoadGivesTheSameTextsAndKeepsThemOutOfTheFile) {
  const Secrets cases[] = {
      {"cashier", "hunter2-пароль \"q\" \\", "tok_abcdef0123456789"},
      {"", "", ""},
      {"cashier", "hunter2", "tok_abcdef", "proxy-user", "hunter2-proxy"},
  };
  auto store = MachineStore();
  for (const auto& s : cases) {
    SCOPED_TRACE(s.RK7Login);
    ASSERT_TRUE(store.Save(s));
    auto loaded = store.Load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, s);
    std::string file = *platform::ReadFile(dir_ / "secrets.bin");
    if (!s.RK7Password.empty()) {
      EXPECT_THAT(file, Not(HasSubstr("hunter2")));
      EXPECT_THAT(file, Not(HasSubstr("tok_abcdef")));
    }
  }
  ExpectPrivateFile(dir_ / "secrets.bin");
  // Only the Linux sealer keeps its key in a file; DPAPI keeps it in the system.
  if (platform::HasPermissionBits()) ExpectPrivateFile(dir_ / "keys" / "machine.key");
}

TEST_F(SecretsTest, PlainFormIsTheJsonObjectInFieldOrder) {
  auto clear = std::make_shared<ClearSealer>();
  FileSecretStore store(dir_ / "secrets.bin", clear);
  ASSERT_TRUE(store.Save({"l", "p", "t"}));
  EXPECT_EQ(*platform::ReadFile(dir_ / "secrets.bin"),
            R"({"rk7Login":"l","rk7Password":"p","agentToken":"t"})");
  // The proxy's credentials only when there are some.
  ASSERT_TRUE(store.Save({"l", "p", "t", "u", "w"}));
  EXPECT_EQ(
      *platform::ReadFile(dir_ / "secrets.bin"),
      R"({"rk7Login":"l","rk7Password":"p","agentToken":"t","proxyUser":"u","proxyPassword":"w"})");
}

TEST_F(SecretsTest, MissingFileNamesThePath) {
  auto store = MachineStore();
  auto r = store.Load();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("secrets: read " + (dir_ / "secrets.bin").string()));
  EXPECT_NE(r.error().cause(), nullptr);
}

TEST_F(SecretsTest, FileFromAnotherKeyOrDamagedDoesNotDecrypt) {
  if (platform::OsName() != "linux") GTEST_SKIP() << "machine key files exist on Linux only";
  auto store = MachineStore();
  ASSERT_TRUE(store.Save({"login", "password", "token"}));
  const std::string good = *platform::ReadFile(dir_ / "secrets.bin");

  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 0x20;
  for (const std::string& bytes : {damaged, good.substr(0, 10), std::string()}) {
    ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "secrets.bin", bytes));
    auto r = store.Load();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith("secrets: decrypt: "));
    EXPECT_EQ(*platform::ReadFile(dir_ / "secrets.bin"), bytes);  // Load never rewrites
  }

  ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "secrets.bin", good));
  UseKeyFile(dir_ / "other-machine" / "machine.key");
  ASSERT_TRUE(platform::NewMachineSealer()->Seal("make the other key"));
  auto r = store.Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "secrets: decrypt: message authentication failed");
  EXPECT_NE(r.error().cause(), nullptr);
}

TEST_F(SecretsTest, SealedTextThatIsNotTheRecordIsAParseErrorWithoutTheSecret) {
  const char* cases[] = {
      "hunter2 is not json",
      R"({"rk7Login":"a","rk7Password":"hunter2)",
      R"({"rk7Login":"a","rk7Password":"hunter2"} trailing)",
      R"(["hunter2"])",
      R"({"rk7Login":"a","rk7Password":["hunter2"]})",
      R"({"agentToken":12345})",
  };
  auto sealer = platform::NewMachineSealer();
  auto store = MachineStore();
  for (const char* plain : cases) {
    SCOPED_TRACE(plain);
    ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "secrets.bin", *sealer->Seal(plain)));
    auto r = store.Load();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith("secrets: parse: "));
    EXPECT_THAT(r.error().text(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(r.error().text(), Not(HasSubstr("12345")));
  }
}

TEST_F(SecretsTest, SaveFailuresNameTheStepAndWriteNothing) {
  auto clear = std::make_shared<ClearSealer>();
  clear->fail_ = true;
  auto r = FileSecretStore(dir_ / "secrets.bin", clear).Save({"l", "p", "t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "secrets: encrypt: sealing refused");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "secrets.bin"));

  auto missing = dir_ / "absent" / "secrets.bin";
  r = FileSecretStore(missing, platform::NewMachineSealer()).Save({"l", "p", "t"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("secrets: write " + missing.string() + ": "));

  // Not UTF-8: refused without quoting the value.
  r = MachineStore().Save({"l", "pass\xff\xfeword", "t"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("rk7Password"));
  EXPECT_THAT(r.error().text(), Not(HasSubstr("pass")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "secrets.bin"));
}

}  // namespace
}  // namespace tavrix::config
