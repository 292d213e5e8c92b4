#include "cmd/wiring.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include "commands/builtin.h"
#include "commands/refs.h"
#include "config/build_info.h"
#include "config/proxy.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sealer.h"
#include "platform/sysinfo.h"
#include "state/status_file.h"

namespace tavrix::cmd {
namespace {

// Blocks until the stop is requested.
constexpr char kNoBootstrap[] = "cannot read tavrix.yaml — run `tavrix.exe enroll` first";
constexpr char kBadBootstrap[] = "tavrix.yaml must be fixed";
constexpr char kNoSecrets[] = "cannot read secrets — run `tavrix.exe enroll` first";

// Whether nothing may be created in `dir`: a read-only mount, or a folder we may not write.
bool FolderReadOnly(const std::filesystem::path& dir) {
  const std::filesystem::path probe =
      dir / (".write-test-" + std::to_string(platform::CurrentProcessId()));
  std::FILE* f = platform::OpenFile(probe, "wb");
  if (f == nullptr) return errno == EROFS || errno == EACCES || errno == EPERM;
  std::fclose(f);
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return false;
}

// The agent that wrote the status file in `data_dir`, when it still runs from this
// executable; 0 when there is none.
int64_t RunningAgentPid(const std::filesystem::path& data_dir) {
  auto st = state::ReadStatusFile(data_dir);
  if (!st || st->Pid <= 0) return 0;
  const platform::ProcessIdentity id =
      platform::CheckProcess(st->Pid, st->ProcessStart, platform::ExecutablePath());
  return id == platform::ProcessIdentity::kSame || id == platform::ProcessIdentity::kUnknown
             ? st->Pid
             : 0;
}

}  // namespace

Wiring::Wiring(std::filesystem::path dir, Options options)
    : dir_(std::move(dir)),
      data_dir_(dir_ / "data"),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()) {}

Wiring::~Wiring() = default;

Result<std::unique_ptr<Wiring>> Wiring::Build(const std::filesystem::path& dir, Options options) {
  std::unique_ptr<Wiring> w(new Wiring(dir, options));
  TAVRIX_RETURN_IF_ERROR(w->OpenLog());
  TAVRIX_RETURN_IF_ERROR(w->LoadConfiguration());
  w->ApplyRemoteLogSettings();
  w->BuildRK7Client();
  w->BuildBackendClient();
  TAVRIX_RETURN_IF_ERROR(w->OpenStorage());
  w->BuildLoopObjects();
  w->RegisterCommandHandlers();
  w->RegisterLoops();
  return w;
}

// The log comes first, so every later failure is recorded.
Status Wiring::OpenLog() {
  auto setup = logging::Setup::New(dir_ / "logs", options_.interactive);
  if (!setup) return Fail(Wrapf(setup.error(), "logging init failed: {}", setup.error()));
  log_setup_ = std::move(*setup);
  logger_ = log_setup_->Logger();
  logger_.Info("pellar-rk7-tavrix starting",
               {{"version", std::string(config::kBuildVersion)}, {"dir", dir_.string()}});
  return Ok();
}

