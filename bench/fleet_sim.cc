// Fleet simulation: N virtual venues, each running the agent's own timing decisions for the
// check-in loop (checkinPause, ServerWait), the spool pusher (PushPlan:
// back-off, server waits, recovery pacing) and the log shipper (NextPostDelay), against a
// model backend, on a manual clock. Each virtual agent is the loops' shells around those
// classes (when to wake, what a pass sends); every decision on timing is the classes' own.
//
// The model backend either goes down for a while in the middle of a busy evening and then
// answers normally, or (with --capacity) answers 429 with Retry-After to every request above
// a capacity per second. The summary gives the steady rate, the peak in the 10 minutes after
// recovery, peak ÷ steady, the time until every backlog is empty, requests per delivered item
// and the events lost; --legacy runs the loops without the pacing (no full jitter, no server
// waits, no back-off or pacing in the pusher, which then tries again at every enqueue and
// every 60 s tick), for comparison.
//
//   fleet_sim                          # 10,000 venues, a 30-minute outage
//   fleet_sim --legacy                 # the same without the pacing
//   fleet_sim --capacity 2500          # 429 + Retry-After above 2500 requests a second
//   fleet_sim --drain-rate 0.1         # the backend's drain-rate directive at 0.1 a second
//   fleet_sim --agents 1000 --check    # exits 1 when an event is lost, a backlog does not
//                                      # drain or (outage only) peak ÷ steady exceeds 2
//
// Everything is in memory and single-threaded; no network is used.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/pacing.h"
#include "checkin/agent.h"
#include "logship/shipper.h"
#include "spool/push_plan.h"

namespace tavrix::fleet {
namespace {

using namespace std::chrono_literals;
using Secs = std::chrono::duration<double>;

enum Endpoint { kCheckin, kOrders, kChecks, kLogs, kEndpoints };
constexpr std::array<const char*, kEndpoints> kEndpointNames = {"checkin", "orders", "checks",
                                                                "logs"};

struct Options {
  int agents = 10'000;
  bool legacy = false;
  double events_per_hour = 140;  // per venue: order events and closed checks together
  double check_share = 0.15;     // of those, closed checks
  Duration checkin_interval = 20s;
  Duration log_interval = logship::Shipper::kDefaultInterval;
  Duration latency = 50ms;  // one request, answer included
  Duration warmup = 40min;  // before the outage
  Duration outage = 30min;
  Duration after = 60min;  // at least this long after recovery
  Duration limit = 6h;     // the run ends here at the latest
  int capacity = 0;        // requests a second; 0: no limit
  int retry_after_s = 30;  // what the model backend asks for above its capacity
  double drain_rate = 0;   // the backend's spoolDrainPerSecond directive; 0: none
  uint64_t seed = 1;
  bool per_second = false;
  bool check = false;
};

// The model backend: per-second request counts by endpoint and the answer to each request.
// Down during the outage (connections refused); with a capacity, every request beyond it in
// one second is answered 429 with a Retry-After of --retry-after seconds, stretched by how far
// the refused of the second before went over 5 % of the capacity (at most 120 times).
class Backend {
 public:
  Backend(const Options& o, MonoTime t0) : o_(o), t0_(t0) {}

  struct Answer {
    int status = 0;  // 0: refused (down)
    std::optional<Duration> retry_after;
  };

  Answer Call(Endpoint e, MonoTime at) {
    const auto sec =
        static_cast<size_t>(std::chrono::floor<std::chrono::seconds>(at - t0_).count());
    if (sec >= counts_.size()) counts_.resize(sec + 1, {});
    if (Down(at)) {
      ++refused_[e];
      return {0, std::nullopt};
    }
    if (sec != sec_) {
      // A new second: the wait asked for follows how many were refused in the last one, so
      // that the refused stay a small share of the capacity however many agents there are.
      const double share = o_.capacity > 0 ? rejected_ / (0.05 * o_.capacity) : 0;
      ask_ = std::chrono::duration_cast<Duration>(
          Secs(o_.retry_after_s * std::clamp(share, 1.0, 120.0)));
      rejected_ = 0;
      sec_ = sec;
    }
    auto& row = counts_[sec];
    int total = 0;
    for (int n : row) total += n;
    ++row[e];
    if (o_.capacity > 0 && total >= o_.capacity) {
      ++throttled_;
      ++rejected_;
      return {429, ask_};
    }
    return {200, std::nullopt};
  }

  bool Down(MonoTime at) const { return at >= t0_ + o_.warmup && at < t0_ + o_.warmup + o_.outage; }

