#include "logging/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/test_util.h"
#include "platform/fs.h"
#include "platform/mode_testing.h"

namespace tavrix::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// 2026-12-15T04:30:00.000Z
const SysTime kStart = SysTime(1'797'309'000s);

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestDir("rotate");
    fs::create_directories(dir_);
  }

  std::unique_ptr<RotatingFile> Open(RotationLimits limits) {
    auto f = RotatingFile::Open(dir_ / "tavrix.log", limits, clock_);
    EXPECT_TRUE(f.has_value()) << f.error().text();
    return f ? std::move(*f) : nullptr;
  }

  // Rotated files, oldest first.
  std::vector<fs::path> Backups() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("tavrix-")) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string Read(const fs::path& p) {
    auto d = platform::ReadFile(p);
    EXPECT_TRUE(d.has_value());
    return d.value_or("");
  }

  fs::path dir_;
  ManualClock clock_{kStart};
};

std::string Line(int i) {
  std::string s = "line " + std::to_string(i);
  s.resize(9, '.');
  return s + "\n";  // 10 bytes
}

TEST_F(RotatingFileTest, RotatesBeforeTheFileWouldExceedTheLimitAndLosesNothing) {
  auto f = Open({.max_bytes = 30, .max_backups = 100, .max_age = 24h});
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(f->Write(Line(i)).has_value());
    clock_.Advance(1s);
  }
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[0].filename(), "tavrix-2026-12-15T04-30-03.000.log");
  std::string all;
  for (const auto& b : backups) {
    std::string part = Read(b);
    EXPECT_EQ(part.size(), 30u);
    all += part;
  }
  all += Read(dir_ / "tavrix.log");
  std::string want;
  for (int i = 0; i < 10; ++i) want += Line(i);
  EXPECT_EQ(all, want);
}

TEST_F(RotatingFileTest, FilesArePrivate) {
  auto f = Open({.max_bytes = 10, .max_backups = 5, .max_age = 24h});
  ASSERT_TRUE(f->Write(Line(0)).has_value());
  ASSERT_TRUE(f->Write(Line(1)).has_value());
  for (const auto& p : {dir_ / "tavrix.log", Backups().at(0)}) {
    platform::testing::ExpectMode(p, 0600);
  }
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepDistinctOrderedNames) {
  auto f = Open({.max_bytes = 10, .max_backups = 3, .max_age = 24h});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(f->Write(Line(i)).has_value());
  // Five rotations at the same instant; the newest three survive.
  std::vector<std::string> names;
  for (const auto& b : Backups()) names.push_back(b.filename().string());
  EXPECT_THAT(names, ElementsAre("tavrix-2026-12-15T04-30-00.000-2.log",
                                 "tavrix-2026-12-15T04-30-00.000-3.log",
                                 "tavrix-2026-12-15T04-30-00.000-4.log"));
  EXPECT_EQ(Read(dir_ / "tavrix-2026-12-15T04-30-00.000-4.log"), Line(4));
  EXPECT_EQ(Read(dir_ / "tavrix.log"), Line(5));
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackups) {
  auto f = Open({.max_bytes = 10, .max_backups = 2, .max_age = 24h});
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(f->Write(Line(i)).has_value());
    clock_.Advance(1s);
  }
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(Read(backups[0]), Line(5));
  EXPECT_EQ(Read(backups[1]), Line(6));
}

TEST_F(RotatingFileTest, WallClockGoingBackDoesNotMakeTheNewestBackupLookOldest) {
  auto f = Open({.max_bytes = 10, .max_backups = 1, .max_age = 24h});
  ASSERT_TRUE(f->Write(Line(0)).has_value());
  ASSERT_TRUE(f->Write(Line(1)).has_value());
  clock_.Set(kStart - 1h);
  ASSERT_TRUE(f->Write(Line(2)).has_value());
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Read(backups[0]), Line(1));
}

