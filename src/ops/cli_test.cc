#include "ops/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "ops/test_util.h"

namespace tavrix::ops {
namespace {

using ::testing::HasSubstr;
using testing_util::TempStream;

struct Parsed {
  std::string text = "unset";
  int number = -1;
  bool yes = false;
};

struct Outcome {
  Status status;
  std::string out, err;
};

Outcome ParseInto(Parsed& p, std::vector<std::string> args) {
  auto app = NewVerbFlags("verb", "does a thing");
  app->add_option("--text", p.text, "a text flag");
  app->add_option("--number", p.number, "an integer flag");
  app->add_flag("--yes", p.yes, "a yes/no flag");
  TempStream out, err;
  Status st = ParseVerbFlags(*app, args, out.get(), err.get());
  return {std::move(st), out.Contents(), err.Contents()};
}

TEST(VerbFlags, AcceptEverySpellingOfAFlag) {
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
      {{"-yes"}, "unset", -1, true},
      {{"--yes", "-text", "t"}, "t", -1, true},
      {{"-yes=false"}, "unset", -1, false},
      {{"--yes=true", "-text", "1", "-text", "2"}, "2", -1, true},  // the last one wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p;
    Outcome o = ParseInto(p, c.args);
    ASSERT_TRUE(o.status) << o.err;
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.number, c.number);
    EXPECT_EQ(p.yes, c.yes);
    EXPECT_EQ(o.out + o.err, "");
  }
}

TEST(VerbFlags, AWrongCommandLineIsAUsageStopThatNamesTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;  // a part of the message
  } cases[] = {
      {{"-bogus"}, "-bogus"},      {{"--bogus=1"}, "--bogus"},
      {{"-text"}, "--text"},       {{"-yes", "--number"}, "--number"},
      {{"-number", "12x"}, "12x"}, {{"-yes=maybe"}, "maybe"},
      {{"stray"}, "stray"},        {{"-t", "a"}, "-t"},  // only whole names: no abbreviations
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p;
    Outcome o = ParseInto(p, c.args);
    ASSERT_FALSE(o.status);
    EXPECT_EQ(FlagStopExit(o.status.error()), kExitUsage);
    EXPECT_THAT(o.status.error().text(), HasSubstr(c.problem));
    EXPECT_EQ(o.err, o.status.error().text() + "\nRun `tavrix.exe verb --help` for its flags.\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST(VerbFlags, HelpInAnySpellingPrintsEveryFlagAndStopsWithoutFailing) {
  for (std::string h : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(h);
    Parsed p;
    Outcome o = ParseInto(p, {"-text", "x", h});
    ASSERT_FALSE(o.status);
    EXPECT_EQ(FlagStopExit(o.status.error()), kExitDone);
    EXPECT_THAT(o.out, HasSubstr("does a thing"));
    EXPECT_THAT(o.out, HasSubstr("tavrix.exe verb"));
    for (std::string_view part :
         {std::string_view("--text"), std::string_view("a text flag"), std::string_view("--number"),
          std::string_view("--yes"), kFlagSpellings}) {
      EXPECT_THAT(o.out, HasSubstr(std::string(part)));
    }
    EXPECT_EQ(o.err, "");
  }
  // Any other error is the verb's own.
  EXPECT_EQ(FlagStopExit(Errorf("rk7 down")), std::nullopt);
}

TEST(VerbFlags, OnlyLongFlagNamesGainADashAndNothingAfterTheEndOfFlags) {
  auto app = NewVerbFlags("verb", "");
  std::string text;
  app->add_option("--text", text, "");
  const std::vector<std::string> in = {"-text", "-text=v", "-x", "-", "--text", "--", "-text"};
  EXPECT_EQ(WithDoubleDashes(*app, in),
            (std::vector<std::string>{"--text", "--text=v", "-x", "-", "--text", "--", "-text"}));
}

}  // namespace
}  // namespace tavrix::ops
