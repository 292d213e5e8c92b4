// The agent status file: data/agent-status.json, written by the check-in loop when it starts
// and after every check-in attempt so that `tavrix status` (another process) can tell how
// the running agent fares without talking to it: which process wrote it (so a dead writer is
// seen at once), the RK7 link as the heartbeat reports it, how the last check-in went and
// whether the data folder can be written. The file is replaced atomically, so a reader sees
// the old record or the new one, never a torn file. It is not flushed to disk: the next
// check-in rewrites it within seconds, and after a power cut a stale or missing record only
// says the agent is not running yet.
//
// Plain functions with no shared state; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "platform/filesystem.h"

namespace tavrix::state {

inline constexpr char kStatusFileName[] = "agent-status.json";

struct AgentStatus {
  SysTime At;                          // when it was written, UTC
  std::string Version;                 // the build version of the agent that wrote it
  std::string Rk7Status;               // "OK", "UNREACHABLE", "AUTH_FAILED", "TLS_ERROR"
  std::optional<SysTime> Rk7LastOkAt;  // RK7's last good contact; none while it never had one
  bool CheckinOk = false;              // the last check-in succeeded
  // The writing process's last successful check-in; none before its first. More recent than
  // the health marker's time, which is refreshed only every few minutes.
  std::optional<SysTime> LastCheckinOkAt;
  std::string CheckinError;            // why it failed; empty on success
  int64_t FailuresInARow = 0;          // failed check-ins since the last successful one
  int64_t CheckinIntervalSeconds = 0;  // the interval in force when it was written
  int64_t Pid = 0;                     // the writing process; 0: unknown
  int64_t ProcessStart = 0;            // its platform::ProcessStartTime; 0: unknown
  // Written at start, before the first check-in: when that is due.
  bool Starting = false;
  std::optional<SysTime> FirstCheckinAt;
  bool CheckinRefused = false;  // the backend refused the agent's token (HTTP 401 or 403)
  bool Rk7PinMismatch = false;  // RK7's certificate is not the pinned one
  // The data folder the agent cannot write to, and why; empty while writing works.
  std::string LocalFaultFolder, LocalFaultError;
  bool LocalFaultDiskFull = false;
  // The spool refuses new items at its byte cap, or (`spoolFullFloor`) at its disk's
  // free-space floor, and why; written only while it does.
  bool SpoolFull = false, SpoolFullFloor = false;
  std::string SpoolFullError;

  bool operator==(const AgentStatus&) const = default;
};

// <data_dir>/agent-status.json.
std::filesystem::path StatusFilePath(const std::filesystem::path& data_dir);

// Writes the record (times as RFC 3339 UTC with nanoseconds, left out when unknown; the
// local fault only while there is one) with mode 0600. `data_dir` must exist.
Status WriteStatusFile(const std::filesystem::path& data_dir, const AgentStatus& status,
                       platform::FileSystem& fsys = platform::RealFileSystem());

// Reads the record back; a missing file, a file that is not a JSON object, or one without
// "at" is an error naming the file. Unknown members are ignored.
Result<AgentStatus> ReadStatusFile(const std::filesystem::path& data_dir);

}  // namespace tavrix::state
