// The run wiring: builds every shared object once, starts the named loops under
// supervision, waits for the stop and shuts down in a fixed order.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/verbs.h"
#include "backend/client.h"
#include "cmd/adapters.h"
#include "config/bootstrap.h"
#include "config/build_info.h"
#include "config/remote.h"
#include "config/runtime.h"
#include "config/secrets.h"
#include "logging/setup.h"
#include "platform/fs.h"
#include "platform/sealer.h"
#include "platform/sysinfo.h"
#include "rk7/client.h"
#include "rk7/pin.h"
#include "spool/pusher.h"
#include "spool/spool.h"
#include "state/store.h"
#include "svc/supervise.h"

namespace tavrix::cmd {
namespace {

struct Loop {
  std::string name;
  std::function<void(std::stop_token)> run;
};

// Blocks until the stop is requested.
void AwaitStop(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, st, [] { return false; });
}

}  // namespace

void RunTavrix(std::stop_token st, bool interactive) {
  const std::filesystem::path dir = platform::ExecutableDir();
  const std::string version(config::kBuildVersion);

  // 1-2. The log first, so every later failure is recorded.
  auto setup_or = logging::Setup::New(dir / "logs", interactive);
  if (!setup_or) Fatal("logging init failed: {}", setup_or.error().text());
  std::unique_ptr<logging::Setup> setup = std::move(*setup_or);
  const log::Logger& logger = setup->Logger();
  logger.Info("pellar-rk7-tavrix starting", {{"version", version}, {"dir", dir.string()}});

  // 3. Bootstrap configuration.
  auto boot = config::LoadBootstrap(dir);
  if (!boot.status) {
    logger.Error("cannot read tavrix.yaml — run `tavrix.exe enroll` first",
                 {{"error", boot.status.error()}});
    Fatal("cannot read tavrix.yaml — run `tavrix.exe enroll` first ({})",
          boot.status.error().text());
  }

  // 4. Secrets.
  config::FileSecretStore store(dir / config::kSecretsFileName, platform::NewMachineSealer());
  auto secrets = store.Load();
  if (!secrets) {
    logger.Error("cannot read secrets — run `tavrix.exe enroll` first",
                 {{"error", secrets.error()}});
    Fatal("cannot read secrets — run `tavrix.exe enroll` first ({})", secrets.error().text());
  }

  // 5-7. Data directory, remote configuration, runtime view.
  const std::filesystem::path data_dir = dir / "data";
  if (auto made = platform::MakeDirs(data_dir, 0700); !made)
    Fatal("cannot create data dir: {}", made.error().text());
  config::Remote remote = config::LoadRemote(data_dir);
  config::Runtime runtime(boot.bootstrap, remote);

  // 8-9. Log level and error reporting from the remote configuration.
  setup->SetLevel(remote.LogLevel);
  setup->InitSentry(remote.SentryDSN, version,
                    config::EnvironmentName(config::kBuildChannel), remote.VenuePublicID,
                    logger);

  // 10. An unpinned RK7 certificate is trusted on first use.
  if (boot.bootstrap.RK7.TLSFingerprint.empty()) {
    logger.Warn(
        "no pinned RK7 TLS fingerprint in tavrix.yaml — first connection will be trusted "
        "blindly (re-enroll to pin)");
  }

  // 11-12. The one RK7 client, pinned (or capturing the pin on first use).
  std::shared_ptr<rk7::Pinner> pinner = rk7::NewPinner(boot.bootstrap.RK7.TLSFingerprint);
  std::shared_ptr<rk7::Client> rk7_client =
      rk7::NewClient(boot.bootstrap.RK7.Host, boot.bootstrap.RK7.Port, secrets->RK7Login,
                     secrets->RK7Password, pinner, std::chrono::seconds(20));
  rk7_client->SetLog(logger);

  // 13. The backend client; the token is the one read at start.
  const std::string agent_token = secrets->AgentToken;
  backend::Client backend_client(boot.bootstrap.Backend.BaseURL,
                                 [agent_token] { return agent_token; });

  // 14-15. The state store and the spool.
  auto store_or = state::Store::Open(data_dir / "state.db");
  if (!store_or) Fatal("state db open failed: {}", store_or.error().text());
  std::unique_ptr<state::Store> state_store = std::move(*store_or);
  auto spool_or = spool::Spool::Open(data_dir / "spool");
  if (!spool_or) Fatal("spool open failed: {}", spool_or.error().text());
  std::unique_ptr<spool::Spool> outbound = std::move(*spool_or);

  BackendSpoolSender spool_sender(backend_client);
  spool::Pusher pusher(*outbound, spool_sender, SystemClock(), logger);

  // The long-running loops, each restarted by supervision until the stop.
  std::vector<Loop> loops = {
      {"spool-pusher", [&](std::stop_token s) { pusher.Run(s); }},
  };

  std::mutex done_mu;
  std::condition_variable done_cv;
  size_t done = 0;
  std::vector<std::thread> tasks;
  tasks.reserve(loops.size());
  for (const Loop& loop : loops) {
    tasks.emplace_back([&, loop] {
      svc::Supervise(st, loop.name, logger, loop.run);
      std::lock_guard lock(done_mu);
      ++done;
      done_cv.notify_all();
    });
  }

  AwaitStop(st);
  logger.Info("shutting down");
  {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done == loops.size(); });
  }
  for (auto& t : tasks) t.join();

  (void)state_store->Close();
  setup->Close();
}

}  // namespace tavrix::cmd
