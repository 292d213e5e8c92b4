#include "ops/prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/flags.h"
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

struct Parsed {
  std::string text = "unset";
  int number = -1;
  bool yes = false;
};

Status ParseInto(Parsed& p, std::vector<std::string> args, std::string* err_out = nullptr) {
  FlagSet flags("verb");
  flags.String("text", &p.text, "a text flag");
  flags.Int("number", &p.number, "an integer flag");
  flags.Bool("yes", &p.yes, "a yes/no flag");
  TempStream err;
  Status st = flags.Parse(args, err.get());
  if (err_out) *err_out = err.Contents();
  return st;
}

TEST(FlagSet, AcceptsEverySpellingOfAFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    int number;
    bool yes;
  } cases[] = {
      {{}, "unset", -1, false},
      {{"-text", "a", "-number", "5"}, "a", 5, false},
      {{"--text", "a b", "--number", "-3"}, "a b", -3, false},
      {{"-text=x=y", "--number=7"}, "x=y", 7, false},
      {{"--text="}, "", -1, false},
      {{"-text", "-number"}, "-number", -1, false},  // a value may look like a flag
      {{"-yes"}, "unset", -1, true},
      {{"--yes", "-text", "t"}, "t", -1, true},
      {{"-yes=false"}, "unset", -1, false},
      {{"--yes=true", "-text", "1", "-text", "2"}, "2", -1, true},  // the last one wins
      {{"-text", "t", "--"}, "t", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p;
    std::string err;
    ASSERT_TRUE(ParseInto(p, c.args, &err)) << err;
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.number, c.number);
    EXPECT_EQ(p.yes, c.yes);
    EXPECT_EQ(err, "");
  }
}

TEST(FlagSet, NamesTheProblemAndPrintsTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-yes", "--number"}, "flag needs an argument: -number"},
      {{"-number", "12x"}, "invalid value \"12x\" for flag -number: not an integer"},
      {{"-number="}, "invalid value \"\" for flag -number: not an integer"},
      {{"-yes=maybe"}, "invalid boolean value \"maybe\" for -yes"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--", "stray"}, "unexpected argument \"stray\""},
      {{"---text", "a"}, "bad flag syntax: ---text"},
      {{"-"}, "unexpected argument \"-\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p;
    std::string err;
    Status st = ParseInto(p, c.args, &err);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_THAT(err, ::testing::StartsWith(c.error + "\nUsage of verb:\n"));
  }
}

TEST(FlagSet, HelpIsAnErrorThatPrintsEveryFlagWithItsHelp) {
  for (std::string h : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(h);
    Parsed p;
    std::string err;
    Status st = ParseInto(p, {"-text", "x", h}, &err);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "flag: help requested");
    EXPECT_EQ(err,
              "Usage of verb:\n"
              "  -text string\n    \ta text flag\n"
              "  -number int\n    \tan integer flag\n"
              "  -yes\n    \ta yes/no flag\n");
  }
}

TEST(FlagSet, TextFlagsHandTheirValueToTheSetterAndReportItsError) {
  // The setter accepts only "a" or "b" and records what it was given.
  std::vector<std::string> seen;
  auto parse = [&](std::vector<std::string> args, std::string* err_out) {
    FlagSet flags("verb");
    flags.Text(
        "mode",
        [&](std::string_view v) -> Status {
          if (v != "a" && v != "b") return Failf("not a or b");
          seen.emplace_back(v);
          return Ok();
        },
        "a mode", "letter");
    TempStream err;
    Status st = flags.Parse(args, err.get());
    *err_out = err.Contents();
    return st;
  };
  std::string err;
  ASSERT_TRUE(parse({"-mode", "a", "--mode=b"}, &err)) << err;
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  seen.clear();
  Status st = parse({"--mode", "c"}, &err);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid value \"c\" for flag -mode: not a or b");
  EXPECT_EQ(err,
            "invalid value \"c\" for flag -mode: not a or b\n"
            "Usage of verb:\n  -mode letter\n    \ta mode\n");
  EXPECT_TRUE(seen.empty());

  st = parse({"-mode"}, &err);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "flag needs an argument: -mode");
}

}  // namespace
}  // namespace tavrix::ops
