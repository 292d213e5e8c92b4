#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/temp_dir_testing.h"
#include "platform/filesystem.h"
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

// A file rewritten often goes through a spare beside it: the reader never sees a mix of
// two contents or an empty file, the mode is exact, and nothing else is left behind.
TEST_F(FsTest, RewriteSwapsASpareInAndAReaderSeesOnlyWholeContents) {
  ASSERT_TRUE(MakeDirs(dir_));
  const fs::path file = dir_ / "status.json";
  const std::string long_text(3000, 'a'), short_text = "{\"b\":1}";
  ASSERT_TRUE(RewriteFile(RealFileSystem(), file, long_text));
  EXPECT_EQ(*ReadFile(file), long_text);
  EXPECT_EQ(ModeOf(file), 0600u);

  std::atomic<bool> done = false;
  std::atomic<int> torn = 0, reads = 0;
  std::thread reader([&] {
    while (!done) {
      auto got = ReadFile(file);
      if (!got || (*got != long_text && *got != short_text)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(RewriteFile(RealFileSystem(), file, i % 2 == 0 ? short_text : long_text));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(*ReadFile(file), long_text);
  EXPECT_EQ(*ReadFile(dir_ / "status.json.spare"), short_text)
      << "the spare holds the last but one";
  EXPECT_EQ(ModeOf(dir_ / "status.json.spare"), 0600u);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"status.json", "status.json.spare"}));
}

// Where names cannot be swapped the file is written as a temporary and renamed, and a path
// that cannot be written fails either way.
TEST_F(FsTest, RewriteFallsBackToATemporaryWhereNamesCannotBeSwapped) {
  struct NoSwap : FileSystem {
    FileSystem& real = RealFileSystem();
    Result<std::unique_ptr<WritableFile>> CreateNew(const fs::path& p, unsigned m) override {
      return real.CreateNew(p, m);
    }
    Result<std::string> Read(const fs::path& p) override { return real.Read(p); }
    Status Rename(const fs::path& a, const fs::path& b) override { return real.Rename(a, b); }
    Status Remove(const fs::path& p) override { return real.Remove(p); }
    Status SyncDir(const fs::path& d) override { return real.SyncDir(d); }
    Result<std::vector<DirEntry>> List(const fs::path& d) override { return real.List(d); }
    Status MakeDirs(const fs::path& d, unsigned m) override { return real.MakeDirs(d, m); }
    bool Exists(const fs::path& p) override { return real.Exists(p); }
    Result<fs::file_time_type> ModTime(const fs::path& p) override { return real.ModTime(p); }
    Status SetModTime(const fs::path& p, fs::file_time_type t) override {
      return real.SetModTime(p, t);
    }
  } no_swap;
  ASSERT_TRUE(MakeDirs(dir_));
  const fs::path file = dir_ / "status.json";
  ASSERT_TRUE(RewriteFile(no_swap, file, "one"));
  ASSERT_TRUE(RewriteFile(no_swap, file, "two"));
  EXPECT_EQ(*ReadFile(file), "two");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "status.json.spare"));
  EXPECT_FALSE(RewriteFile(RealFileSystem(), dir_ / "no-dir" / "f", "x"));
  EXPECT_FALSE(RewriteFile(no_swap, dir_ / "no-dir" / "f", "x"));
  // A folder in the file's place stays where it is.
  ASSERT_TRUE(MakeDirs(dir_ / "in-the-way"));
  EXPECT_FALSE(RewriteFile(RealFileSystem(), dir_ / "in-the-way", "x"));
  EXPECT_TRUE(fs::is_directory(dir_ / "in-the-way"));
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
