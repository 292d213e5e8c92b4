/*
 * Checks that status records survive a write and a read back, that damaged input gives an error
 * instead of a half-filled record, and that a rewrite replaces the whole file. The first two tests
 * use a real temporary folder. The last one writes the same record through the real file system
 * and through a FaultFs set to fail syncs, then compares the bytes, so it needs no expected text
 * of its own.
 */
#include "state/status_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/testing/fault_fs.h"

namespace tavrix::state {
namespace {

using namespace std::chrono_literals;

// This is 2027-01-15T08:00:00.123456789Z. All nine fraction digits are set, so a writer that
// rounded to microseconds would fail the round trip.
const SysTime kAt = SysTime(std::chrono::seconds(1'800'000'000)) + 123456789ns;

TEST(StatusFileTest, RoundTripsEveryKindOfRecord) {
  TempDir dir("tavrix-status-file");
  // The optional times stay unset here, so the round trip also covers members that are left out.
  // The quotes and the line break in the error text must survive JSON escaping.
  AgentStatus failing{.At = kAt,
                      .Version = "1.4.0",
                      .Rk7Status = "UNREACHABLE",
                      .CheckinOk = false,
                      .CheckinError = "backend: \"checkin\": HTTP 503\nbusy",
                      .FailuresInARow = 4,
                      .CheckinIntervalSeconds = 20};
  AgentStatus healthy = failing;
  healthy.Rk7Status = "OK";
  healthy.Rk7LastOkAt = kAt - 5s;
  healthy.CheckinOk = true;
  healthy.LastCheckinOkAt = kAt;
  healthy.CheckinError = "";
  healthy.FailuresInARow = 0;
  healthy.Pid = 4242;
  healthy.ProcessStart = 987654321;
  AgentStatus starting = healthy;
  starting.Starting = true;
  starting.FirstCheckinAt = kAt + 30s;
  AgentStatus faulty = failing;
  faulty.CheckinRefused = true;
  faulty.Rk7PinMismatch = true;
  faulty.LocalFaultFolder = "/opt/tavrix/data/spool/pending";
  faulty.LocalFaultError = "write: No space left on device";
  faulty.LocalFaultDiskFull = true;
  faulty.SpoolFull = true;
  faulty.SpoolFullFloor = true;
  faulty.SpoolFullError = "spool: full: 10 bytes free on the disk of /opt/tavrix/data/spool";
  // Each record overwrites the one before it in the same folder, so nothing of the starting record
  // may show up when the faulty one is read.
  for (const AgentStatus& s : {failing, healthy, starting, faulty}) {
    ASSERT_TRUE(WriteStatusFile(dir.path(), s).has_value());
    auto back = ReadStatusFile(dir.path());
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, s);
  }
}

TEST(StatusFileTest, WhatIsNotARecordIsAnErrorNamingTheFile) {
  TempDir dir("tavrix-status-file");
  struct Case {
    const char* Name;
    const char* Content;  // null: no file
  } cases[] = {
      {"missing", nullptr},
      {"not json", "{\"at\":"},
      {"not an object", "[1,2]"},
      {"no time", R"({"version":"1.4.0","checkinOk":true})"},
      {"bad time", R"({"at":"yesterday"})"},
      {"bad contact time", R"({"at":"2027-01-15T08:00:00Z","rk7LastOkAt":"soon"})"},
      {"bad check-in time", R"({"at":"2027-01-15T08:00:00Z","lastCheckinOkAt":"now"})"},
      {"wrong type", R"({"at":"2027-01-15T08:00:00Z","failuresInARow":"two"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears the previous case's content; without this, the case with no file would only work in
    // first place.
    std::filesystem::remove(StatusFilePath(dir.path()));
    if (c.Content != nullptr) std::ofstream(StatusFilePath(dir.path())) << c.Content;
    auto got = ReadStatusFile(dir.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text().find(kStatusFileName), std::string::npos) << got.error().text();
  }
}

// Rewritten after every check-in, the record is replaced whole but never flushed: a disk
// that cannot flush does not fail the write.
TEST(StatusFileTest, IsReplacedWholeWithoutFlushing) {
  AgentStatus s{.At = kAt, .Version = "1.4.0", .Rk7Status = "OK", .CheckinOk = true};
  TempDir tmp;
  ASSERT_TRUE(WriteStatusFile(tmp.path(), s));
  auto expected = platform::ReadFile(StatusFilePath(tmp.path()));
  ASSERT_TRUE(expected);

  platform::FaultFs fsys;
  const std::filesystem::path data = "/data";
  ASSERT_TRUE(fsys.MakeDirs(data, 0700));
  fsys.FailPath(platform::FsOp::kSync, "", EIO);
  fsys.FailPath(platform::FsOp::kSyncDir, "", EIO);
  // Writes another version first, so the second write has a file to replace and only its content
  // can equal the expected bytes.
  s.Version = "1.3.0";
  ASSERT_TRUE(WriteStatusFile(data, s, fsys));
  s.Version = "1.4.0";
  ASSERT_TRUE(WriteStatusFile(data, s, fsys));
  auto got = fsys.Read(StatusFilePath(data));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, *expected);
  auto names = fsys.List(data);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u) << "a temporary file was left behind";
}

}  // namespace
}  // namespace tavrix::state