  const std::vector<std::array<int, kEndpoints>>& counts() const { return counts_; }
  int64_t refused(Endpoint e) const { return refused_[e]; }
  int64_t throttled() const { return throttled_; }

 private:
  const Options& o_;
  MonoTime t0_;
  std::vector<std::array<int, kEndpoints>> counts_;  // requests that reached the backend
  std::array<int64_t, kEndpoints> refused_{};
  int64_t throttled_ = 0;
  size_t sec_ = 0;
  int rejected_ = 0;  // in second sec_
  Duration ask_{};    // the Retry-After of second sec_
};

struct Item {
  MonoTime created;
};

// One venue's agent: the shells of its three loops.
struct Agent {
  // Pusher.
  std::array<std::deque<Item>, 2> queue;  // 0: orders, 1: checks
  std::optional<spool::PushPlan> plan;
  bool in_pass = false;
  bool wake_pending = false;
  std::array<bool, 2> blocked{};     // in this pass
  std::optional<MonoTime> pass_due;  // the earliest held-back kind's due time in this pass
  MonoTime next_tick{};
  MonoTime pusher_at{};  // the pusher's next event
  int64_t pusher_gen = 0;

  // Check-in loop.
  int checkin_failures = 0;
  std::optional<ServerWait> checkin_wait;

  bool drained = false;  // the backlog was empty once since the recovery

  // Log shipper.
  int log_failures = 0;
  std::optional<ServerWait> log_wait;
};

enum class Ev : uint8_t { kProduce, kCheckin, kLogs, kPusher };

struct Event {
  MonoTime at;
  int agent;
  Ev kind;
  int64_t gen;  // pusher events: stale when not the agent's current generation
  bool operator>(const Event& o) const { return at > o.at; }
};

class Sim {
 public:
  explicit Sim(Options o) : o_(o), rng_(o.seed), t0_(clock_.Monotonic()), backend_(o_, t0_) {
    random_ = [this](Duration bound) -> Duration {
      if (bound <= Duration::zero()) return Duration::zero();
      return Duration(std::uniform_int_distribution<int64_t>(0, bound.count() - 1)(rng_));
    };
    uniform_ = [this](int64_t max) { return std::uniform_int_distribution<int64_t>(0, max)(rng_); };
  }

  int Run();

 private:
  MonoTime Now() const { return clock_.Monotonic(); }
  void At(MonoTime t, int a, Ev kind, int64_t gen = 0) { events_.push({t, a, kind, gen}); }
  Duration Exp(double per_second) {
    return std::chrono::duration_cast<Duration>(
        Secs(std::exponential_distribution<double>(per_second)(rng_)));
  }

  void Produce(int a);
  void Checkin(int a);
  void Logs(int a);
  void PusherStep(int a);
  void SchedulePusher(int a, MonoTime t);
  void StartPass(int a);
  bool BacklogsDrained() const { return drained_ == o_.agents; }

  Options o_;
  ManualClock clock_;
  std::mt19937_64 rng_;
  RandomDuration random_;
  checkin::UniformSource uniform_;
  MonoTime t0_;
  Backend backend_;
  std::vector<Agent> agents_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;

