#include "cmd/verbs.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/build_info.h"
#include "platform/interrupt.h"
#include "platform/service.h"
#include "svc/service.h"

namespace tavrix::cmd {
namespace {

int RunVerb() {
  std::stop_source stop;
  {
    platform::StopOnInterrupt interrupts(stop);
    RunTavrix(stop.get_token(), true);
  }
  return 0;
}

int RunAsService() {
  auto handle = svc::New([](std::stop_token st) { RunTavrix(st, false); });
  if (!handle) Fatal("service init failed: {}", handle.error().text());
  if (auto st = (*handle)->Run(); !st) Fatal("service run failed: {}", st.error().text());
  std::fflush(stdout);
  std::fflush(stderr);
  // The run may still be finishing after the stop limit; the process ends regardless.
  std::_Exit(0);
}

int ServiceVerb(const std::string& verb) {
  if (auto st = svc::Control(verb); !st) Fatal("service {} failed: {}", verb, st.error().text());
  fmt::print("service {}: OK\n", verb);
  return 0;
}

}  // namespace

void PrintUsage() {
  fmt::print("{} {}\n", svc::kServiceName, config::kBuildVersion);
  fmt::print(
      "usage: tavrix.exe install|start|stop|remove|enroll|set-rk7-creds|probe|run|version\n");
  std::fflush(stdout);
}

void FatalText(const std::string& msg) {
  std::fflush(stdout);
  std::fputs((msg + "\n").c_str(), stderr);
  std::fflush(stderr);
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
  if (verb == "install" || verb == "start" || verb == "stop" || verb == "remove")
    return ServiceVerb(verb);
  if (verb == "run") return RunVerb();
  if (verb == "version") {
    fmt::print("{}\n", config::kBuildVersion);
    return 0;
  }
  PrintUsage();
  return 2;
}

}  // namespace tavrix::cmd
