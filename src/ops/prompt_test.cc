#include "ops/prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/test_util.h"

namespace tavrix::ops {
namespace {

using ::testing::HasSubstr;
using testing_util::TempStream;

TEST(PromptIfEmpty, AsksOnlyWhenEmptyAndFallsBackToTheDefault) {
  struct Case {
    std::string value, def, input;
    std::string want, prompt;
  } cases[] = {
      {"given", "d", "typed\n", "given", ""},             // a value asks nothing
      {"", "d", "  typed \r\n", "typed", "Label [d]: "},  // trimmed
      {"", "d", "\n", "d", "Label [d]: "},
      {"", "d", " \t \n", "d", "Label [d]: "},
      {"", "", "\n", "", "Label: "},      // no default: empty stays empty
      {"", "d", "", "d", "Label [d]: "},  // end of input
      {"", "d", "no line feed", "no line feed", "Label [d]: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempStream in(c.input), out;
    Console con{in.get(), out.get()};
    EXPECT_EQ(promptIfEmpty(con, c.value, "Label", c.def), c.want);
    EXPECT_EQ(out.Contents(), c.prompt);
  }
}

TEST(PromptIfEmpty, ConsecutivePromptsReadOneLineEach) {
  TempStream in("one\ntwo\n"), out;
  Console con{in.get(), out.get()};
  EXPECT_EQ(promptIfEmpty(con, "", "A", ""), "one");
  EXPECT_EQ(promptSecret(con, "Secret"), "two");
  EXPECT_EQ(promptIfEmpty(con, "", "C", "c"), "c");
  EXPECT_EQ(out.Contents(), "A: Secret: C [c]: ");
}

TEST(PromptInt, KeepsTheDefaultUnlessAPositiveNumberStartsTheAnswer) {
  struct Case {
    std::string input;
    int want;
  } cases[] = {
      {"8080\n", 8080}, {" 16161 \n", 16161},
      {"42abc\n", 42},  {"+7\n", 7},
      {"0\n", 15151},   {"-5\n", 15151},
      {"abc\n", 15151}, {"\n", 15151},
      {"", 15151},      {"99999999999999999999\n", 15151},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempStream in(c.input), out;
    Console con{in.get(), out.get()};
    EXPECT_EQ(promptInt(con, "Port", 15151), c.want);
    EXPECT_EQ(out.Contents(), "Port [15151]: ");
  }
  TempStream in("\n"), out;
  Console con{in.get(), out.get()};
  EXPECT_EQ(promptInt(con, "Port", 0), 0);
  EXPECT_EQ(out.Contents(), "Port [0]: ");  // even a zero default is shown
}

}  // namespace
}  // namespace tavrix::ops
