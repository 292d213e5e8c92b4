// Wiring: the running agent as one object. It builds every shared object once, in a fixed
// order, owns them for the whole run, registers the long-running loops and runs them under
// supervision until the stop, then shuts down in a fixed order.
//
//   auto wiring = Wiring::Build(exe_dir, {.interactive = true});
//   if (!wiring) ...;             // the error text is the whole fatal line
//   (*wiring)->Run(stop_token);   // returns after the shutdown
//
// Members are declared in the order they are built, so they are destroyed in reverse: the
// loops first (joined), the log set-up last.
//
// Thread-safety: Build, Run and the destructor belong to one thread. While Run runs, the
// loops share the clients, the store and the spool from their own threads; those objects are
// safe for concurrent use.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "backend/client.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "checkin/agent.h"
#include "checkin/dispatch.h"
#include "checkin/health.h"
#include "cmd/adapters.h"
#include "commands/orders.h"
#include "commands/update_cmd.h"
#include "config/bootstrap.h"
#include "config/remote.h"
#include "config/runtime.h"
#include "config/secrets.h"
#include "logging/setup.h"
#include "logship/shipper.h"
#include "net/http.h"
#include "poll/applier.h"
#include "poll/holds.h"
#include "poll/poller.h"
#include "poll/terms_sync.h"
#include "rk7/client.h"
#include "rk7/pin.h"
#include "spool/pusher.h"
#include "spool/spool.h"
#include "state/store.h"
#include "svc/loop_group.h"
#include "update/version_check.h"

namespace tavrix::cmd {

class Wiring {
 public:
  struct Options {
    // Copies the log to standard output.
    bool interactive = false;
    // Times the loops and their restart delays; null means the system clock.
    Clock* clock = nullptr;
  };

  // Builds everything beside the executable directory `dir`: the log in "logs", the
  // configuration and secrets from `dir`, the state store and the spool in "data" (created
  // with mode 0700). Start-up records go to the log as they happen. On failure the error's
  // text is the complete fatal line, for example "cannot read tavrix.yaml — run `tavrix.exe
  // enroll` first (<cause>)", the cause is reachable through it, and whatever was already
  // built is destroyed again (the log file is closed, the store closed).
  static Result<std::unique_ptr<Wiring>> Build(const std::filesystem::path& dir, Options options);

  ~Wiring();
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  // Starts every loop, waits until `st` fires, logs "shutting down", waits (without a time
  // limit) until every loop has returned, closes the state store (its error ignored) and
  // closes the log set-up. Call once.
  void Run(std::stop_token st);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const log::Logger& logger() const { return logger_; }
  // What the heartbeat will report: RK7's status and the poller's counters.
  const checkin::Health& health() const { return *health_; }
  // The loop group: every loop of the agent is registered by Build; a loop added before Run
  // runs with them.
  svc::LoopGroup& loops() { return *loops_; }

 private:
  Wiring(std::filesystem::path dir, Options options);

  // The start-up steps, in the order Build runs them; each stops the start-up on failure.
  Status OpenLog();
  Status LoadConfiguration();
  void ApplyRemoteLogSettings();
  void BuildRK7Client();
  void BuildBackendClient();
  Status OpenStorage();
  void BuildLoopObjects();
  void RegisterCommandHandlers();
  void RegisterLoops();

  const std::filesystem::path dir_;
  const std::filesystem::path data_dir_;
  const Options options_;
  Clock& clock_;

  std::unique_ptr<logging::Setup> log_setup_;
  log::Logger logger_;
  config::Bootstrap bootstrap_;
  config::Secrets secrets_;
  net::ProxySettings proxy_;  // for every request that leaves the venue
  config::Remote remote_;
  std::optional<config::Runtime> runtime_;
  std::shared_ptr<rk7::Pinner> pinner_;
  std::shared_ptr<rk7::Client> rk7_client_;
  std::optional<backend::Client> backend_client_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<spool::Spool> spool_;
  std::optional<checkin::Health> health_;
  std::optional<HealthStatusSink> health_sink_;
  std::optional<BackendHoldsSender> holds_sender_;
  std::optional<poll::HoldsReporter> holds_;
  std::optional<StoreTermsSource> store_terms_;
  std::optional<poll::DiscountApplier> applier_;
  std::optional<poll::Poller> poller_;
  std::optional<BackendSpoolSender> spool_sender_;
  std::optional<spool::Pusher> pusher_;
  std::optional<BackendLogSender> log_sender_;
  std::optional<SetupShipLevel> ship_level_;
  // Shared with the log set-up's sink slot, which may outlive the wiring's other members.
  std::shared_ptr<logship::Shipper> shipper_;
  std::optional<checkin::Dispatcher> dispatcher_;
  std::optional<ApplierPercentPlacer> percent_placer_;
  std::optional<commands::OrderCommands> order_commands_;
  std::optional<commands::UpdateCommand> update_command_;
  std::optional<checkin::Agent> agent_;
  std::optional<BackendTermsSource> terms_source_;
  std::optional<poll::TermSync> term_sync_;
  std::optional<update::VersionChecker> version_checker_;
  // Last: destroyed first, so no loop outlives an object it uses.
  std::optional<svc::LoopGroup> loops_;
};

}  // namespace tavrix::cmd
