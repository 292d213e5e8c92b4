// The `logs` verb: the agent's JSON log (logs/tavrix.log and the rotated files beside it)
// printed for a person, one record a line:
//
//   2027-01-02T09:14:22.123+03:00 WARN  rk7 poll failed error="rk7 UNREACHABLE: ..." key=v1:o2
//
// Time as written, the level, the message, then every other attribute as key=value (a value
// with spaces or quotes in double quotes). A line that is not a record is printed as it is.
// With --follow the current file is watched after the last record and each new record is
// printed as it is written, across rotations, until the stop token fires.
//
// Thread-safety: plain functions.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "ops/cli.h"

namespace tavrix::ops {

inline constexpr char kLogsAbout[] =
    "Print the agent's log readably: time, level, message and attributes, oldest first. "
    "--follow keeps printing new records until Ctrl+C.";

struct LogsFlags {
  bool follow = false;
  std::string level;  // the lowest level shown: TRACE, DEBUG, INFO, WARN or ERROR; empty: all
  std::string since;  // a duration back from now ("90m", "2h") or an RFC 3339 time; empty: all
  int lines = 200;    // at most this many of the last records that pass; 0: all of them
};
// Declares the verb's flags on `app`, bound to *f (which must outlive the parse). --level and
// --since are checked by the parse.
void AddLogsFlags(CLI::App& app, LogsFlags* f);

// One log line for a person (see above).
std::string FormatLogRecord(std::string_view line);

// How often --follow looks for new records.
inline constexpr Duration kLogsFollowPoll = std::chrono::milliseconds(200);

// Prints the records of the log folder of the installation at `dir` that pass the flags, then
// follows the current file with --follow. `now` anchors a --since duration. An installation
// without a log prints nothing (and, following, waits for one). Errors reading a file are
// returned.
Status logs(const LogsFlags& f, const std::filesystem::path& dir, std::FILE* out,
            std::stop_token st, SysTime now = SystemClock().Now(), Duration poll = kLogsFollowPoll);

}  // namespace tavrix::ops
