#include "ops/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>

namespace tavrix::ops {
namespace {

// Names a verb's help after the whole command: "Usage: tavrix.exe probe [OPTIONS]".
class VerbFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (app->get_parent() != nullptr) name = app->get_parent()->get_name() + " " + name;
    return CLI::Formatter::make_usage(app, std::move(name));
  }
};

}  // namespace

std::optional<int> FlagStopExit(const Error& err) {
  const FlagStop* stop = err.As<FlagStop>();
  if (stop == nullptr) return std::nullopt;
  return stop->help ? kExitDone : kExitUsage;
}

void SetVerbHelp(CLI::App& app) {
  app.footer(std::string(kFlagSpellings));
  // A flag given twice keeps the last value, as scripts that append an override expect.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_help_flag("-h,--help", "Print this help and exit (nothing else is done)");
  app.formatter(std::make_shared<VerbFormatter>());
}

std::unique_ptr<CLI::App> NewVerbFlags(const std::string& verb, const std::string& about) {
  auto app = std::make_unique<CLI::App>(about, "tavrix.exe " + verb);
  SetVerbHelp(*app);
  return app;
}

std::vector<std::string> WithDoubleDashes(const CLI::App& app, std::span<const std::string> args) {
  std::vector<std::string> longs = {"help"};
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& n : o->get_lnames()) longs.push_back(n);
  }
  std::vector<std::string> out;
  bool flags_end = false;
  for (const std::string& a : args) {
    if (a == "--") flags_end = true;
    const bool one_dash = a.size() > 2 && a[0] == '-' && a[1] != '-';
    if (!flags_end && one_dash) {
      const std::string name =
          a.substr(1, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 1);
      if (std::find(longs.begin(), longs.end(), name) != longs.end()) {
        out.push_back("-" + a);
        continue;
      }
    }
    out.push_back(a);
  }
  return out;
}

Error FlagProblem(const CLI::App& app, std::string problem, std::FILE* err) {
  fmt::print(err, "{}\nRun `{} --help` for its flags.\n", problem, app.get_name());
  std::fflush(err);
  return Error(std::move(problem)).WithDetail(FlagStop(false));
}

void ParseArgs(CLI::App& app, const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"tavrix"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ExtrasError&) {
    // CLI11 names them last first; the operator typed them first first.
    const CLI::App* where = &app;
    for (const CLI::App* sub : app.get_subcommands()) where = sub;
    std::string list;
    for (const std::string& r : where->remaining()) list += (list.empty() ? "" : " ") + r;
    throw CLI::ExtrasError("not a flag or value of this verb: " + list,
                           CLI::ExitCodes::ExtrasError);
  }
}

Status ParseVerbFlags(CLI::App& app, std::span<const std::string> args, std::FILE* out,
                      std::FILE* err) {
  try {
    ParseArgs(app, WithDoubleDashes(app, args));
  } catch (const CLI::CallForHelp&) {
    fmt::print(out, "{}", app.help());
    std::fflush(out);
    return Fail(Error("help requested").WithDetail(FlagStop(true)));
  } catch (const CLI::ParseError& e) {
    return Fail(FlagProblem(app, e.what(), err));
  }
  return Ok();
}

}  // namespace tavrix::ops
