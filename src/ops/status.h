// Status: the one-screen answer to "is the agent working?" behind `tavrix status`.
//
// Everything comes from the installation's own files — tavrix.yaml, whether secrets.bin
// exists (it is never opened), logs/tavrix.log, the health marker, the agent status file and
// the spool under data/ — and from the service manager's state, which the caller queries.
// The agent, RK7 and the backend are never contacted, and nothing is written.
//
//   std::string out, err;
//   int code = status::Run(args, {.Dir = platform::ExecutableDir(),
//                                 .Now = SystemClock().Now(),
//                                 .Service = status::ServiceState::kRunning}, &out, &err);
//
// The verdict is "OK" (or, right after the agent started, "starting — first check-in due in
// N s") or "ATTENTION: " and every finding joined by "; ", each finding with its next step.
// The agent counts as running only while the process that wrote the status file is alive and
// is this executable, so a stopped, killed or crashed agent is reported at once. While the
// installation is not enrolled, only that and the spool's findings are reported: the agent
// cannot be running nor checking in then. When the installation's files cannot be read (a
// user without the rights), that is the only finding: nothing else could be told.
//
// Plain functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/build_info.h"
#include "ops/cli.h"
#include "platform/process.h"
#include "spool/spool.h"
#include "state/status_file.h"

namespace tavrix::ops::status {

// Exit codes of the verb: the command line's.
inline constexpr int kExitOK = kExitDone;
using ::tavrix::ops::kExitAttention;
using ::tavrix::ops::kExitUsage;

inline constexpr char kStatusAbout[] =
    "Tell whether the agent is working, from the installation's files and the service "
    "manager; each problem comes with its next step. Exit 0: OK, 3: needs attention.";

struct StatusFlags {
  bool json = false;
};
// Declares the verb's flags on `app`, bound to *f (which must outlive the parse).
void AddStatusFlags(CLI::App& app, StatusFlags* f);

// A check-in is overdue after max(3 check-in intervals, 5 minutes).
inline constexpr Duration kMinCheckinOverdue = std::chrono::minutes(5);
// The agent status file shows a live agent while younger than max(3 check-in intervals,
// 10 minutes): failing check-ins back off up to five minutes plus jitter, and a held
// check-in adds its wait.
inline constexpr Duration kMinStatusFresh = std::chrono::minutes(10);
// A pending spool item older than this needs attention.
inline constexpr Duration kPendingTooOld = std::chrono::minutes(10);
// Less free space than this on the data folder's disk needs attention.
inline constexpr uint64_t kMinFreeBytes = 1 << 20;
// How many WARN or ERROR records of the log are shown.
inline constexpr int kLogProblems = 5;

enum class ServiceState { kNotInstalled, kStopped, kRunning };

struct Inputs {
  std::filesystem::path dir;  // the installation: the folder of the executable
  SysTime now;
  ServiceState service = ServiceState::kNotInstalled;
  std::string_view version = config::kBuildVersion;
  std::string_view channel = config::kBuildChannel;
  // Whether the process that wrote the status file still runs; empty: platform::CheckProcess
  // against this executable.
  std::function<platform::ProcessIdentity(int64_t pid, int64_t start)> process;
  // The space left on the disk of a folder; empty: the file system's answer.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_bytes;
};

// One WARN or ERROR record of the log.
struct LogProblem {
  std::string time;   // as written: local time with its offset
  std::string level;  // "WARN" or "ERROR"
  std::string msg;
  std::string error;  // the "error" attribute; empty when it has none
};

struct Report {
  SysTime now;
  ServiceState service = ServiceState::kNotInstalled;
  std::string version, channel;

  bool enrolled = false;
  std::string enrollment_note;  // why not enrolled; empty when enrolled
  bool config_invalid = false;  // tavrix.yaml is there but must be fixed (enrollmentNote says how)
  std::vector<std::string> config_warnings;  // what tavrix.yaml's loader stepped over
  std::string backend_url;
  std::string rk7_host;
  int rk7_port = 0;
  std::string pin;  // the first 16 hex digits of the certificate pin; empty: none stored

  int64_t checkin_interval_seconds = 0;  // the agent's last, else tavrix.yaml's
  std::optional<SysTime> last_checkin_ok_at;

  std::string unreadable;  // a file or folder of the installation we may not read; empty: none

  std::optional<state::AgentStatus> agent;
  std::string agent_error;  // why the status file could not be read, when it exists
  bool agent_fresh = false;
  bool agent_running = false;          // the process that wrote the status file is alive
  bool starting = false;               // ... and has not tried its first check-in yet
  std::optional<uint64_t> free_bytes;  // on the data folder's disk

  std::optional<spool::Inspection> spool;
  std::string spool_error;

  std::vector<LogProblem> log_problems;  // oldest first, at most kLogProblems
  std::string log_error;                 // why the log could not be read, when it exists

  std::vector<std::string> attention;  // empty: OK
};

// The verb: puts the report (text, or JSON with f.json) in *out and returns its exit code.
int Run(const StatusFlags& f, const Inputs& in, std::string* out, std::string* err);
// The same from the arguments after "status": none for text, "--json" for JSON. Help goes to
// *out and returns kExitDone; a flag problem goes to *err and returns kExitUsage; neither
// reads the installation.
int Run(std::span<const std::string> args, const Inputs& in, std::string* out, std::string* err);

}  // namespace tavrix::ops::status
