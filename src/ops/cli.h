// The command line's shared rules: the exit codes, the spellings every flag accepts, and the
// parse of one verb's flags with CLI11.
//
//   EnrollFlags f;
//   auto app = NewVerbFlags("enroll", kEnrollAbout);
//   AddEnrollFlags(*app, &f);
//   TAVRIX_RETURN_IF_ERROR(ParseVerbFlags(*app, args, stdout, stderr));
//
// A flag is written --name value or --name=value; -name value and -name=value work too (the
// one-dash forms older scripts use). A yes/no flag alone means yes; --name=false says no.
//
// Thread-safety: plain functions; an App is used by one thread at a time.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace CLI {
class App;
}

namespace tavrix::ops {

// Exit codes of every verb.
inline constexpr int kExitDone = 0;       // the verb did what it was asked
inline constexpr int kExitFailed = 1;     // it failed; why is on standard error
inline constexpr int kExitUsage = 2;      // the command line was wrong; nothing was done
inline constexpr int kExitAttention = 3;  // `status`: something needs the operator

// The last lines of every verb's help.
inline constexpr std::string_view kFlagSpellings =
    "Flags are written --name value or --name=value; -name value and -name=value work too.";

// What stopped a verb before it did anything, riding on the error it returns: help was asked
// for and printed, or the command line was wrong and the problem was printed.
struct FlagStop : ErrorDetail {
  explicit FlagStop(bool help_shown) : help(help_shown) {}
  bool help;
};
// kExitDone for shown help, kExitUsage for a flag problem, nothing for any other error.
std::optional<int> FlagStopExit(const Error& err);

// An empty flag set for `verb`, named "tavrix.exe <verb>" in its help, with kFlagSpellings
// as the footer.
std::unique_ptr<CLI::App> NewVerbFlags(const std::string& verb, const std::string& about);
// The footer and the naming of NewVerbFlags, for a verb declared as a subcommand.
void SetVerbHelp(CLI::App& app);

// `args` with "-name" and "-name=value" given two dashes where `name` is a long flag of `app`
// (or "help"); every other argument as it is, and all after "--".
std::vector<std::string> WithDoubleDashes(const CLI::App& app, std::span<const std::string> args);

// CLI11's parse of `args` (the arguments after the program's name) as they are; throws
// CLI11's exceptions, arguments that are no flag of the verb as ExtrasError with "not a flag
// or value of this verb: <arguments in order>".
void ParseArgs(CLI::App& app, const std::vector<std::string>& args);

// Parses `args` (the arguments after the verb) into the flags declared on `app`. Help (-h,
// --help, -help): the help goes to `out` and the error carries FlagStop{true}. A wrong
// command line: the problem and "Run `tavrix.exe <verb> --help` for its flags." go to `err`
// and the error (the problem's text) carries FlagStop{false}.
Status ParseVerbFlags(CLI::App& app, std::span<const std::string> args, std::FILE* out,
                      std::FILE* err);

// The error for a flag value the flag set accepted but the verb cannot use; written to `err`
// like a parse problem.
Error FlagProblem(const CLI::App& app, std::string problem, std::FILE* err);

}  // namespace tavrix::ops
