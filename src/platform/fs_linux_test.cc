#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/sysinfo.h"

namespace tavrix::platform {
namespace {

class FsTest : public testing::Test {
 protected:
  // A path inside a fresh scratch folder; the tests make it themselves.
  TempDir tmp_{"tavrix-fs"};
  fs::path dir_ = tmp_.path() / "t";
};

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(FsTest, AtomicWriteReplacesContentWithPrivateModeAndLeavesNoTemporary) {
  ASSERT_TRUE(MakeDirs(dir_ / "a" / "b"));
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  auto file = dir_ / "a" / "b" / "x.json";
  ASSERT_TRUE(WriteFileAtomic(file, "first"));
  ASSERT_TRUE(WriteFileAtomic(file, "second"));
  EXPECT_EQ(*ReadFile(file), "second");
  EXPECT_EQ(ModeOf(file), 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_ / "a" / "b")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FsTest, ErrorsNameThePath) {
  auto missing = dir_ / "nope.txt";
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(missing.string()), std::string::npos);
  EXPECT_FALSE(WriteFileAtomic(dir_ / "no-dir" / "f", "x"));
}

TEST(SysInfoTest, ExecutableDirIsWhereTheTestRuns) {
  EXPECT_TRUE(fs::exists(ExecutablePath()));
  EXPECT_EQ(ExecutableDir(), ExecutablePath().parent_path());
  EXPECT_FALSE(HostName().empty());
}

}  // namespace
}  // namespace tavrix::platform
