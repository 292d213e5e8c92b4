// Tests of the Linux machine sealer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/sealer.h"

namespace tavrix::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Points the machine sealer at a key file under a private temporary directory.
class SealerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "t";
    UseKeyFile(dir_ / "keys" / "machine.key");
  }
  void TearDown() override { ::unsetenv("TAVRIX_MACHINE_KEY_FILE"); }
  void UseKeyFile(const fs::path& p) { ::setenv("TAVRIX_MACHINE_KEY_FILE", p.c_str(), 1); }

  TempDir tmp_{"tavrix-sealer"};
  fs::path dir_;
};

TEST_F(SealerTest, RoundTripsAnyBytesAndNeverRepeatsCiphertext) {
  auto sealer = NewMachineSealer();
  const std::string cases[] = {"", "x", R"({"rk7Login":"кассир","rk7Password":"p"})",
                               std::string("\0\xff\x01binary", 9), std::string(100000, 'a')};
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.size());
    auto sealed = sealer->Seal(plain);
    ASSERT_TRUE(sealed) << sealed.error().text();
    if (plain.size() > 4) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = sealer->Open(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_NE(*sealer->Seal("same"), *sealer->Seal("same"));
}

TEST_F(SealerTest, FirstSealCreatesPrivateKeyFileAndLaterSealsKeepIt) {
  auto key_path = dir_ / "keys" / "machine.key";
  ASSERT_FALSE(fs::exists(key_path));
  auto sealer = NewMachineSealer();
  auto sealed = sealer->Seal("secret");
  ASSERT_TRUE(sealed) << sealed.error().text();
  ASSERT_TRUE(fs::exists(key_path));
  EXPECT_EQ(ModeOf(key_path), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "keys"), 0700u);
  EXPECT_EQ(fs::file_size(key_path), 32u);
  auto key = *ReadFile(key_path);
  ASSERT_TRUE(NewMachineSealer()->Seal("again"));
  EXPECT_EQ(*ReadFile(key_path), key);
  // Nothing but the key is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_ / "keys")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(SealerTest, BytesSealedUnderAnotherKeyDoNotOpen) {
  auto sealer = NewMachineSealer();
  auto sealed = sealer->Seal("secret");
  ASSERT_TRUE(sealed);
  UseKeyFile(dir_ / "other" / "machine.key");
  ASSERT_TRUE(sealer->Seal("creates the other key"));
  auto opened = sealer->Open(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "message authentication failed");
}

TEST_F(SealerTest, OpenWithoutKeyFileFailsAndCreatesNothing) {
  auto sealer = NewMachineSealer();
  auto sealed = sealer->Seal("secret");
  ASSERT_TRUE(sealed);
  auto missing = dir_ / "missing" / "machine.key";
  UseKeyFile(missing);
  auto opened = sealer->Open(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().text(), HasSubstr(missing.string()));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SealerTest, KeyFileOfWrongLengthIsRefusedNotReplaced) {
  auto key_path = dir_ / "short.key";
  ASSERT_TRUE(MakeDirs(dir_));
  ASSERT_TRUE(WriteFileAtomic(key_path, "too short"));
  UseKeyFile(key_path);
  auto sealed = NewMachineSealer()->Seal("secret");
  ASSERT_FALSE(sealed);
  EXPECT_THAT(sealed.error().text(), HasSubstr("want 32 bytes, found 9"));
  EXPECT_EQ(*ReadFile(key_path), "too short");
}

TEST_F(SealerTest, DamagedBytesGiveErrorsNotGarbage) {
  auto sealer = NewMachineSealer();
  const std::string good = *sealer->Seal("some secret text");
  auto flip = [&](size_t i) {
    std::string s = good;
    s[i] = static_cast<char>(s[i] ^ 0x01);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_start;
  };
  const Case cases[] = {
      {"empty", "", "sealed data too short"},
      {"header only", good.substr(0, 13), "sealed data too short"},
      {"format byte", flip(0), "sealed data: unknown format"},
      {"nonce", flip(3), "message authentication failed"},
      {"ciphertext", flip(14), "message authentication failed"},
      {"tag", flip(good.size() - 1), "message authentication failed"},
      {"cut tag", good.substr(0, good.size() - 1), "message authentication failed"},
      {"extra byte", good + "x", "message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = sealer->Open(c.bytes);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().text(), StartsWith(c.error_start));
  }
}

TEST_F(SealerTest, RacingFirstUsersAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> sealed(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto r = NewMachineSealer()->Seal("racing " + std::to_string(i));
        if (r) {
          sealed[i] = *r;
        } else {
          errors[i] = r.error().text();
        }
      });
    }
  }
  auto sealer = NewMachineSealer();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(errors[i], "");
    auto opened = sealer->Open(sealed[i]);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, "racing " + std::to_string(i));
  }
}

}  // namespace
}  // namespace tavrix::platform
