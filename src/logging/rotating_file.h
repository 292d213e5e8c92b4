// RotatingFile: an append-only log file that is moved aside when it would grow past a size
// limit. Rotated copies sit beside it as "<stem>-<UTC time>.log" (for instance
// "tavrix-2026-12-15T04-30-00.123.log", with "-<n>" appended when two rotations fall in one
// millisecond); the oldest are deleted beyond a count or an age.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavrix::logging {

struct RotationLimits {
  uint64_t max_bytes = 20 * 1024 * 1024;
  int max_backups = 10;
  Duration max_age = std::chrono::hours(24 * 7);
};

class RotatingFile {
 public:
  // Opens (creating with mode 0600) `path` for appending. The directory must exist.
  static Result<std::unique_ptr<RotatingFile>> Open(std::filesystem::path path,
                                                    RotationLimits limits,
                                                    Clock& clock = SystemClock());
  ~RotatingFile();

  // Appends `data`, rotating first when it would take the file past max_bytes. A piece
  // larger than max_bytes on its own still goes whole into a fresh file. After Close,
  // writes fail.
  Status Write(std::string_view data);
  Status Close();

  const std::filesystem::path& path() const { return path_; }

 private:
  RotatingFile(std::filesystem::path path, RotationLimits limits, Clock& clock)
      : path_(std::move(path)), limits_(limits), clock_(clock) {}
  Status OpenCurrent();
  Status Rotate();
  void Prune();
  std::filesystem::path BackupPath();

  const std::filesystem::path path_;
  const RotationLimits limits_;
  Clock& clock_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;  // guarded by mu_
  uint64_t size_ = 0;          // guarded by mu_
  bool closed_ = false;        // guarded by mu_
  SysTime last_rotation_{};    // guarded by mu_
  std::string last_stamp_;     // guarded by mu_
  int last_seq_ = 0;           // guarded by mu_
};

}  // namespace tavrix::logging
