#include "cmd/verbs.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "cmd/apply_update.h"
#include "config/build_info.h"
#include "ops/creds.h"
#include "ops/enroll.h"
#include "ops/probe.h"
#include "ops/status.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/service.h"
#include "platform/sysinfo.h"
#include "svc/service.h"

namespace tavrix::cmd {
namespace {

// A verb's handler gets the verb as typed and the arguments after it; it returns the exit
// code or ends the process through Fatal.
using VerbHandler = int (*)(std::string_view verb, std::span<const std::string> args);

int RunVerb(std::string_view, std::span<const std::string>) {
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

int ServiceVerb(std::string_view verb, std::span<const std::string>) {
  const std::string name(verb);
  if (auto st = svc::Control(name); !st) Fatal("service {} failed: {}", name, st.error().text());
  fmt::print("service {}: OK\n", name);
  return 0;
}

int VersionVerb(std::string_view, std::span<const std::string>) {
  fmt::print("{}\n", config::kBuildVersion);
  return 0;
}

// The service manager's view; a service that cannot be queried counts as not installed.
ops::status::ServiceState QueryService(svc::Manager& manager) {
  if (!manager.Installed()) return ops::status::ServiceState::kNotInstalled;
  return manager.Running() ? ops::status::ServiceState::kRunning
                           : ops::status::ServiceState::kStopped;
}

// Exit 0 when all is well, 3 when something needs attention, 2 on a usage error.
int StatusVerb(std::string_view, std::span<const std::string> args) {
  svc::Manager manager;
  const ops::status::Inputs in{.Dir = platform::ExecutableDir(),
                               .Now = SystemClock().Now(),
                               .Service = QueryService(manager)};
  std::string out, err;
  const int code = ops::status::Run(args, in, &out, &err);
  (void)platform::WriteText(stdout, out);
  (void)platform::WriteText(stderr, err);
  return code;
}

int EnrollVerb(std::string_view, std::span<const std::string> args) {
  if (auto st = ops::enroll(args, ops::ProcessEnv()); !st) Fatal("enroll failed: {}", st.error());
  return 0;
}

int SetRK7CredsVerb(std::string_view, std::span<const std::string> args) {
  if (auto st = ops::setRK7Creds(args, ops::ProcessEnv()); !st) {
    Fatal("set-rk7-creds failed: {}", st.error());
  }
  return 0;
}

int ProbeVerb(std::string_view, std::span<const std::string> args) {
  if (auto st = ops::probe(args, stdout); !st) Fatal("probe failed: {}", st.error());
  return 0;
}

int ApplyUpdateVerb(std::string_view, std::span<const std::string> args) {
  if (auto st = applyUpdate(args); !st) Fatal("apply-update failed: {}", st.error());
  return 0;
}

// Every verb, matched exactly and case-sensitively against the first argument.
struct Verb {
  std::string_view name;
  VerbHandler handler;
};
// clang-format off
constexpr Verb kVerbs[] = {
    {"install", ServiceVerb},
    {"start",   ServiceVerb},
    {"stop",    ServiceVerb},
    {"remove",  ServiceVerb},
    {"run",     RunVerb},
    {"version", VersionVerb},
    {"enroll",        EnrollVerb},
    {"set-rk7-creds", SetRK7CredsVerb},
    {"probe",         ProbeVerb},
    {"status",        StatusVerb},
    {"apply-update",  ApplyUpdateVerb},
};
// clang-format on

// Two lines on standard output: the service name with the version, and the verbs.
void PrintUsage() {
  fmt::print("{} {}\n", svc::kServiceName, config::kBuildVersion);
  fmt::print(
      "usage: tavrix.exe "
      "install|start|stop|remove|enroll|set-rk7-creds|probe|status|run|version\n");
  std::fflush(stdout);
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
      return 0;
    }
    return RunAsService();
  }
  for (const Verb& v : kVerbs) {
    if (v.name == verb) return v.handler(verb, std::span(args).subspan(1));
  }
  PrintUsage();
  return 2;
}

}  // namespace tavrix::cmd
