// One poll of the order poller against the RK7 simulator over TLS on loopback, at 100, 1,000
// and 10,000 open orders: unchanged (list, compare every row's hash, store the tracked set) and
// with a tenth of the orders changed since the last poll (those are read in full as well).
// Beside them, in the same run, the floor a poll cannot go below: one GetOrderList request on
// a kept connection returning the same reply, and a bare expat parse of that reply with no
// handlers. At the end the program prints each unchanged poll as a multiple of its floor and
// the growth per open order between the sizes.
//
// CPU time is the polling thread's own (the client, the parser, the diff and the store); the
// simulator answers on its own threads, so its work only shows in the wall time. The counters
// give the process's resident memory before the measured polls and after them.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/temp_dir_testing.h"
#include "config/bootstrap.h"
#include "config/remote.h"
#include "config/runtime.h"
#include "net/http.h"
#include "poll/poller.h"
#include "poll/status_sink.h"
#include "rk7/client.h"
#include "rk7/pin.h"
#include "rk7/request.h"
#include "sim/rk7/server.h"
#include "spool/spool.h"
#include "state/store.h"

namespace {

using namespace tavrix;

constexpr int kSizes[] = {100, 1000, 10000};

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

// CPU seconds of the calling thread.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Mean thread CPU per iteration in milliseconds, by benchmark family and order count; read by
// the summary after the run.
std::map<std::string, std::map<int, double>>& CpuMs() {
  static std::map<std::string, std::map<int, double>> m;
  return m;
}

// Measures the thread CPU of the timed part of a benchmark loop.
class CpuMeter {
 public:
  void Start() { t0_ = ThreadCpu(); }
  void Stop() {
    total_ += ThreadCpu() - t0_;
    ++n_;
  }
  void Record(const std::string& family, int orders) const {
    if (n_ > 0) CpuMs()[family][orders] = 1000.0 * total_ / n_;
  }

 private:
  double t0_ = 0, total_ = 0;
  int n_ = 0;
};

// The simulator with `orders` open orders, every one stamped with a reservation and holding a
// dish, and a poller over its own state store and spool that has already seen them all.
class Venue {
 public:
  // `keep_alive_seconds` 0: the simulator closes every connection after its reply.
  explicit Venue(int orders, int keep_alive_seconds = 90) : dir_("poll-bench") {
    sim::rk7::Options opts;
    // By default as long as the client keeps it: the floor and the polls run on a kept
    // connection.
    opts.keep_alive_seconds = keep_alive_seconds;
    server_ = std::make_unique<sim::rk7::Server>(opts);
    if (!server_->Start()) std::abort();
    guids_ = server_->WithRestaurant([orders](sim::rk7::Restaurant& r) {
      static const char* kTables[] = {"1", "2", "3", "4", "11", "12"};
      std::vector<std::string> guids;
      for (int i = 0; i < orders; ++i) {
        std::string guid = r.OpenOrder(kTables[i % 6], 2 + i % 4);
        r.SetExtProp(guid, "posReserveRef", "R-" + std::to_string(100000 + i));
        r.AddDish(guid, "101", 1000);
        guids.push_back(guid);
      }
      return guids;
    });
    client_ = rk7::NewClient("127.0.0.1", server_->Port(), "xml", "xml-pass",
                             rk7::NewPinner(server_->Fingerprint()), std::chrono::seconds(60));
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
      for (size_t i = offset % 10; i < guids_.size(); i += 10) r.AddDish(guids_[i], "103", 1000);
    });
  }

  void ForgetRequests() { server_->ClearRequests(); }
  const sim::rk7::Server& server() const { return *server_; }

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

// Polls before measuring, so the caches (the database's pages, the allocator's arenas on every
// thread of the client and the simulator) reach their working size first.
int WarmUpPolls(int orders) { return orders >= 10000 ? 20 : 300; }
int MeasuredPolls(int orders) { return orders >= 10000 ? 50 : 1000; }