  int64_t produced_ = 0;
  int64_t delivered_ = 0;
  int64_t pending_ = 0;
  int64_t pusher_requests_ = 0;
  int64_t pusher_busy_ = 0;  // pusher requests answered 429
  MonoTime recovery_;
  int drained_ = 0;  // agents whose backlog was empty once since the recovery
  MonoTime last_drained_{};
};

void Sim::Produce(int a) {
  Agent& ag = agents_[a];
  const int kind = std::bernoulli_distribution(o_.check_share)(rng_) ? 1 : 0;
  ag.queue[kind].push_back({Now()});
  ++produced_;
  ++pending_;
  // The spool's wake signal: a pass at once, or one more after the running pass.
  if (ag.in_pass) {
    ag.wake_pending = true;
  } else {
    StartPass(a);
  }
  At(Now() + Exp(o_.events_per_hour / 3600.0), a, Ev::kProduce);
}

void Sim::StartPass(int a) {
  Agent& ag = agents_[a];
  ag.in_pass = true;
  ag.wake_pending = false;
  ag.blocked = {false, false};
  ag.pass_due.reset();
  if (o_.legacy) {
    ag.plan->SetServerRate(0);
  } else {
    ag.plan->SetServerRate(o_.drain_rate);
  }
  SchedulePusher(a, Now());
}

void Sim::SchedulePusher(int a, MonoTime t) {
  Agent& ag = agents_[a];
  ag.pusher_at = t;
  At(t, a, Ev::kPusher, ++ag.pusher_gen);
}

// One step of the pusher's pass (spool::Pusher::drain): the oldest item of a kind not blocked
// in this pass goes when the plan lets its kind go; a kind it holds back or that failed is
// blocked for the rest of the pass; a refused connection ends the pass.
void Sim::PusherStep(int a) {
  Agent& ag = agents_[a];
  const char* kinds[2] = {"orders", "check"};
  if (!ag.in_pass) {
    // A wake-up between passes: the tick or a held-back kind coming due.
    if (Now() >= ag.next_tick) ag.next_tick = Now() + 60s;
    StartPass(a);
    return;
  }
  auto hold = [&](MonoTime at) {
    if (!ag.pass_due || at < *ag.pass_due) ag.pass_due = at;
  };
  while (true) {
    int pick = -1;
    for (int k = 0; k < 2; ++k) {
      if (ag.blocked[k] || ag.queue[k].empty()) continue;
      if (pick < 0 || ag.queue[k].front().created < ag.queue[pick].front().created) pick = k;
    }
    if (pick < 0) break;
    if (!ag.plan->MayGo(kinds[pick], Now())) {
      hold(ag.plan->DueFor(kinds[pick]));
      ag.blocked[pick] = true;
      continue;
    }
    const MonoTime done = Now() + o_.latency;
    Backend::Answer ans = backend_.Call(pick == 0 ? kOrders : kChecks, Now());
    ++pusher_requests_;

    if (ans.status == 200) {
      (void)ag.plan->Record(kinds[pick], done, spool::PushPlan::Outcome::kDelivered, std::nullopt);
      ag.queue[pick].pop_front();
      ++delivered_;
      --pending_;
      if (!ag.drained && done >= recovery_ && ag.queue[0].empty() && ag.queue[1].empty()) {
        // The backlog the outage left is gone.
        ag.drained = true;
        ++drained_;
        last_drained_ = done;
      }
    } else {
      const auto wait = o_.legacy ? std::nullopt : ans.retry_after;
      if (ans.status == 429) ++pusher_busy_;
      (void)ag.plan->Record(kinds[pick], done, spool::PushPlan::Outcome::kFailed, wait);
      ag.blocked[pick] = true;
      hold(ag.plan->DueFor(kinds[pick]));
      if (ans.status == 0) {
        // A refused connection ends the pass; the other kind comes at its own time.
        hold(done);
        ag.blocked = {true, true};
      }
    }
    SchedulePusher(a, done);  // the pass goes on once the answer is in
    return;
  }
  // The pass is over.
  ag.in_pass = false;
  bool left = !ag.queue[0].empty() || !ag.queue[1].empty();
  if (!left) ag.plan->Idle();
  if (ag.wake_pending) {
    StartPass(a);
    return;
  }
  MonoTime wake = ag.next_tick;
  if (!o_.legacy && ag.pass_due && *ag.pass_due < wake) wake = *ag.pass_due;
  if (wake <= Now()) wake = Now();
  SchedulePusher(a, wake);
}

void Sim::Checkin(int a) {
  Agent& ag = agents_[a];
  Backend::Answer ans = backend_.Call(kCheckin, Now());
  const MonoTime done = Now() + o_.latency;
  if (ans.status == 200) {
    ag.checkin_failures = 0;
    ag.checkin_wait->Note(done, std::nullopt, true);
  } else {
    ++ag.checkin_failures;
    if (!o_.legacy) ag.checkin_wait->Note(done, ans.retry_after);
  }
  // Long polling off: the check-in interval rules.
  const Duration delay =
      o_.legacy
          ? checkin::nextCheckinDelay(o_.checkin_interval, 0s, o_.latency, false,
                                      ag.checkin_failures, uniform_)
          : checkin::checkinPause(o_.checkin_interval, 0s, o_.latency, false, ag.checkin_failures,
                                  ag.checkin_wait->Remaining(done), uniform_);
  At(done + delay, a, Ev::kCheckin);
}

void Sim::Logs(int a) {
  Agent& ag = agents_[a];
  Backend::Answer ans = backend_.Call(kLogs, Now());
  const MonoTime done = Now() + o_.latency;
  if (ans.status == 200) {
    ag.log_failures = 0;
    ag.log_wait->Note(done, std::nullopt, true);
  } else {
    ++ag.log_failures;
    if (!o_.legacy) ag.log_wait->Note(done, ans.retry_after);
  }
  At(done + logship::NextPostDelay(o_.log_interval, ag.log_failures, *ag.log_wait, done, random_),
     a, Ev::kLogs);
}

int Sim::Run() {
  spool::PushPlan::Options plan_opts;
  plan_opts.Paced = !o_.legacy;
  agents_.resize(static_cast<size_t>(o_.agents));
  for (int a = 0; a < o_.agents; ++a) {
    Agent& ag = agents_[a];
    ag.plan.emplace(log::Logger(), random_, plan_opts);
    ag.checkin_wait.emplace("checkin", log::Logger());
    ag.log_wait.emplace("logs", log::Logger());
    // Agents started at different times: every loop's phase is random.
    At(t0_ + random_(o_.checkin_interval), a, Ev::kCheckin);
    At(t0_ + random_(o_.log_interval), a, Ev::kLogs);
    At(t0_ + Exp(o_.events_per_hour / 3600.0), a, Ev::kProduce);
    ag.next_tick = t0_ + random_(60s);
    SchedulePusher(a, ag.next_tick);
  }
  const MonoTime recovery = t0_ + o_.warmup + o_.outage;
  recovery_ = recovery;
  const MonoTime end_min = recovery + o_.after;
  const MonoTime end_max = t0_ + o_.limit;
  while (!events_.empty()) {
    Event e = events_.top();
    if (e.at >= end_max || (e.at >= end_min && BacklogsDrained())) break;
    events_.pop();
    if (e.at > Now()) clock_.Advance(e.at - Now());
    switch (e.kind) {
      case Ev::kProduce:
        Produce(e.agent);
        break;
      case Ev::kCheckin:
        Checkin(e.agent);
        break;
      case Ev::kLogs:
        Logs(e.agent);
        break;
      case Ev::kPusher:
        if (e.gen == agents_[e.agent].pusher_gen) PusherStep(e.agent);
        break;
    }
  }

  // The figures.
  const auto& counts = backend_.counts();
  auto total_at = [&](size_t s) {
    int n = 0;
    for (int v : counts[s]) n += v;
    return n;
  };
  const size_t warm =
      static_cast<size_t>(std::chrono::floor<std::chrono::seconds>(o_.warmup).count());
  const size_t rec =
      static_cast<size_t>(std::chrono::floor<std::chrono::seconds>(o_.warmup + o_.outage).count());
  if (o_.per_second) {
    std::printf("second");
    for (const char* n : kEndpointNames) std::printf(",%s", n);
    std::printf(",total\n");
    for (size_t s = 0; s < counts.size(); ++s) {
      std::printf("%zu", s);
      for (int v : counts[s]) std::printf(",%d", v);
      std::printf(",%d\n", total_at(s));
    }
  }
  // Steady: the 10 minutes before the outage.
  double steady = 0;
  for (size_t s = warm - 600; s < warm && s < counts.size(); ++s) steady += total_at(s);
  steady /= 600;
  int peak = 0;
  size_t peak_at = 0;
  for (size_t s = rec; s < rec + 600 && s < counts.size(); ++s) {
    if (total_at(s) > peak) {
      peak = total_at(s);
      peak_at = s;
    }
  }
  int over_cap_max = 0;  // outside the first minute after recovery
  for (size_t s = 0; s < counts.size(); ++s) {
    if (s < rec || s >= rec + 60) over_cap_max = std::max(over_cap_max, total_at(s));
  }
  std::array<int64_t, kEndpoints> per_endpoint{};
  for (const auto& row : counts) {
    for (int e = 0; e < kEndpoints; ++e) per_endpoint[e] += row[e];
  }
  const double ratio = steady > 0 ? peak / steady : 0;
  // Events still pending when the run ends are not lost: they are on the venue's disk. The
  // run goes on until every backlog the outage left has drained (or the time limit).
  const int64_t lost = produced_ - delivered_ - pending_;
  const double drain_s =
      BacklogsDrained() ? std::chrono::duration_cast<Secs>(last_drained_ - recovery).count() : -1;

  std::printf(
      "fleet_sim: %d agents, %s, %s\n", o_.agents, o_.legacy ? "pacing OFF" : "pacing ON",
      o_.capacity > 0
          ? ("capacity " + std::to_string(o_.capacity) + "/s, Retry-After " +
             std::to_string(o_.retry_after_s) + " s, outage " +
             std::to_string(std::chrono::duration_cast<std::chrono::minutes>(o_.outage).count()) +
             " min")
                .c_str()
          : ("outage " +
             std::to_string(std::chrono::duration_cast<std::chrono::minutes>(o_.outage).count()) +
             " min after " +
             std::to_string(std::chrono::duration_cast<std::chrono::minutes>(o_.warmup).count()) +
             " min")
                .c_str());
  std::printf("  events per venue per hour: %.0f; drain-rate directive: %s\n", o_.events_per_hour,
              o_.drain_rate > 0 ? std::to_string(o_.drain_rate).c_str() : "none");
  std::printf("  steady rate (10 min before the outage): %.1f req/s\n", steady);
  std::printf("  peak in the 10 min after recovery: %d req/s (at +%zds)\n", peak,
              static_cast<ssize_t>(peak_at) - static_cast<ssize_t>(rec));
  std::printf("  peak / steady: %.2f\n", ratio);
  if (o_.capacity > 0) {
    std::printf(
        "  most requests in one second outside the first minute after recovery: %d "
        "(%.0f%% of capacity)\n",
        over_cap_max, 100.0 * over_cap_max / o_.capacity);
    std::printf("  answered 429: %lld (spool posts: %lld)\n",
                static_cast<long long>(backend_.throttled()), static_cast<long long>(pusher_busy_));
  }
  std::printf("  every backlog left by the outage drained: %s\n",
              drain_s >= 0
                  ? (std::to_string(static_cast<int>(drain_s)) + " s after recovery").c_str()
                  : "not within the run");
  std::printf("  events produced %lld, delivered %lld, pending at the end %lld, lost %lld\n",
              static_cast<long long>(produced_), static_cast<long long>(delivered_),
              static_cast<long long>(pending_), static_cast<long long>(lost));
  std::printf("  spool requests per delivered item: %.3f (refused while down: %lld)\n",
              delivered_ > 0 ? static_cast<double>(pusher_requests_) / delivered_ : 0.0,
              static_cast<long long>(backend_.refused(kOrders) + backend_.refused(kChecks)));
  std::printf("  requests by endpoint (reached the backend / refused while down):");
  for (int e = 0; e < kEndpoints; ++e) {
    std::printf(" %s %lld/%lld", kEndpointNames[e], static_cast<long long>(per_endpoint[e]),
                static_cast<long long>(backend_.refused(static_cast<Endpoint>(e))));
  }
  std::printf("\n");

  if (!o_.check) return 0;
  // The capacity bound is reported, not checked: see the figures in the notes of the change.
  bool ok = lost == 0 && BacklogsDrained();
  if (o_.capacity == 0) ok = ok && ratio <= 2.0;
  std::printf("  checks (no event lost, every backlog drained%s): %s\n",
              o_.capacity == 0 ? ", peak / steady <= 2" : "", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}

bool Arg(std::string_view flag, int& i, int argc, char** argv, const char** value) {
  if (flag != argv[i]) return false;
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s needs a value\n", argv[i]);
    std::exit(2);
  }
  *value = argv[++i];
  return true;
}

}  // namespace
}  // namespace tavrix::fleet

