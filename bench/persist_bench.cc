// Local persistence: queueing into the spool, draining it through the pusher, listing a large
// backlog, and the state store's per-poll write and the discount applier's terms lookup.
//
// The spool's Enqueue flushes every item to disk (file and directory); BM_ItemWriteNoFlush
// writes the same bytes the same way without the flushes, as the reference for that cost.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <map>

#include "backend/client.h"
#include "base/clock.h"
#include "base/temp_dir_testing.h"
#include "base/time.h"
#include "cmd/adapters.h"
#include "discount/terms.h"
#include "sim/backend/server.h"
#include "spool/pusher.h"
#include "spool/spool.h"
#include "state/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrix;

// A scratch folder per test.
class TempDir : public tavrix::TempDir {
 public:
  TempDir() : tavrix::TempDir("persist-bench") {}
};

// An order event body of a realistic size.
std::string Payload(int i) {
  return fmt::format(
      R"({{"eventType":"ORDER_OPENED","orderKey":"v{0}:o1","orderGuid":"{{6F1A2B3C-{0:04d}}}",)"
      R"("posReserveRef":"res-{0}","reservationCode":"C{0}","tableCode":"12","guests":4,)"
      R"("sum":1250.50,"operator":{{"code":"42","name":"Иванова","station":"Касса 1"}},)"
      R"("occurredAt":"2026-03-01T10:00:00Z"}})",
      i);
}

spool::Item MakeItem(int i, SysTime t) {
  spool::Item item;
  item.ID = fmt::format("orders:v{}:o1:ORDER_OPENED", i);
  item.Kind = i % 3 == 0 ? "check" : "orders";
  item.CreatedAt = t + std::chrono::microseconds(i);
  item.Seq = i + 1;
  item.Payload = Payload(i);
  return item;
}

// Fills "pending" without flushing, to set up a backlog quickly.
void FillPending(const spool::Spool& s, int n) {
  SysTime t = *ParseRFC3339("2026-03-01T10:00:00Z");
  for (int i = 0; i < n; ++i) {
    spool::Item item = MakeItem(i, t);
    std::ofstream(s.DirPath(spool::Spool::Dir::kPending) / spool::FileNameFor(item.ID))
        << spool::MarshalItem(item);
  }
}

void BM_SpoolEnqueue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto s = std::move(*spool::Spool::Open(dir.path() / "spool"));
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      auto r = s->EnqueueRaw("orders", fmt::format("orders:v{}:o1:ORDER_OPENED", i), Payload(i));
      if (!r || !*r) state.SkipWithError("enqueue failed");
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SpoolEnqueue)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same item bytes written as Enqueue writes them (temporary file, rename), minus the
// flushes of file and directory.
void BM_ItemWriteNoFlush(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SysTime t = *ParseRFC3339("2026-03-01T10:00:00Z");
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      spool::Item item = MakeItem(i, t);
      fs::path final_path = dir.path() / spool::FileNameFor(item.ID);
      fs::path tmp = final_path;
      tmp += ".tmp";
      bool exists = fs::exists(final_path);  // Enqueue's duplicate check
      benchmark::DoNotOptimize(exists);
      std::ofstream(tmp) << spool::MarshalItem(item);
      fs::rename(tmp, final_path);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ItemWriteNoFlush)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class AcceptAll : public spool::Sender {
 public:
  spool::SendResult Send(std::stop_token, const spool::Item&) override {
    return {200, std::nullopt};
  }
};