// The floor request; with a second argument of 1 on a till that closes every connection after
// its reply, so each request opens a connection and resumes the TLS session of the first.
void BM_PollFloor(benchmark::State& state) {
  const int orders = static_cast<int>(state.range(0));
  const bool reconnect = state.range(1) != 0;
  Venue venue(orders, reconnect ? 0 : 90);
  auto pinner = rk7::NewPinner(venue.server().Fingerprint());
  net::Client http(net::ClientOptions{.proxy_from_env = false,
                                      .http11_only = true,
                                      .max_idle_per_host = 2,
                                      .peer_check = pinner->TLSConfig()});
  rk7::XmlElement cmd = rk7::CommandElement("GetOrderList");
  cmd.Attr("onlyOpened", "1");
  net::Request req{.method = "POST",
                   .url = venue.server().Url(),
                   .headers = {{"Content-Type", "text/xml; charset=windows-1251"}},
                   .body = *rk7::envelope(cmd),
                   .auth = net::BasicAuth{"xml", "xml-pass"},
                   .timeout = std::chrono::seconds(60)};
  std::stop_source stop;
  size_t reply_bytes = 0;
  auto once = [&] {
    auto resp = http.Do(stop.get_token(), req);
    if (!resp || resp->status != 200) return false;
    reply_bytes = resp->body.size();
    XML_Parser p = XML_ParserCreate(nullptr);
    bool ok =
        XML_Parse(p, resp->body.data(), static_cast<int>(resp->body.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
  };
  for (int i = 0; i < WarmUpPolls(orders); ++i) {
    (void)once();
    venue.ForgetRequests();
  }
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.Start();
    if (!once()) state.SkipWithError("request failed");
    cpu.Stop();
    state.PauseTiming();
    venue.ForgetRequests();
    state.ResumeTiming();
  }
  cpu.Record(reconnect ? "floor_reconnect" : "floor", orders);
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  state.counters["handshakes"] = venue.server().Handshakes();
}

void BM_PollUnchanged(benchmark::State& state) {
  const int orders = static_cast<int>(state.range(0));
  Venue venue(orders);
  for (int i = 0; i < WarmUpPolls(orders); ++i) {
    (void)venue.Poll();
    venue.ForgetRequests();
  }
  double rss_before = ResidentKiB();
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.Start();
    if (!venue.Poll()) state.SkipWithError("poll failed");
    cpu.Stop();
    state.PauseTiming();
    venue.ForgetRequests();
    state.ResumeTiming();
  }
  cpu.Record("unchanged", orders);
  state.counters["rss_before_kib"] = rss_before;
  state.counters["rss_after_kib"] = ResidentKiB();
}

void BM_PollTenthChanged(benchmark::State& state) {
  const int orders = static_cast<int>(state.range(0));
  Venue venue(orders);
  double rss_before = ResidentKiB();
  CpuMeter cpu;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    venue.ChangeTenth(round++);
    venue.ForgetRequests();
    state.ResumeTiming();
    cpu.Start();
    if (!venue.Poll()) state.SkipWithError("poll failed");
    cpu.Stop();
  }
  cpu.Record("tenth_changed", orders);
  state.counters["rss_before_kib"] = rss_before;
  state.counters["rss_after_kib"] = ResidentKiB();
}

void Register() {
  benchmark::RegisterBenchmark("BM_PollFloor", BM_PollFloor)
      ->Args({100, 1})
      ->ArgNames({"orders", "reconnect"})
      ->Iterations(300)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (int n : kSizes) {
    benchmark::RegisterBenchmark("BM_PollFloor", BM_PollFloor)
        ->Args({n, 0})
        ->ArgNames({"orders", "reconnect"})
        ->Iterations(MeasuredPolls(n))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_PollUnchanged", BM_PollUnchanged)
        ->Arg(n)
        ->ArgName("orders")
        ->Iterations(MeasuredPolls(n))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_PollTenthChanged", BM_PollTenthChanged)
        ->Arg(n)
        ->ArgName("orders")
        ->Iterations(n >= 10000 ? 10 : 100)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

// The unchanged poll against its floor, and how the poll grows per open order.
void PrintSummary() {
  auto& m = CpuMs();
  for (const auto& [orders, ms] : m["floor_reconnect"]) {
    std::printf("\nfloor request on a new connection, %d orders: %.3f ms (kept: %.3f ms)\n", orders,
                ms, m["floor"][orders]);
  }
  std::printf("\npolling thread CPU per poll (ms):\n");
  std::printf("%8s %10s %10s %10s %14s\n", "orders", "floor", "unchanged", "x floor",
              "tenth_changed");
  for (int n : kSizes) {
    double floor = m["floor"].contains(n) ? m["floor"][n] : 0;
    double unchanged = m["unchanged"].contains(n) ? m["unchanged"][n] : 0;
    double changed = m["tenth_changed"].contains(n) ? m["tenth_changed"][n] : 0;
    std::printf("%8d %10.3f %10.3f %10.2f %14.3f\n", n, floor, unchanged,
                floor > 0 ? unchanged / floor : 0, changed);
  }
  for (size_t i = 1; i < std::size(kSizes); ++i) {
    int a = kSizes[i - 1], b = kSizes[i];
    for (const char* family : {"floor", "unchanged"}) {
      if (!m[family].contains(a) || !m[family].contains(b)) continue;
      std::printf("growth %s %d->%d: %.2f us per open order\n", family, a, b,
                  1000.0 * (m[family][b] - m[family][a]) / (b - a));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
