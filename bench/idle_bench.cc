// The agent at rest: the built `tavrix` runs against both simulators with nothing to do
// (check-in every 20 s, poll every 7 s), with long polling off and with the backend holding
// each check-in for 30 s, against a till that closes idle connections after 2 s and one that
// keeps them open. Over the measured window (TAVRIX_IDLE_SECONDS,
// 600 by default, after a 30-second warm-up) it reports the CPU the process used as a share
// of one core, its resident memory at the start and end of the window and at most, and its
// thread count; and the CPU seconds per hour of each thread, by thread name (the loops name
// their threads; unnamed ones show as "tavrix"), as counters "cpu_s_per_h:<name>" and as a
// table on standard output, with their sum as a share of a core ("threads_pct_of_core").
//
// Linux only (reads /proc). Run: build/bench/idle_bench; TAVRIX_IDLE_BINARY names another
// build of the agent to measure (a copy taken before a change, say).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_testing.h"
#include "sim/backend/server.h"
#include "sim/rk7/server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t Spawn(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
            const fs::path& log) {
  std::vector<std::string> all{exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// user + system CPU of the process (or of one task, given its stat file), in seconds.
double CpuSecondsOf(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(pid_t pid) { return CpuSecondsOf("/proc/" + std::to_string(pid) + "/stat"); }

struct ThreadCpu {
  std::string name;
  double seconds = 0;
};

// CPU seconds of one task from its schedstat (nanoseconds on the CPU), which is finer than
// the clock ticks of stat; stat when the kernel keeps no schedstat.
double TaskCpuSeconds(const fs::path& task) {
  std::ifstream in(task / "schedstat");
  double ns = 0;
  if (in >> ns) return ns * 1e-9;
  return CpuSecondsOf(task / "stat");
}

// CPU seconds of every thread of the process, by thread id.
std::map<std::string, ThreadCpu> ThreadsCpu(pid_t pid) {
  std::map<std::string, ThreadCpu> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[task.path().filename().string()] = {name, TaskCpuSeconds(task.path())};
  }
  return out;
}

// CPU seconds per hour by thread name over the window between two snapshots. A thread that
// ended inside the window is missing from the second one and its share is lost; one that
// began inside it counts from zero.
std::map<std::string, double> PerHourByName(const std::map<std::string, ThreadCpu>& before,
                                            const std::map<std::string, ThreadCpu>& after,
                                            double wall) {
  std::map<std::string, double> out;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    double used = t.seconds - (it != before.end() ? it->second.seconds : 0);
    out[t.name] += used * 3600.0 / wall;
  }
  return out;
}

// "VmRSS" (KiB → MiB) or "Threads" from /proc/<pid>/status.
double StatusValue(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      double v = std::stod(line.substr(key.size() + 1));
      return key == "VmRSS" ? v / 1024.0 : v;
    }
  }
  return 0;
}