void BM_PusherDrain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  AcceptAll sender;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto s = std::move(*spool::Spool::Open(dir.path() / "spool"));
    FillPending(*s, n);
    spool::Pusher pusher(*s, sender, SystemClock(), log::Logger());
    state.ResumeTiming();
    pusher.drain({});
    state.PauseTiming();
    if (s->Counts().Pending != 0) state.SkipWithError("items left pending");
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PusherDrain)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same drain over loopback HTTP: the backend client posting each item to the backend
// simulator, which checks the token and records every request.
void BM_PusherDrainToBackendSim(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  sim::BackendSim backend;
  backend.AddAgent("bench-token");
  if (!backend.Start()) {
    state.SkipWithError("backend simulator did not start");
    return;
  }
  backend::Client client(fmt::format("http://127.0.0.1:{}", backend.port()),
                         [] { return std::string("bench-token"); });
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto s = std::move(*spool::Spool::Open(dir.path() / "spool"));
    FillPending(*s, n);
    cmd::BackendSpoolSender sender(client);
    spool::Pusher pusher(*s, sender, SystemClock(), log::Logger());
    state.ResumeTiming();
    pusher.drain({});
    state.PauseTiming();
    if (s->Counts().Pending != 0) state.SkipWithError("items left pending");
    s.reset();
    backend.ClearRequests();
    state.ResumeTiming();
  }
  backend.Stop();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PusherDrainToBackendSim)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SpoolPending(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  auto s = std::move(*spool::Spool::Open(dir.path() / "spool"));
  FillPending(*s, n);
  for (auto _ : state) {
    auto items = s->Pending();
    if (!items || items->size() != static_cast<size_t>(n)) state.SkipWithError("bad listing");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SpoolPending)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::map<std::string, state::Tracked> TrackedSet(int n, int round) {
  std::map<std::string, state::Tracked> out;
  SysTime t = *ParseRFC3339("2026-03-01T10:00:00Z");
  for (int i = 0; i < n; ++i) {
    state::Tracked tr;
    tr.Key = fmt::format("v{}:o1", i);
    tr.Guid = fmt::format("{{6F1A2B3C-{:08d}}}", i);
    tr.Visit = fmt::format("{}", i);
    tr.OrderIdent = "1";
    if (i % 2 == 0) tr.PosReserveRef = fmt::format("res-{}", i);
    tr.OpenedSent = true;
    tr.SummaryHash = 0x9e3779b97f4a7c15ull * (i + round);
    tr.WaiterCode = "42";
    tr.FirstSeenAt = t;
    tr.LastSeenAt = t + std::chrono::seconds(round);
    out.emplace(tr.Key, tr);
  }
  return out;
}

void BM_StoreReplaceTracked(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  auto store = std::move(*state::Store::Open(dir.path() / "state.db"));
  std::vector<std::map<std::string, state::Tracked>> sets = {TrackedSet(n, 0), TrackedSet(n, 1)};
  int round = 0;
  for (auto _ : state) {
    if (!store->ReplaceTracked(sets[round++ % 2])) state.SkipWithError("replace failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StoreReplaceTracked)->Arg(1'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-row write of a poll: `changed` rows of a stored set of n (n: the periodic write of
// every row's last-seen time).
void BM_StoreUpdateTracked(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int changed = static_cast<int>(state.range(1));
  TempDir dir;
  auto store = std::move(*state::Store::Open(dir.path() / "state.db"));
  if (!store->ReplaceTracked(TrackedSet(n, 0))) state.SkipWithError("fill failed");
  std::vector<std::map<std::string, state::Tracked>> rows;
  for (int round : {1, 2}) {
    auto all = TrackedSet(n, round);
    rows.emplace_back(all.begin(), std::next(all.begin(), changed));
  }
  int round = 0;
  for (auto _ : state) {
    if (!store->UpdateTracked(rows[round++ % 2], {})) state.SkipWithError("update failed");
  }
  state.SetItemsProcessed(state.iterations() * changed);
}
BENCHMARK(BM_StoreUpdateTracked)
    ->Args({1'000, 1})
    ->Args({1'000, 100})
    ->Args({1'000, 1'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StoreTermsFor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  auto store = std::move(*state::Store::Open(dir.path() / "state.db"));
  std::vector<discount::Terms> terms;
  for (int i = 0; i < n; ++i) {
    discount::Terms t;
    t.ReservationCode = fmt::format("C{}", i);
    t.PosReserveRef = fmt::format("res-{}", i);
    t.Status = "CONFIRMED";
    t.Eligible = true;
    t.Percent = 10;
    t.CapAmount = 500;
    t.ValidFrom = *ParseRFC3339("2026-03-01T10:00:00Z");
    t.Revision = i;
    terms.push_back(std::move(t));
  }
  if (!store->PutTermsBatch(true, terms)) state.SkipWithError("batch failed");
  int i = 0;
  for (auto _ : state) {
    auto t = store->TermsFor(fmt::format("res-{}", (i++ * 7919) % n), "");
    if (!t) state.SkipWithError("terms not found");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreTermsFor)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
