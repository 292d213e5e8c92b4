// One poll of the order poller against the RK7 simulator over TLS on loopback, with 1,000 open
// orders: unchanged (list, compare every row's hash, store the tracked set again) and with a
// tenth of the orders changed since the last poll (those are read in full as well).
//
// CPU time is the polling thread's own (the client, the parser, the diff and the store); the
// simulator answers on its own threads, so its work only shows in the wall time. The counters
// give the process's resident memory before the measured polls and after them.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "config/bootstrap.h"
#include "config/remote.h"
#include "config/runtime.h"
#include "poll/poller.h"
#include "poll/status_sink.h"
#include "rk7/client.h"
#include "rk7/pin.h"
#include "sim/rk7/server.h"
#include "spool/spool.h"
#include "state/store.h"

namespace {

using namespace tavrix;

constexpr int kOrders = 1000;

class NoStatus : public poll::StatusSink {
 public:
  void RK7Error(const Error&) override {}
  void RK7OK() override {}
  void SetLastPoll(SysTime) override {}
  void SetOpenOrders(int64_t) override {}
};

// Resident set size of this process in KiB, from /proc.
double ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// The simulator with kOrders open orders, every one stamped with a reservation and holding a
// dish, and a poller over its own state store and spool that has already seen them all.
class Venue {
 public:
  Venue() : dir_("poll-bench") {
    sim::rk7::Options opts;
    server_ = std::make_unique<sim::rk7::Server>(opts);
    if (!server_->Start()) std::abort();
    guids_ = server_->WithRestaurant([](sim::rk7::Restaurant& r) {
      static const char* kTables[] = {"1", "2", "3", "4", "11", "12"};
      std::vector<std::string> guids;
      for (int i = 0; i < kOrders; ++i) {
        std::string guid = r.OpenOrder(kTables[i % 6], 2 + i % 4);
        r.SetExtProp(guid, "posReserveRef", "R-" + std::to_string(100000 + i));
        r.AddDish(guid, "101", 1000);
        guids.push_back(guid);
      }
      return guids;
    });
    client_ = rk7::NewClient("127.0.0.1", server_->Port(), "xml", "xml-pass",
                             rk7::NewPinner(server_->Fingerprint()), std::chrono::seconds(20));
    store_ = std::move(*state::Store::Open(dir_.path() / "state.db"));
    spool_ = std::move(*spool::Spool::Open(dir_.path() / "spool", SystemClock()));
    runtime_.emplace(config::Bootstrap{}, config::Remote{});
    poller_.emplace(poll::Poller::Deps{.RK7 = *client_,
                                       .State = *store_,
                                       .Spool = *spool_,
                                       .Cfg = *runtime_,
                                       .Status = status_,
                                       .Clock = SystemClock(),
                                       .Log = log::Logger()});
    // The first poll reads every order in full and queues its events.
    if (!poller_->pollOnce(stop_.get_token())) std::abort();
  }

  Status Poll() { return poller_->pollOnce(stop_.get_token()); }

  // Adds a dish to every tenth order, starting at `offset`, so their list rows change.
  void ChangeTenth(int offset) {
    server_->WithRestaurant([&](sim::rk7::Restaurant& r) {
      for (int i = offset % 10; i < kOrders; i += 10) r.AddDish(guids_[i], "103", 1000);
    });
  }

  void ForgetRequests() { server_->ClearRequests(); }

 private:
  TempDir dir_;
  std::unique_ptr<sim::rk7::Server> server_;
  std::vector<std::string> guids_;
  std::shared_ptr<rk7::Client> client_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<spool::Spool> spool_;
  std::optional<config::Runtime> runtime_;
  NoStatus status_;
  std::stop_source stop_;
  std::optional<poll::Poller> poller_;
};

void BM_PollUnchanged(benchmark::State& state) {
  Venue venue;
  // Polls first, so the caches (the database's pages, the allocator's arenas on every thread
  // of the client and the simulator) reach their working size before the memory is read; it
  // takes a couple of hundred polls.
  for (int i = 0; i < 300; ++i) {
    (void)venue.Poll();
    venue.ForgetRequests();
  }
  double rss_before = ResidentKiB();
  int n = 0;
  for (auto _ : state) {
    if (!venue.Poll()) state.SkipWithError("poll failed");
    state.PauseTiming();
    venue.ForgetRequests();
    if (++n == 500) state.counters["rss_mid_kib"] = ResidentKiB();
    state.ResumeTiming();
  }
  state.counters["rss_before_kib"] = rss_before;
  state.counters["rss_after_kib"] = ResidentKiB();
}
BENCHMARK(BM_PollUnchanged)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PollTenthChanged(benchmark::State& state) {
  Venue venue;
  double rss_before = ResidentKiB();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    venue.ChangeTenth(round++);
    venue.ForgetRequests();
    state.ResumeTiming();
    if (!venue.Poll()) state.SkipWithError("poll failed");
  }
  state.counters["rss_before_kib"] = rss_before;
  state.counters["rss_after_kib"] = ResidentKiB();
}
BENCHMARK(BM_PollTenthChanged)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
