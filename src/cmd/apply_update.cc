#include "cmd/apply_update.h"

#include <CLI/CLI.hpp>
#include <utility>

#include "base/log.h"
#include "ops/cli.h"
#include "svc/service.h"

namespace tavrix::cmd {
namespace {

// Each line goes out at once: the applier may be stopped or killed at any moment.
class StdoutLines : public logging::LineOutput {
 public:
  void WriteLine(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

// A duration flag ("5s", "3m", "1m30s"): the text checked by the parser, the value set after.
void DurationFlag(CLI::App& app, const std::string& name, Duration* target, std::string help) {
  app.add_option_function<std::string>(
         name,
         [name, target](const std::string& v) {
           auto d = update::parseDuration(v);
           if (!d) throw CLI::ValidationError(name, d.error().text());
           *target = *d;
         },
         std::move(help))
      ->type_name("DURATION");
}

}  // namespace

Result<ApplyUpdateOptions> parseApplyUpdate(std::span<const std::string> args, std::FILE* err) {
  ApplyUpdateOptions o;
  std::string target, data_dir;
  auto app = ops::NewVerbFlags("apply-update",
                               "Replace the installed executable with this one (started by the "
                               "agent itself after it staged an update).");
  app->add_option("--target", target, "installed binary to replace");
  app->add_option("--data-dir", data_dir, "agent data directory");
  app->add_option("--version", o.version, "version being installed");
  app->add_option("--pid", o.pid, "pid of the agent being replaced");
  DurationFlag(*app, "--settle", &o.settle,
               "grace period for the agent to post its command result");
  DurationFlag(*app, "--health-wait", &o.health_wait, "how long the new build has to check in");
  TAVRIX_RETURN_IF_ERROR(ops::ParseVerbFlags(*app, args, stdout, err));
  if (target.empty() || data_dir.empty() || o.version.empty()) {
    return Failf("--target, --data-dir and --version are required");
  }
  // Paths arrive as UTF-8 on every platform.
  o.target = std::filesystem::path(std::u8string(target.begin(), target.end()));
  o.data_dir = std::filesystem::path(std::u8string(data_dir.begin(), data_dir.end()));
  return o;
}

Status applyUpdate(std::span<const std::string> args, const ApplyUpdateDeps& deps) {
  TAVRIX_ASSIGN_OR_RETURN(ApplyUpdateOptions o,
                          parseApplyUpdate(args, deps.err ? deps.err : stderr));

  std::shared_ptr<logging::LineOutput> out = deps.out;
  if (!out) out = std::make_shared<StdoutLines>();
  const log::Logger log =
      log::Logger(std::make_shared<logging::JsonHandler>(
                      std::move(out), std::make_shared<const logging::LevelGate>(log::kInfo)))
          .With({{"applier", o.version}});

  const std::u8string target_text = o.target.u8string();
  log.Info("applying update",
           {{"target", std::string(target_text.begin(), target_text.end())}, {"pid", o.pid}});
  svc::Manager manager;
  platform::ServiceControl& service = deps.service ? *deps.service : manager;
  const update::ApplyParams params{.target = o.target,
                                   .staged = deps.staged,
                                   .data_dir = o.data_dir,
                                   .version = o.version,
                                   .pid = o.pid,
                                   .settle = o.settle,
                                   .health_wait = o.health_wait};
  if (Status st = update::Apply(params, log, service, deps.clock ? *deps.clock : SystemClock());
      !st) {
    log.Error("update did not complete", {{"error", st.error()}});
    return st;
  }
  log.Info("update complete");
  return Ok();
}

}  // namespace tavrix::cmd