void BM_AgentIdle(benchmark::State& state) {
  const bool long_poll = state.range(0) != 0;
  const int keep_alive = static_cast<int>(state.range(1));
  const char* env_secs = std::getenv("TAVRIX_IDLE_SECONDS");
  const auto window = std::chrono::seconds(env_secs ? std::atoi(env_secs) : 600);

  tavrix::TempDir tmp("tavrix-idle");
  const fs::path install = tmp.path() / "install";
  fs::create_directories(install);
  const fs::path exe = install / "tavrix";
  const char* other_binary = std::getenv("TAVRIX_IDLE_BINARY");
  fs::copy_file(other_binary != nullptr ? other_binary : TAVRIX_BINARY, exe);
  setenv("TAVRIX_MACHINE_KEY_FILE", (tmp.path() / "machine.key").c_str(), 1);
  setenv("TAVRIX_SERVICE_ROOT", (tmp.path() / "services").c_str(), 1);
  const fs::path out = tmp.path() / "agent.out";

  tavrix::sim::rk7::Options rk7_opts;
  rk7_opts.keep_alive_seconds = keep_alive;
  tavrix::sim::rk7::Server rk7(rk7_opts);
  if (!rk7.Start()) {
    state.SkipWithError("rk7 simulator did not start");
    return;
  }
  tavrix::sim::BackendSim backend;
  if (!backend.Start()) {
    state.SkipWithError("backend simulator did not start");
    return;
  }
  backend.AddPairingCode("PAIR-IDLE",
                         {"tok-idle", "venue-idle",
                          R"({"revision":1,"pollIntervalSeconds":7,"checkinIntervalSeconds":20})"});
  if (long_poll) backend.SetDirectives(R"({"checkinIntervalSeconds":20,"checkinWaitSeconds":30})");
  std::ofstream(install / "tavrix.yaml") << "updates:\n  manifestUrl: \"\"\n";
  pid_t enroll = Spawn(exe,
                       {"enroll", "--code", "PAIR-IDLE", "--rk7-host", "127.0.0.1", "--rk7-port",
                        std::to_string(rk7.Port()), "--rk7-login", "xml", "--rk7-password",
                        "xml-pass", "--backend", backend.BaseURL()},
                       install, out);
  if (enroll < 0 || WaitExit(enroll) != 0) {
    state.SkipWithError("enrollment failed");
    return;
  }

  for (auto _ : state) {
    pid_t agent = Spawn(exe, {"run"}, install, out);
    if (agent < 0) {
      state.SkipWithError("the agent did not start");
      return;
    }
    std::this_thread::sleep_for(30s);
    const double cpu0 = CpuSeconds(agent);
    const auto threads0 = ThreadsCpu(agent);
    const double rss0 = StatusValue(agent, "VmRSS");
    double rss_max = rss0, threads = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < window) {
      std::this_thread::sleep_for(std::min<std::chrono::seconds>(window, 10s));
      rss_max = std::max(rss_max, StatusValue(agent, "VmRSS"));
      threads = std::max(threads, StatusValue(agent, "Threads"));
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds(agent) - cpu0;
    const auto by_thread = PerHourByName(threads0, ThreadsCpu(agent), wall);
    const double rss1 = StatusValue(agent, "VmRSS");
    kill(agent, SIGTERM);
    WaitExit(agent);
    state.SetIterationTime(wall);
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["cpu_s_per_h"] = cpu * 3600.0 / wall;
    std::printf("long_poll=%d till_keep_alive_s=%d: CPU seconds per hour by thread\n",
                long_poll ? 1 : 0, keep_alive);
    double threads_per_hour = 0;
    for (const auto& [name, per_hour] : by_thread) {
      state.counters["cpu_s_per_h:" + name] = per_hour;
      std::printf("  %-16s %8.3f\n", name.c_str(), per_hour);
      threads_per_hour += per_hour;
    }
    // The same total from the threads' own counters (nanoseconds, where cpu_pct_of_core
    // counts whole clock ticks, which over a short window is coarse).
    state.counters["threads_pct_of_core"] = 100.0 * threads_per_hour / 3600.0;
    std::printf("  %-16s %8.3f = %.4f %% of a core\n", "sum", threads_per_hour,
                100.0 * threads_per_hour / 3600.0);
    state.counters["rss_mib_start"] = rss0;
    state.counters["rss_mib_end"] = rss1;
    state.counters["rss_mib_max"] = rss_max;
    state.counters["threads"] = threads;
    state.counters["rk7_handshakes"] = rk7.Handshakes();
    state.counters["rk7_requests"] = static_cast<double>(rk7.RequestCount());
    state.counters["checkins"] =
        static_cast<double>(backend.Requests(tavrix::sim::Endpoint::kCheckin).size());
  }
  backend.Stop();
  rk7.Stop();
}
// The till closes idle connections after 2 s (the simulator's default, a handshake per poll)
// or keeps them for 90 s (as long as the agent keeps them: one handshake in all).
BENCHMARK(BM_AgentIdle)
    ->ArgNames({"long_poll", "till_keep_alive_s"})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Args({0, 90})
    ->Args({1, 90})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
