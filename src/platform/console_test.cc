#include "platform/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"

namespace tavrix::platform {
namespace {

// A file holding `content`, opened as a standard stream would be.
class Input {
 public:
  explicit Input(const std::string& content, const char* mode = "rb") {
    auto path = dir_.path() / "in";
    EXPECT_TRUE(WriteFileAtomic(path, content));
    f_ = OpenFile(path, mode);
  }
  ~Input() {
    if (f_ != nullptr) std::fclose(f_);
  }
  std::FILE* get() const { return f_; }

 private:
  TempDir dir_{"tavrix-console"};
  std::FILE* f_ = nullptr;
};

TEST(ReadLineNoEchoTest, ReadsLinesPlainlyWhenNotATerminal) {
  struct Case {
    std::string input;
    std::vector<std::optional<std::string>> lines;  // nullopt: an error
  };
  const Case cases[] = {
      {"hunter2\n", {"hunter2", std::nullopt}},
      {"hunter2\r\n", {"hunter2"}},
      {"last line without feed", {"last line without feed", std::nullopt}},
      {"\n", {""}},
      {"", {std::nullopt}},
      {"  spaces kept \t\nsecond\n", {"  spaces kept \t", "second", std::nullopt}},
      {"пароль\n", {"пароль"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Input in(c.input);
    Input out("", "r+b");
    ASSERT_NE(in.get(), nullptr);
    ASSERT_NE(out.get(), nullptr);
    for (const auto& want : c.lines) {
      auto got = ReadLineNoEcho(in.get(), out.get());
      if (want) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, *want);
      } else {
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().text(), ::testing::HasSubstr("end of input"));
      }
    }
    // Nothing was hidden from view, so there is no line feed to make up for.
    EXPECT_EQ(std::ftell(out.get()), 0);
  }
}

}  // namespace
}  // namespace tavrix::platform
