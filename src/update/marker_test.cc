#include "update/marker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/testing/fault_fs.h"

namespace tavrix::update {
namespace {

TEST(MarkerTest, WritesAMarkerIntoAMissingFolderAndReadsItBack) {
  TempDir tmp;
  ManualClock clock;
  ASSERT_TRUE(MarkHealthy(tmp.path() / "data", "1.2.3", clock));
  auto got = readHealth(tmp.path() / "data");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->version, "1.2.3");
  EXPECT_EQ(got->at, clock.Now());

  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(MarkHealthy(tmp.path() / "data", "1.2.4", clock));
  got = readHealth(tmp.path() / "data");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, "1.2.4");
  EXPECT_EQ(got->at, clock.Now());
  // Only the marker is left in the folder: no temporary file stays behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(UpdateDir(tmp.path() / "data"))) {
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(MarkerTest, MissingOrDamagedMarkerIsAnError) {
  TempDir tmp;
  EXPECT_FALSE(readHealth(tmp.path()));
  ASSERT_TRUE(platform::MakeDirs(UpdateDir(tmp.path())));
  for (const char* text : {"", "{\"version\":\"1.0\"", "{\"version\":1,\"at\":\"x\"}",
                           "{\"version\":\"1.0\",\"at\":\"yesterday\"}", "[]"}) {
    std::ofstream(UpdateDir(tmp.path()) / "healthy.json", std::ios::trunc) << text;
    EXPECT_FALSE(readHealth(tmp.path())) << text;
  }
}

TEST(MarkerTest, AReaderNeverSeesAPartlyWrittenMarker) {
  TempDir tmp;
  ASSERT_TRUE(MarkHealthy(tmp.path(), "1.0.0"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) (void)MarkHealthy(tmp.path(), "1.0." + std::to_string(i));
    done = true;
  });
  int reads = 0;
  while (!done) {
    auto got = readHealth(tmp.path());
    ASSERT_TRUE(got) << got.error().text();
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

// A marker naming a new build reaches the disk before MarkHealthy returns (the applier of an
// update waits for it); a later one of the same build, which only moves "at", is not flushed,
// and a power cut then leaves the build's earlier marker.
TEST(MarkerTest, OnlyAMarkerNamingAnotherBuildIsFlushed) {
  platform::FaultFs fsys;
  ManualClock clock;
  const std::filesystem::path data = "/data";
  ASSERT_TRUE(fsys.MakeDirs(data, 0700));

  ASSERT_TRUE(MarkHealthy(data, "1.2.3", clock, fsys));
  const SysTime first = clock.Now();
  fsys.PowerCut();
  auto got = readHealth(data, fsys);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->version, "1.2.3");

  // The same build again: written without a flush, so failing flushes do not matter.
  fsys.FailPath(platform::FsOp::kSync, "", EIO);
  fsys.FailPath(platform::FsOp::kSyncDir, "", EIO);
  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(MarkHealthy(data, "1.2.3", clock, fsys));
  got = readHealth(data, fsys);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at, clock.Now());

  // Another build needs the flush.
  EXPECT_FALSE(MarkHealthy(data, "1.2.4", clock, fsys));
  fsys.ClearFaults();
  fsys.PowerCut();
  got = readHealth(data, fsys);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->version, "1.2.3");
  EXPECT_EQ(got->at, first);

  ASSERT_TRUE(MarkHealthy(data, "1.2.4", clock, fsys));
  fsys.PowerCut();
  got = readHealth(data, fsys);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, "1.2.4");
  EXPECT_EQ(got->at, clock.Now());
}

}  // namespace
}  // namespace tavrix::update
