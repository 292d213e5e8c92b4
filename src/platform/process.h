// Starting other programs: detached (the new process outlives us) or run to completion
// with a time limit and its output captured.
//
// Arguments reach the program exactly as given: no shell is involved, and on Windows the
// command line is built so that the program's standard argument parsing
// (CommandLineToArgvW) gives them back unchanged, spaces, quotes, backslashes and empty
// arguments included. Texts are UTF-8. The new process inherits our environment and
// working directory; its standard input is the null device.
//
// All functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrix::platform {

int64_t CurrentProcessId();

// What a detached program gets that differs from us.
struct DetachOptions {
  // Its standard output and standard error are appended to this file (created if missing,
  // mode 0600 on Linux); ours when empty.
  std::filesystem::path output_file;
  // Set in its environment, each replacing an inherited variable of that name.
  std::vector<std::pair<std::string, std::string>> environment;
  // Its working directory; ours when empty. A folder it cannot enter is an error of the
  // start.
  std::filesystem::path working_dir;
};

// Starts `executable` with `args` and does not wait for it. Its standard output and
// standard error are appended to `output_file` (created if missing, mode 0600 on Linux),
// or are ours when `output_file` is empty. The new process is not tied to our life: on
// Linux it runs in a new session (not as its leader, so it never gains a controlling
// terminal) and is not our child, so it never becomes our zombie; on Windows it has no
// console and its own process group. Gives the new process's id; a
// program that cannot be started (missing, not executable) is an error naming it.
// The first form is the second with only DetachOptions::output_file set.
Result<int64_t> StartDetached(const std::filesystem::path& executable,
                              const std::vector<std::string>& args,
                              const std::filesystem::path& output_file = {});
Result<int64_t> StartDetached(const std::filesystem::path& executable,
                              const std::vector<std::string>& args, const DetachOptions& options);

struct RunOptions {
  // The run is killed when it takes longer.
  std::chrono::milliseconds time_limit{std::chrono::seconds(30)};
  // Output beyond this many bytes is read and dropped, so the program never blocks on a
  // full pipe.
  size_t output_limit = 1 << 20;
};

struct RunResult {
  int exit_code = 0;
  // Standard output and standard error merged in the order written, at most
  // RunOptions::output_limit bytes.
  std::string output;
  bool output_truncated = false;
};

// Runs `executable` with `args` and waits for it to end. When the time limit passes or
// `stop` is requested first, the program is killed (on Linux with every process of its
// process group) and the result is an error saying so. A program that cannot be started
// or (on Linux) is ended by a signal it did not get from us is an error naming it; any
// exit code, zero or not, is a result.
Result<RunResult> RunAndWait(std::stop_token stop, const std::filesystem::path& executable,
                             const std::vector<std::string>& args, const RunOptions& options = {});

// Whether a process with this id is still running. Linux: it can be signalled (a process
// of another user counts) and is not a zombie, since a zombie has ended and only waits for
// its parent to collect it. Windows: it can be opened (or exists but denies access) and
// has not ended. Ids of 0 and below never exist.
bool ProcessExists(int64_t pid);

// When the process `pid` started, in the system's own units (Linux: clock ticks after boot;
// Windows: its creation time in 100 ns steps), which tells it apart from a later process
// that got the same id. 0 when it cannot be read.
int64_t ProcessStartTime(int64_t pid);

enum class ProcessIdentity {
  kGone,     // no such process
  kOther,    // another process: started at another time, or from another executable
  kSame,     // it runs, started at that time from that executable
  kUnknown,  // it runs, but may not be inspected (another user's, without the rights)
};

// Whether the process `pid` that started at `start_time` (as ProcessStartTime gave it; 0
// leaves the time unchecked) from `executable` still runs.
ProcessIdentity CheckProcess(int64_t pid, int64_t start_time,
                             const std::filesystem::path& executable);

}  // namespace tavrix::platform
