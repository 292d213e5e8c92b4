#include "cmd/verbs.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "cmd/apply_update.h"
#include "config/build_info.h"
#include "ops/cli.h"
#include "ops/creds.h"
#include "ops/diagnostics.h"
#include "ops/enroll.h"
#include "ops/logs.h"
#include "ops/probe.h"
#include "ops/status.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/service.h"
#include "platform/sysinfo.h"
#include "svc/service.h"

namespace tavrix::cmd {
namespace {

// What each verb's flags were parsed into.
struct Parsed {
  ops::EnrollFlags enroll;
  ops::SetRK7CredsFlags creds;
  ops::ProbeFlags probe;
  ops::status::StatusFlags status;
  ops::DiagnosticsFlags diagnostics;
  ops::LogsFlags logs;
  std::string help_verb;
};

// A verb's handler gets the verb as typed, the arguments after it and what its flags were
// parsed into; it returns the exit code or ends the process through Fatal.
using VerbHandler = int (*)(std::string_view verb, std::span<const std::string> args,
                            const Parsed& parsed);

int RunVerb(std::string_view, std::span<const std::string>, const Parsed&) {
  std::stop_source stop;
  {
    platform::StopOnInterrupt interrupts(stop);
    RunTavrix(stop.get_token(), true);
  }
  return 0;
}

int RunAsService() {
  auto handle = svc::New([](std::stop_token st) {
    RunTavrix(st, false);
    // The service manager counts only a failed process as a reason to start it again.
    if (!st.stop_requested()) FatalText("the agent ended without a stop request");
  });
  if (!handle) Fatal("service init failed: {}", handle.error().text());
  if (auto st = (*handle)->Run(); !st) Fatal("service run failed: {}", st.error().text());
  std::fflush(stdout);
  std::fflush(stderr);
  // The run may still be finishing after the stop limit; the process ends regardless.
  std::_Exit(0);
}

int ServiceVerb(std::string_view verb, std::span<const std::string>, const Parsed&) {
  const std::string name(verb);
  if (auto st = svc::Control(name); !st) Fatal("service {} failed: {}", name, st.error().text());
  fmt::print("service {}: OK\n", name);
  return 0;
}

// Stops the service when it runs, then starts it.
int RestartVerb(std::string_view, std::span<const std::string>, const Parsed&) {
  svc::Manager manager;
  if (manager.Running()) {
    if (auto st = manager.Stop(); !st) Fatal("service restart failed: {}", st.error().text());
  }
  if (auto st = manager.Start(); !st) Fatal("service restart failed: {}", st.error().text());
  fmt::print("service restart: OK\n");
  return 0;
}

int VersionVerb(std::string_view, std::span<const std::string>, const Parsed&) {
  fmt::print("{}\n", config::kBuildVersion);
  return 0;
}

// The service manager's view; a service that cannot be queried counts as not installed.
ops::status::ServiceState QueryService(svc::Manager& manager) {
  if (!manager.Installed()) return ops::status::ServiceState::kNotInstalled;
  return manager.Running() ? ops::status::ServiceState::kRunning
                           : ops::status::ServiceState::kStopped;
}

ops::status::Inputs StatusInputs() {
  svc::Manager manager;
  return {.dir = platform::ExecutableDir(),
          .now = SystemClock().Now(),
          .service = QueryService(manager)};
}

// Exit 0 when all is well, 3 when something needs attention.
int StatusVerb(std::string_view, std::span<const std::string>, const Parsed& p) {
  std::string out, err;
  const int code = ops::status::Run(p.status, StatusInputs(), &out, &err);
  (void)platform::WriteText(stdout, out);
  (void)platform::WriteText(stderr, err);
  return code;
}

int EnrollVerb(std::string_view, std::span<const std::string>, const Parsed& p) {
  if (auto st = ops::enroll(p.enroll, ops::ProcessEnv()); !st) {
    Fatal("enroll failed: {}", st.error());
  }
  return 0;
}

int SetRK7CredsVerb(std::string_view, std::span<const std::string>, const Parsed& p) {
  if (auto st = ops::setRK7Creds(p.creds, ops::ProcessEnv()); !st) {
    Fatal("set-rk7-creds failed: {}", st.error());
  }
  return 0;
}

int ProbeVerb(std::string_view, std::span<const std::string>, const Parsed& p) {
  const ops::VerbEnv env = ops::ProcessEnv();
  if (auto st = ops::probe(p.probe, stdout, &env); !st) Fatal("probe failed: {}", st.error());
  return 0;
}

int DiagnosticsVerb(std::string_view, std::span<const std::string>, const Parsed& p) {
  svc::Manager manager;
  ops::DiagnosticsInputs in{.env = ops::ProcessEnv(), .status = StatusInputs()};
  in.service_name = svc::kServiceName;
  if (auto registration = manager.QueryStatus(); !registration) {
    in.service_state = "not installed (" + registration.error().text() + ")";
  } else if (*registration == platform::ServiceStatus::kRunning) {
    in.service_state = "running";
  } else if (*registration == platform::ServiceStatus::kStopped) {
    in.service_state = "stopped";
  } else {
    in.service_state = "unknown";
  }
  if (auto st = ops::diagnostics(p.diagnostics, in, stdout); !st) {
    Fatal("diagnostics failed: {}", st.error());
  }
  return 0;
}

int LogsVerb(std::string_view, std::span<const std::string>, const Parsed& p) {
  std::stop_source stop;
  Status st;
  {
    platform::StopOnInterrupt interrupts(stop);
    st = ops::logs(p.logs, platform::ExecutableDir(), stdout, stop.get_token());
  }
  if (!st) Fatal("logs failed: {}", st.error());
  return 0;
}

int ApplyUpdateVerb(std::string_view, std::span<const std::string> args, const Parsed&) {
  if (auto st = applyUpdate(args); !st) {
    if (auto code = ops::FlagStopExit(st.error())) return *code;
    Fatal("apply-update failed: {}", st.error());
  }
  return 0;
}

// The listed verbs, in the order the usage line and the help name them.
constexpr std::string_view kUsageVerbs =
    "install|start|stop|restart|remove|enroll|set-rk7-creds|probe|status|diagnostics|logs|run|"
    "version|help";

// Two lines on standard output: the service name with the version, and the verbs.
void PrintUsage() {
  fmt::print("{} {}\n", svc::kServiceName, config::kBuildVersion);
  fmt::print("usage: tavrix.exe {}\n", kUsageVerbs);
  std::fflush(stdout);
}

// How a verb is declared on the command line and run.
struct Verb {
  std::string_view name;
  std::string_view about;
  VerbHandler handler;
  // Declares the verb's flags, bound to `parsed`; null: it takes none.
  void (*flags)(CLI::App& app, Parsed* parsed) = nullptr;
  bool extras_ignored = false;  // further arguments are ignored rather than refused
  bool hidden = false;          // started by the agent itself, not listed
  bool own_parser = false;      // its arguments go to the handler unparsed
};

const Verb kVerbs[] = {
    {"install", "Install the agent as a service (starting this executable).", ServiceVerb},
    {"start", "Start the installed service.", ServiceVerb},
    {"stop", "Stop the service and wait for the agent to end.", ServiceVerb},
    {"restart", "Stop the service when it runs, then start it.", RestartVerb},
    {"remove", "Remove the service; the files beside the executable stay.", ServiceVerb},
    {"enroll", ops::kEnrollAbout, EnrollVerb,
     [](CLI::App& app, Parsed* p) { ops::AddEnrollFlags(app, &p->enroll); }},
    {"set-rk7-creds", ops::kSetRK7CredsAbout, SetRK7CredsVerb,
     [](CLI::App& app, Parsed* p) { ops::AddSetRK7CredsFlags(app, &p->creds); }},
    {"probe", ops::kProbeAbout, ProbeVerb,
     [](CLI::App& app, Parsed* p) { ops::AddProbeFlags(app, &p->probe); }},
    {"status", ops::status::kStatusAbout, StatusVerb,
     [](CLI::App& app, Parsed* p) { ops::status::AddStatusFlags(app, &p->status); }},
    {"diagnostics", ops::kDiagnosticsAbout, DiagnosticsVerb,
     [](CLI::App& app, Parsed* p) { ops::AddDiagnosticsFlags(app, &p->diagnostics); }},
    {"logs", ops::kLogsAbout, LogsVerb,
     [](CLI::App& app, Parsed* p) { ops::AddLogsFlags(app, &p->logs); }},
    {.name = "run",
     .about = "Run the agent in this console until Ctrl+C.",
     .handler = RunVerb,
     .extras_ignored = true},
    {.name = "version",
     .about = "Print the build version.",
     .handler = VersionVerb,
     .extras_ignored = true},
    {.name = "apply-update",
     .about = "Replace the installed executable (started by the agent itself).",
     .handler = ApplyUpdateVerb,
     .hidden = true,
     .own_parser = true},
};

// The whole command line: every verb a subcommand, `help [verb]`, --help and --version.
std::unique_ptr<CLI::App> NewCommandLine(Parsed* parsed) {
  auto app = std::make_unique<CLI::App>(
      fmt::format("{} {}: the Pellar agent beside the r_keeper 7 cash server. Exit codes: 0 done, "
                  "1 failed, 2 bad usage, 3 `status` needs attention.",
                  svc::kServiceName, config::kBuildVersion),
      "tavrix.exe");
  ops::SetVerbHelp(*app);
  app->set_version_flag("--version", std::string(config::kBuildVersion),
                        "Print the build version and exit");
  app->require_subcommand(0, 1);
  for (const Verb& v : kVerbs) {
    CLI::App* sub = app->add_subcommand(std::string(v.name), std::string(v.about));
    ops::SetVerbHelp(*sub);
    if (v.flags != nullptr) v.flags(*sub, parsed);
    if (v.extras_ignored) sub->allow_extras();
    if (v.hidden) sub->group("");
    if (v.own_parser) {
      sub->prefix_command();
      sub->set_help_flag();
    }
  }
  CLI::App* help = app->add_subcommand("help", "Print what every verb does, or one verb's flags.");
  ops::SetVerbHelp(*help);
  help->add_option("verb", parsed->help_verb, "the verb to explain");
  return app;
}

// Edits from `a` to `b` (insertions, deletions, changes, swaps of neighbours), for the
// suggestion after an unknown verb.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "unknown verb "x"" and the nearest listed verb, when one is near: letter case aside, one
// edit away for every three letters typed (at least one), or starting with what was typed.
std::string UnknownVerb(std::string_view verb) {
  const std::string lower = text::AsciiLower(verb);
  std::string best, prefixed;
  size_t best_distance = SIZE_MAX;
  for (const Verb& v : kVerbs) {
    if (v.hidden) continue;
    const size_t d = Distance(lower, v.name);
    if (d < best_distance) {
      best = std::string(v.name);
      best_distance = d;
    }
    if (prefixed.empty() && lower.size() >= 3 && v.name.starts_with(lower)) {
      prefixed = std::string(v.name);
    }
  }
  std::string out = fmt::format("unknown verb {}", text::QuoteText(verb));
  const std::string suggestion =
      best_distance <= std::max<size_t>(1, lower.size() / 3) ? best : prefixed;
  if (!suggestion.empty()) {
    return out + fmt::format(" — did you mean {}? (`tavrix.exe help` lists the verbs)",
                             text::QuoteText(suggestion));
  }
  return out + " — `tavrix.exe help` lists the verbs";
}

const Verb* FindVerb(std::string_view name) {
  for (const Verb& v : kVerbs) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

void PrintText(std::FILE* f, const std::string& s) {
  (void)platform::WriteText(f, s);
  std::fflush(f);
}

}  // namespace

void FatalText(const std::string& msg) {
  std::fflush(stdout);
  (void)platform::WriteText(stderr, msg + "\n");
  std::_Exit(1);
}

int Main(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? "" : args[0];
  if (verb.empty()) {
    if (platform::IsInteractive()) {
      PrintUsage();
      fmt::print("Run `tavrix.exe help` for what each verb does.\n");
      return ops::kExitDone;
    }
    return RunAsService();
  }
  if (!verb.starts_with('-') && verb != "help" && FindVerb(verb) == nullptr) {
    PrintText(stderr, UnknownVerb(verb) + "\n");
    PrintUsage();
    return ops::kExitUsage;
  }

  const Verb* v = FindVerb(verb);
  if (v != nullptr && v->own_parser) {
    return v->handler(verb, std::span(args).subspan(1), Parsed{});
  }
  Parsed parsed;
  auto app = NewCommandLine(&parsed);
  // The one-dash forms of the flags of the verb (or, before any verb, of the whole line).
  std::vector<std::string> line;
  if (verb.starts_with('-')) {
    line = ops::WithDoubleDashes(*app, args);
  } else {
    line = ops::WithDoubleDashes(*app->get_subcommand(verb), std::span(args).subspan(1));
    line.insert(line.begin(), verb);
  }
  try {
    ops::ParseArgs(*app, line);
  } catch (const CLI::CallForHelp&) {
    CLI::App* shown = app.get();
    for (CLI::App* sub : app->get_subcommands()) shown = sub;
    PrintText(stdout, shown->help());
    return ops::kExitDone;
  } catch (const CLI::CallForVersion&) {
    fmt::print("{}\n", config::kBuildVersion);
    return ops::kExitDone;
  } catch (const CLI::ParseError& e) {
    const std::string name = v != nullptr ? "tavrix.exe " + verb : std::string("tavrix.exe");
    PrintText(stderr, fmt::format("{}\nRun `{} --help` for its flags.\n", e.what(), name));
    return ops::kExitUsage;
  }

  if (verb == "help") {
    if (parsed.help_verb.empty()) {
      // Not app->help(): with the `help` verb parsed, that would explain `help` itself.
      PrintText(stdout, app->get_formatter()->make_help(app.get(), app->get_name(),
                                                        CLI::AppFormatMode::Normal));
      return ops::kExitDone;
    }
    const Verb* about = FindVerb(parsed.help_verb);
    if (about == nullptr || about->hidden) {
      PrintText(stderr, UnknownVerb(parsed.help_verb) + "\n");
      return ops::kExitUsage;
    }
    PrintText(stdout, app->get_subcommand(std::string(about->name))->help());
    return ops::kExitDone;
  }
  if (v == nullptr) {
    PrintUsage();
    return ops::kExitUsage;
  }
  return v->handler(verb, std::span(args).subspan(1), parsed);
}

}  // namespace tavrix::cmd
