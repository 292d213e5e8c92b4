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
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/filesystem.h"

namespace tavrix::logging {

struct RotationLimits {
  uint64_t max_bytes = 20 * 1024 * 1024;
  int max_backups = 10;
  Duration max_age = std::chrono::hours(24 * 7);
};

class RotatingFile {
 public:
  // A rotation that could not move the file aside is tried again after this long.
  static constexpr Duration kRotateRetry = std::chrono::minutes(1);

  // Opens (creating with mode 0600) `path` for appending. The directory must exist. The
  // file is moved aside through `fsys`, which must outlive the file.
  static Result<std::unique_ptr<RotatingFile>> Open(
      std::filesystem::path path, RotationLimits limits, Clock& clock = SystemClock(),
      platform::FileSystem& fsys = platform::RealFileSystem());
  ~RotatingFile();

  // Appends `data`, rotating first when it would take the file past max_bytes. A piece
  // larger than max_bytes on its own still goes whole into a fresh file. When the file
  // cannot be moved aside (on Windows a reader without delete sharing is enough), `data` is
  // appended to it all the same and the rotation is tried again kRotateRetry later: no line
  // is lost to a failing rotation. After Close, writes fail.
  Status Write(std::string_view data);
  Status Close();

  const std::filesystem::path& path() const { return path_; }

 private:
  RotatingFile(std::filesystem::path path, RotationLimits limits, Clock& clock,
               platform::FileSystem& fsys)
      : path_(std::move(path)), limits_(limits), clock_(clock), fs_(fsys) {}
  Status OpenCurrent() REQUIRES(mu_);
  Status Rotate() REQUIRES(mu_);
  void Prune();
  std::filesystem::path BackupPath() REQUIRES(mu_);

  const std::filesystem::path path_;
  const RotationLimits limits_;
  Clock& clock_;
  platform::FileSystem& fs_;
  Mutex mu_;
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
  uint64_t size_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  SysTime last_rotation_ GUARDED_BY(mu_){};
  std::string last_stamp_ GUARDED_BY(mu_);
  int last_seq_ GUARDED_BY(mu_) = 0;
  // When a failed rotation may be tried again; none while rotations succeed.
  std::optional<std::chrono::steady_clock::time_point> retry_rotation_at_ GUARDED_BY(mu_);
};

}  // namespace tavrix::logging
