#include "logging/tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs.h"

namespace tavrix::logging {
namespace {

namespace fs = std::filesystem;

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tail_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const std::string& data) {
    fs::path p = dir_ / "tavrix.log";
    EXPECT_TRUE(platform::WriteFileAtomic(p, data).has_value());
    return p;
  }
  fs::path dir_;
};

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST_F(TailTest, KeepsLastPiecesCountingTheEmptyOneAfterTheFinalLineFeed) {
  fs::path p = Write(Lines(1, 300));
  auto got = Tail(p, 200, 524288);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // 301 pieces; the last 200 are lines 102..300 and the empty piece.
  EXPECT_EQ(*got, Lines(102, 300));
}

TEST_F(TailTest, SmallCounts) {
  struct Case {
    std::string data;
    int lines;
    std::string want;
  };
  const Case cases[] = {
      {"a\nb\nc\n", 1, ""},
      {"a\nb\nc\n", 2, "c\n"},
      {"a\nb\nc", 1, "c"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\nc\n", 4, "a\nb\nc\n"},
      {"a\nb\nc\n", 100, "a\nb\nc\n"},
      {"\n\n", 2, "\n"},
      {"", 5, ""},
      {"a\nb\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "data=" << ::testing::PrintToString(c.data) << " lines=" << c.lines);
    fs::path p = Write(c.data);
    auto got = Tail(p, c.lines, 1024);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(TailTest, ReadsOnlyTheLastMaxBytes) {
  // 2 MiB of 64-byte lines, each numbered so the start of the window can be checked.
  std::string data;
  int n = 0;
  while (data.size() < 2 * 1024 * 1024) {
    std::string line = "record " + std::to_string(n++) + " ";
    line.resize(63, 'x');
    data += line + "\n";
  }
  fs::path p = Write(data);
  auto got = Tail(p, 1'000'000, 524288);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 524288u);
  EXPECT_EQ(*got, data.substr(data.size() - 524288));

  // With a line count, the partial first piece is still one of the pieces counted.
  auto last3 = Tail(p, 3, 524288);
  ASSERT_TRUE(last3.has_value());
  EXPECT_EQ(*last3, data.substr(data.size() - 128));
}

TEST_F(TailTest, WindowStartingMidLineKeepsThePartialPiece) {
  fs::path p = Write("first line\nsecond\n");
  auto got = Tail(p, 10, 10);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "ne\nsecond\n");
}

TEST_F(TailTest, MissingFileGivesTheOpenError) {
  auto got = Tail(dir_ / "absent.log", 10, 1024);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().text(), ::testing::HasSubstr("open "));
  EXPECT_THAT(got.error().text(), ::testing::HasSubstr("absent.log"));
  EXPECT_THAT(got.error().text(), ::testing::HasSubstr("No such file"));
}

}  // namespace
}  // namespace tavrix::logging