TEST_F(RotatingFileTest, DeletesBackupsOlderThanTheAgeLimitButNoOtherFiles) {
  // Left by an earlier run: two old backups, one recent, and files that are not backups.
  for (const char* name :
       {"tavrix-2026-12-01T00-00-00.000.log", "tavrix-2026-12-07T10-00-00.000-1.log",
        "tavrix-2026-12-14T00-00-00.000.log", "tavrix-notes.log", "other.log",
        "tavrix-2026-12-01T00-00-00.000.txt"}) {
    ASSERT_TRUE(platform::WriteFileAtomic(dir_ / name, "old\n").has_value());
  }
  auto f = Open({.max_bytes = 10, .max_backups = 10, .max_age = 7 * 24h});
  std::vector<std::string> names;
  for (const auto& b : Backups()) names.push_back(b.filename().string());
  EXPECT_THAT(names, ElementsAre("tavrix-2026-12-01T00-00-00.000.txt",
                                 "tavrix-2026-12-14T00-00-00.000.log", "tavrix-notes.log"));
  EXPECT_TRUE(fs::exists(dir_ / "other.log"));

  // Eight days on, the next rotation removes the backup that has aged out.
  ASSERT_TRUE(f->Write(Line(0)).has_value());
  clock_.Advance(8 * 24h);
  ASSERT_TRUE(f->Write(Line(1)).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "tavrix-2026-12-14T00-00-00.000.log"));
  EXPECT_TRUE(fs::exists(dir_ / "tavrix-2026-12-23T04-30-00.000.log"));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndCountsItsSize) {
  ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "tavrix.log", Line(0) + Line(1)).has_value());
  auto f = Open({.max_bytes = 30, .max_backups = 5, .max_age = 24h});
  ASSERT_TRUE(f->Write(Line(2)).has_value());
  ASSERT_TRUE(f->Write(Line(3)).has_value());
  EXPECT_EQ(Read(Backups().at(0)), Line(0) + Line(1) + Line(2));
  EXPECT_EQ(Read(dir_ / "tavrix.log"), Line(3));
}

TEST_F(RotatingFileTest, OversizedWriteGoesWholeIntoAFreshFile) {
  auto f = Open({.max_bytes = 10, .max_backups = 5, .max_age = 24h});
  ASSERT_TRUE(f->Write(Line(0)).has_value());
  std::string big(25, 'b');
  ASSERT_TRUE(f->Write(big).has_value());
  EXPECT_EQ(Read(dir_ / "tavrix.log"), big);
  ASSERT_TRUE(f->Write(Line(1)).has_value());
  EXPECT_EQ(Read(dir_ / "tavrix.log"), Line(1));
  EXPECT_EQ(Backups().size(), 2u);
}

// The machine's file system, except that renames fail while `fail_renames` is set.
class RenameFailingFs final : public platform::FileSystem {
 public:
  bool fail_renames = false;
  int renames = 0;

  Result<std::unique_ptr<platform::WritableFile>> CreateNew(const fs::path& p,
                                                            unsigned mode) override {
    return real_.CreateNew(p, mode);
  }
  Result<std::string> Read(const fs::path& p) override { return real_.Read(p); }
  Status Rename(const fs::path& from, const fs::path& to) override {
    ++renames;
    if (fail_renames) return Failf("rename {}: Permission denied", to.string());
    return real_.Rename(from, to);
  }
  Status Remove(const fs::path& p) override { return real_.Remove(p); }
  Status SyncDir(const fs::path& d) override { return real_.SyncDir(d); }
  Result<std::vector<platform::DirEntry>> List(const fs::path& d) override { return real_.List(d); }
  Status MakeDirs(const fs::path& d, unsigned mode) override { return real_.MakeDirs(d, mode); }
  bool Exists(const fs::path& p) override { return real_.Exists(p); }
  Result<fs::file_time_type> ModTime(const fs::path& p) override { return real_.ModTime(p); }
  Status SetModTime(const fs::path& p, fs::file_time_type t) override {
    return real_.SetModTime(p, t);
  }

 private:
  platform::FileSystem& real_ = platform::RealFileSystem();
};

// No line is lost while the file cannot be moved aside, and the move is not attempted at
// every line meanwhile.
TEST_F(RotatingFileTest, FailingRotationKeepsAppendingAndRetriesLater) {
  RenameFailingFs fsys;
  auto opened = RotatingFile::Open(
      dir_ / "tavrix.log", {.max_bytes = 20, .max_backups = 5, .max_age = 24h}, clock_, fsys);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto& f = *opened;
  ASSERT_TRUE(f->Write(Line(0)).has_value());
  ASSERT_TRUE(f->Write(Line(1)).has_value());

  fsys.fail_renames = true;
  EXPECT_FALSE(f->Write(Line(2)).has_value());  // the failed rotation is reported ...
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(f->Write(Line(i)).has_value());
  EXPECT_EQ(fsys.renames, 1);  // ... and not retried before its time
  std::string want;
  for (int i = 0; i < 6; ++i) want += Line(i);
  EXPECT_EQ(Read(dir_ / "tavrix.log"), want);
  EXPECT_TRUE(Backups().empty());

  fsys.fail_renames = false;
  clock_.Advance(RotatingFile::kRotateRetry);
  ASSERT_TRUE(f->Write(Line(6)).has_value());
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(Read(Backups()[0]), want);
  EXPECT_EQ(Read(dir_ / "tavrix.log"), Line(6));
}

TEST_F(RotatingFileTest, WritesFailAfterClose) {
  auto f = Open({});
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_FALSE(f->Write("late\n").has_value());
  EXPECT_EQ(Read(dir_ / "tavrix.log"), "");
}

}  // namespace
}  // namespace tavrix::logging