// The bootstrap and the secrets, then the data directory and the remote configuration it
// holds (a missing or unreadable one is the empty record), merged into the runtime view.
Status Wiring::LoadConfiguration() {
  config::BootstrapLoad boot = config::LoadBootstrap(dir_);
  if (!boot.Status) {
    // A file that is there but wrong is fixed where it is; enroll would refuse to replace it.
    if (boot.Status.error().As<config::BootstrapInvalid>() != nullptr) {
      logger_.Error(kBadBootstrap, {{"error", boot.Status.error()}});
      return Fail(boot.Status.error());
    }
    logger_.Error(kNoBootstrap, {{"error", boot.Status.error()}});
    return Fail(Wrapf(boot.Status.error(), "{} ({})", kNoBootstrap, boot.Status.error()));
  }
  for (const config::BootstrapWarning& w : boot.Warnings) {
    logger_.Warn(w.Text, {{"key", w.Key}, {"line", static_cast<int64_t>(w.Line)}});
  }
  bootstrap_ = std::move(boot.Bootstrap);

  config::FileSecretStore secret_store(dir_ / config::kSecretsFileName,
                                       platform::NewMachineSealer());
  auto secrets = secret_store.Load();
  if (!secrets) {
    logger_.Error(kNoSecrets, {{"error", secrets.error()}});
    return Fail(Wrapf(secrets.error(), "{} ({})", kNoSecrets, secrets.error()));
  }
  secrets_ = std::move(*secrets);

  if (auto made = platform::MakeDirs(data_dir_, 0700); !made) {
    Error err = state::ReadOnly(made.error())
                    ? Wrapf(made.error(), "cannot create data dir: the folder {} is read-only ({})",
                            dir_.string(), made.error())
                    : Wrapf(made.error(), "cannot create data dir: {}", made.error());
    logger_.Error("cannot create the data folder", {{"dir", data_dir_.string()}, {"error", err}});
    return Fail(std::move(err));
  }
  config::RemoteLoad remote = config::LoadRemoteReporting(data_dir_);
  if (remote.Damage) {
    logger_.Error(
        "remote-config.json is damaged: running without the remote configuration until the "
        "next check-in brings it",
        {{"file", (data_dir_ / config::kRemoteFileName).string()},
         {"error", *remote.Damage},
         {"lost",
          "the backend's settings (intervals, log level, discount settings); tavrix.yaml "
          "and the defaults hold meanwhile"}});
  }
  remote_ = std::move(remote.Remote);
  runtime_.emplace(bootstrap_, remote_);
  // Backend, release and error-report requests leave the venue through the proxy; RK7 is on
  // the venue's network and its client never uses one.
  proxy_ = config::BackendProxy(bootstrap_, secrets_);
  if (!proxy_.url.empty()) {
    logger_.Info("backend requests go through a proxy",
                 {{"proxy", config::ProxyForDisplay(proxy_.url)},
                  {"source", bootstrap_.Backend.Proxy.empty() ? "the machine's proxy setting"
                                                              : "tavrix.yaml backend.proxy"}});
  }
  return Ok();
}

// The log level and error reporting as the remote configuration asks.
void Wiring::ApplyRemoteLogSettings() {
  log_setup_->SetReportProxy(proxy_);
  log_setup_->SetLevel(remote_.LogLevel);
  log_setup_->InitSentry(remote_.SentryDSN, std::string(config::kBuildVersion),
                         config::EnvironmentName(config::kBuildChannel), remote_.VenuePublicID,
                         logger_);
}

// The one RK7 client, pinned to the configured certificate. Without one, the first
// certificate the cash server presents becomes the pin until the process ends: the warning
// below promises exactly that, and a later impostor on the venue's network must not get the
// RK7 login.
void Wiring::BuildRK7Client() {
  if (bootstrap_.RK7.TLSFingerprint.empty()) {
    logger_.Warn(
        "no pinned RK7 TLS fingerprint in tavrix.yaml — first connection will be trusted "
        "blindly (re-enroll to pin)");
  }
  pinner_ = rk7::NewPinner(bootstrap_.RK7.TLSFingerprint, rk7::Pinner::Capture::kFirst);
  rk7_client_ = rk7::NewClient(bootstrap_.RK7.Host, bootstrap_.RK7.Port, secrets_.RK7Login,
                               secrets_.RK7Password, pinner_, std::chrono::seconds(20));
  rk7_client_->SetLog(logger_);
}

// The one backend client. Its token is the one read at start: a rewritten secrets file takes
// effect at the next start.
void Wiring::BuildBackendClient() {
  backend_client_.emplace(
      bootstrap_.Backend.BaseURL, [token = secrets_.AgentToken] { return token; },
      backend::ClientOptions{.proxy = proxy_});
}