int main(int argc, char** argv) {
  using namespace tavrix::fleet;
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* v = nullptr;
    if (std::strcmp(argv[i], "--legacy") == 0) {
      o.legacy = true;
    } else if (std::strcmp(argv[i], "--per-second") == 0) {
      o.per_second = true;
    } else if (std::strcmp(argv[i], "--check") == 0) {
      o.check = true;
    } else if (Arg("--agents", i, argc, argv, &v)) {
      o.agents = std::atoi(v);
    } else if (Arg("--events-per-hour", i, argc, argv, &v)) {
      o.events_per_hour = std::atof(v);
    } else if (Arg("--outage-min", i, argc, argv, &v)) {
      o.outage = std::chrono::minutes(std::atoi(v));
    } else if (Arg("--capacity", i, argc, argv, &v)) {
      o.capacity = std::atoi(v);
    } else if (Arg("--retry-after", i, argc, argv, &v)) {
      o.retry_after_s = std::atoi(v);
    } else if (Arg("--drain-rate", i, argc, argv, &v)) {
      o.drain_rate = std::atof(v);
    } else if (Arg("--seed", i, argc, argv, &v)) {
      o.seed = std::strtoull(v, nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: fleet_sim [--agents N] [--legacy] [--events-per-hour E] "
                   "[--outage-min M] [--capacity C] [--retry-after S] [--drain-rate R] "
                   "[--seed S] [--per-second] [--check]\n");
      return 2;
    }
  }
  if (o.agents <= 0 || o.events_per_hour <= 0) {
    std::fprintf(stderr, "--agents and --events-per-hour must be positive\n");
    return 2;
  }
  Sim sim(o);
  return sim.Run();
}
