#include "update/marker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/temp_dir.h"
#include "platform/fs.h"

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

}  // namespace
}  // namespace tavrix::update