// Every failure here ends the process: its Error record goes to the log first, since a
// service has no console to show the fatal line on.
Status Wiring::OpenStorage() {
  auto store = state::Store::Open(data_dir_ / "state.db");
  if (!store) {
    Error err = Wrapf(store.error(), "state db open failed: {}", store.error());
    if (state::Locked(store.error())) {
      if (int64_t pid = RunningAgentPid(data_dir_); pid > 0) {
        err = Wrapf(store.error(),
                    "state db open failed: another tavrix (pid {}) is running in this folder ({})",
                    pid, store.error());
      }
    } else if (state::ReadOnly(store.error()) || FolderReadOnly(data_dir_)) {
      err = Wrapf(store.error(), "state db open failed: the data folder {} is read-only ({})",
                  data_dir_.string(), store.error());
    }
    logger_.Error("cannot open the state database", {{"error", err}});
    return Fail(std::move(err));
  }
  store_ = std::move(*store);
  if (const auto& damage = store_->replacedDamage()) {
    logger_.Error("state.db was damaged and has been recreated empty",
                  {{"file", store_->path().string()},
                   {"error", *damage},
                   {"lost",
                    "the tracked open orders, the stored command results and the discount terms "
                    "mirror"},
                   {"next",
                    "open orders are read afresh from RK7 at the next poll (events already queued "
                    "are not queued twice) and the next terms sync fills the mirror again"}});
  }
  auto spool = spool::Spool::Open(data_dir_ / "spool", clock_);
  if (!spool) {
    Error err = Wrapf(spool.error(), "spool open failed: {}", spool.error());
    logger_.Error("cannot open the spool", {{"error", err}});
    return Fail(std::move(err));
  }
  spool_ = std::move(*spool);
  // Read afresh at every enqueue, so a new remote configuration takes effect at once.
  spool_->SetLimits([this] {
    return spool::Limits{.MaxPendingBytes = runtime_->SpoolMaxPendingBytes(),
                         .MinFreeBytes = runtime_->SpoolMinFreeBytes()};
  });
  return Ok();
}

// The objects behind the loops. They exist before any loop starts.
void Wiring::BuildLoopObjects() {
  health_.emplace(clock_);
  health_sink_.emplace(*health_);
  holds_sender_.emplace(*backend_client_);
  holds_.emplace(poll::HoldsReporter::Deps{.Backend = *holds_sender_,
                                           .RK7 = *rk7_client_,
                                           .Log = logger_,
                                           .Clock = clock_,
                                           .Refresh = std::chrono::seconds(300),
                                           .ParamsRefresh = std::chrono::seconds(600)});
  store_terms_.emplace(*store_);
  applier_.emplace(poll::DiscountApplier::Deps{
      .RK7 = *rk7_client_, .Terms = *store_terms_, .Cfg = *runtime_, .Log = logger_});
  poller_.emplace(poll::Poller::Deps{.RK7 = *rk7_client_,
                                     .State = *store_,
                                     .Spool = *spool_,
                                     .Cfg = *runtime_,
                                     .Status = *health_sink_,
                                     .Clock = clock_,
                                     .Log = logger_,
                                     .Holds = &*holds_,
                                     .Discount = &*applier_});
  // The one place where the pusher gets its sender: the backend client behind the spool's
  // sender interface.
  spool_sender_.emplace(*backend_client_);
  pusher_.emplace(*spool_, *spool_sender_, clock_, logger_);

  // Log shipping: from here on every record the shipping logger produces is buffered for the
  // backend. The shipper logs through the local logger, so its own records never ship.
  log_sender_.emplace(*backend_client_);
  ship_level_.emplace(*log_setup_);
  shipper_ = std::make_shared<logship::Shipper>(
      logship::Shipper::Deps{.sender = *log_sender_,
                             .version = std::string(config::kBuildVersion),
                             .log = log_setup_->LocalLogger(),
                             .levels = &*ship_level_,
                             .clock = clock_});
  log_setup_->SetSink(shipper_);

  dispatcher_.emplace(
      checkin::Dispatcher::Deps{.State = *store_, .Health = *health_, .Log = logger_});
  percent_placer_.emplace(*applier_);
  order_commands_.emplace(commands::OrderCommands::Deps{.RK7 = *rk7_client_,
                                                        .State = *store_,
                                                        .Cfg = *runtime_,
                                                        .Log = logger_,
                                                        .Placer = &*percent_placer_,
                                                        .Clock = clock_});
  update_command_.emplace(
      commands::UpdateCommand::Deps{.Version = std::string(config::kBuildVersion),
                                    .DataDir = data_dir_,
                                    .Cfg = *runtime_,
                                    .Log = logger_,
                                    .Proxy = proxy_});
  agent_.emplace(
      checkin::Agent::Deps{.Backend = *backend_client_,
                           .RK7 = *rk7_client_,
                           .Spool = *spool_,
                           .Cfg = *runtime_,
                           .Health = *health_,
                           .Log = logger_,
                           .LogSetup = log_setup_.get(),
                           .Version = std::string(config::kBuildVersion),
                           .DataDir = data_dir_,
                           .Commands = *dispatcher_,
                           .Clock = clock_,
                           .Random = {},
                           .DrainRate = [this](double rate) { pusher_->SetServerRate(rate); }});
  terms_source_.emplace(*backend_client_);
  term_sync_.emplace(poll::TermSync::Deps{.Backend = *terms_source_,
                                          .State = *store_,
                                          .Cfg = *runtime_,
                                          .Log = logger_,
                                          .Clock = clock_});
  version_checker_.emplace(
      update::VersionChecker::Deps{.manifest_url = bootstrap_.Updates.ManifestURL,
                                   .version = std::string(config::kBuildVersion),
                                   .interval = {},
                                   .log = logger_,
                                   .clock = clock_,
                                   .proxy = proxy_});
}

