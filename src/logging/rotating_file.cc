#include "logging/rotating_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace tavrix::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr size_t kStampLen = 23;  // "2026-12-15T04-30-00.123"

std::string Stamp(SysTime t) {
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), hms.subseconds().count());
}

bool Num(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

struct Backup {
  fs::path path;
  SysTime time;
  int seq = 0;
};

// Parses "<stamp>" or "<stamp>-<n>" back into the rotation time and sequence.
bool ParseBackupName(std::string_view rest, Backup* b) {
  int y, mo, d, h, mi, s, ms;
  if (rest.size() < kStampLen || !Num(rest, 0, 4, &y) || rest[4] != '-' || !Num(rest, 5, 2, &mo) ||
      rest[7] != '-' || !Num(rest, 8, 2, &d) || rest[10] != 'T' || !Num(rest, 11, 2, &h) ||
      rest[13] != '-' || !Num(rest, 14, 2, &mi) || rest[16] != '-' || !Num(rest, 17, 2, &s) ||
      rest[19] != '.' || !Num(rest, 20, 3, &ms))
    return false;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return false;
  b->time = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
  b->seq = 0;
  std::string_view tail = rest.substr(kStampLen);
  if (!tail.empty()) {
    if (tail[0] != '-' || tail.size() < 2 || tail.size() > 7) return false;
    if (!Num(tail, 1, tail.size() - 1, &b->seq)) return false;
  }
  return true;
}

Error OsError(std::string_view op, const fs::path& p, int err) {
  return Errorf("{} {}: {}", op, p.string(), std::strerror(err));
}

}  // namespace

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(fs::path path, RotationLimits limits,
                                                         Clock& clock, platform::FileSystem& fsys) {
  std::unique_ptr<RotatingFile> f(new RotatingFile(std::move(path), limits, clock, fsys));
  MutexLock lock(f->mu_);
  TAVRIX_RETURN_IF_ERROR(f->OpenCurrent());
  f->Prune();
  return f;
}

RotatingFile::~RotatingFile() { (void)Close(); }

Status RotatingFile::OpenCurrent() {
  // Create the file with its final mode up front, so it is never readable by others.
  if (!platform::Exists(path_)) TAVRIX_RETURN_IF_ERROR(platform::WriteFileAtomic(path_, "", 0600));
  std::FILE* f = platform::OpenFile(path_, "ab");
  if (f == nullptr) return Fail(OsError("open", path_, errno));
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  uintmax_t size = fs::file_size(path_, ec);
  file_ = f;
  size_ = ec ? 0 : size;
  return Ok();
}

Status RotatingFile::Write(std::string_view data) {
  MutexLock lock(mu_);
  if (closed_) return Failf("write {}: file closed", path_.string());
  if (file_ == nullptr) TAVRIX_RETURN_IF_ERROR(OpenCurrent());
  // A failed rotation does not stop this write: the line goes to the current file, which
  // Rotate reopened, and the error is reported once the line is safe.
  Status rotated = Ok();
  const bool retry_due = !retry_rotation_at_ || clock_.Monotonic() >= *retry_rotation_at_;
  if (size_ > 0 && size_ + data.size() > limits_.max_bytes && retry_due) rotated = Rotate();
  if (file_ == nullptr) return rotated;
  size_t n = std::fwrite(data.data(), 1, data.size(), file_);
  size_ += n;
  // Flushed per write: a crash must not take the last lines with it.
  if (n != data.size() || std::fflush(file_) != 0) return Fail(OsError("write", path_, errno));
  return rotated;
}

fs::path RotatingFile::BackupPath() {
  // Names order the backups for pruning, so they must never sort before an earlier one:
  // the stamp does not go back with the wall clock, and rotations within one millisecond
  // count up a sequence number instead of reusing a name that pruning freed.
  SysTime now = clock_.Now();
  if (now < last_rotation_) now = last_rotation_;
  last_rotation_ = now;
  std::string stamp = Stamp(now);
  int seq = stamp == last_stamp_ ? last_seq_ + 1 : 0;
  const std::string base = path_.stem().string() + "-" + stamp;
  const std::string ext = path_.extension().string();
  const fs::path dir = path_.parent_path();
  auto name = [&](int n) {
    return dir / (n == 0 ? base + ext : fmt::format("{}-{}{}", base, n, ext));
  };
  while (platform::Exists(name(seq))) ++seq;
  last_stamp_ = stamp;
  last_seq_ = seq;
  return name(seq);
}

Status RotatingFile::Rotate() {
  std::fclose(file_);
  file_ = nullptr;
  fs::path backup = BackupPath();
  Status moved = fs_.Rename(path_, backup);
  // When the move fails, keep appending to the current file rather than lose lines.
  Status opened = OpenCurrent();
  if (!moved) {
    retry_rotation_at_ = clock_.Monotonic() + kRotateRetry;
    return Fail(Wrapf(moved.error(), "rotate {}: {}", path_.string(), moved.error()));
  }
  retry_rotation_at_.reset();
  if (!opened) return opened;
  Prune();
  return Ok();
}

void RotatingFile::Prune() {
  const std::string prefix = path_.stem().string() + "-";
  const std::string ext = path_.extension().string();
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path_.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(ext) || !entry.is_regular_file(ec)) continue;
    Backup b;
    b.path = entry.path();
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    rest.remove_suffix(ext.size());
    if (ParseBackupName(rest, &b)) backups.push_back(std::move(b));
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.seq > b.seq;
  });
  const SysTime cutoff = clock_.Now() - limits_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    bool too_many = limits_.max_backups >= 0 && i >= static_cast<size_t>(limits_.max_backups);
    bool too_old = limits_.max_age > Duration::zero() && backups[i].time < cutoff;
    if (too_many || too_old) fs::remove(backups[i].path, ec);
  }
}

Status RotatingFile::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  if (file_ == nullptr) return Ok();
  int rc = std::fclose(file_);
  file_ = nullptr;
  if (rc != 0) return Fail(OsError("close", path_, errno));
  return Ok();
}

}  // namespace tavrix::logging
