// The health marker: update/healthy.json in the data folder, written by the running agent
// at its first successful check-in and refreshed every few minutes after that, and read by
// the update applier (another process) to learn that a freshly installed build came up. The file is
// replaced atomically, so a reader sees the old marker or the new one, never a torn file. It is
// flushed to disk only when it names another version than the marker it replaces (the first
// check-in of a new build): a refresh of "at" alone that a power cut loses leaves the previous
// marker of the same build.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/filesystem.h"

namespace tavrix::update {

struct HealthMarker {
  std::string version;  // the build version of the agent that wrote it
  SysTime at;           // when it was written, UTC
};

// <data_dir>/update, the folder of the marker and of update staging.
std::filesystem::path UpdateDir(const std::filesystem::path& data_dir);

// Writes {"version", "at" (now, RFC 3339 UTC with nanoseconds)}, creating the update folder
// (0700) when missing; the file gets mode 0600.
Status MarkHealthy(const std::filesystem::path& data_dir, std::string_view version,
                   const Clock& clock = SystemClock(),
                   platform::FileSystem& fsys = platform::RealFileSystem());

// Reads the marker; a missing or undecodable file is an error.
Result<HealthMarker> readHealth(const std::filesystem::path& data_dir,
                                platform::FileSystem& fsys = platform::RealFileSystem());

}  // namespace tavrix::update