// The command dispatcher's table: each command type the backend sends mapped to its handler.
// It is filled after every object a handler uses exists and before the loops start, so the
// check-in loop finds it complete.
void Wiring::RegisterCommandHandlers() {
  dispatcher_->Register("PING", commands::PingHandler());
  // A log tail is large and cheap to read again: a redelivery gets a fresh one.
  dispatcher_->Register("SEND_LOGS", commands::SendLogsHandler(log_setup_.get()),
                        checkin::Keep::kNothing);
  dispatcher_->Register("SYNC_TABLES", [this](std::stop_token st, const wire::Command&) {
    return commands::execSyncTables(st, *rk7_client_);
  });
  dispatcher_->Register("READ_REFERENCES", [this](std::stop_token st, const wire::Command&) {
    return commands::execReadReferences(st, *rk7_client_, logger_);
  });
  dispatcher_->Register("CREATE_ORDER", order_commands_->CreateOrderHandler(),
                        checkin::Keep::kResult, order_commands_->CreateOrderSettleHandler());
  dispatcher_->Register("VOID_ORDER", order_commands_->VoidOrderHandler());
  dispatcher_->Register("RECONCILE", order_commands_->ReconcileHandler());
  dispatcher_->Register("UPDATE_AGENT", update_command_->Handler());
}

// Every long-running loop by name; the loop group runs each under supervision.
void Wiring::RegisterLoops() {
  loops_.emplace(logger_, clock_);
  loops_->Add("rk7-poll", [this](std::stop_token st) { poller_->Run(st); });
  loops_->Add("spool-pusher", [this](std::stop_token st) { pusher_->Run(st); });
  loops_->Add("log-shipper", [this](std::stop_token st) { shipper_->Run(st); });
  loops_->Add("table-holds", [this](std::stop_token st) { holds_->Run(st); });
  loops_->Add("checkin", [this](std::stop_token st) { agent_->Run(st); });
  loops_->Add("discount-sync", [this](std::stop_token st) { term_sync_->Run(st); });
  loops_->Add("version-check", [this](std::stop_token st) { version_checker_->Run(st); });
}

void Wiring::Run(std::stop_token st) {
  loops_->Start(st);
  WaitForStop(st);
  logger_.Info("shutting down");
  loops_->Stop();
  (void)store_->Close();
  log_setup_->Close();
}

}  // namespace tavrix::cmd
