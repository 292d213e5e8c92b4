#include "config/runtime.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <mutex>

namespace tavrix::config {
namespace {

// Longer settings are held here, so the conversion to a Duration (and adding it to a time
// point) cannot overflow.
constexpr int64_t kMaxSeconds = int64_t{100} * 366 * 24 * 3600;

Duration Seconds(int64_t s) { return std::chrono::seconds(std::clamp<int64_t>(s, 0, kMaxSeconds)); }

int64_t FirstPositive(std::initializer_list<int64_t> values) {
  for (int64_t v : values) {
    if (v > 0) return v;
  }
  return 0;
}

}  // namespace

Runtime::Runtime(config::Bootstrap bootstrap, config::Remote remote)
    : bootstrap_(std::move(bootstrap)), remote_(std::move(remote)) {}

int64_t Runtime::ConfigRevision() const {
  ReaderMutexLock lock(mu_);
  return remote_.Revision;
}

Duration Runtime::CheckinInterval() const {
  ReaderMutexLock lock(mu_);
  int64_t s = FirstPositive({directive_checkin_, remote_.CheckinIntervalSeconds,
                             bootstrap_.Intervals.CheckinSeconds, kDefaultCheckinSeconds});
  return Seconds(std::max<int64_t>(s, kMinCheckinSeconds));
}

Duration Runtime::ConfiguredCheckinInterval() const {
  ReaderMutexLock lock(mu_);
  int64_t s = FirstPositive({remote_.CheckinIntervalSeconds, bootstrap_.Intervals.CheckinSeconds,
                             kDefaultCheckinSeconds});
  return Seconds(std::max<int64_t>(s, kMinCheckinSeconds));
}

Duration Runtime::CheckinWait() const {
  ReaderMutexLock lock(mu_);
  if (directive_wait_ <= 0) return Duration::zero();
  return Seconds(std::min<int64_t>(directive_wait_, 50));
}

Duration Runtime::PollInterval() const {
  ReaderMutexLock lock(mu_);
  int64_t s = FirstPositive({directive_poll_, remote_.PollIntervalSeconds,
                             bootstrap_.Intervals.PollSeconds, kDefaultPollSeconds});
  return Seconds(std::max<int64_t>(s, kMinPollSeconds));
}

Duration Runtime::SentRetention() const {
  ReaderMutexLock lock(mu_);
  int64_t days = remote_.SpoolSentRetentionDays > 0 ? remote_.SpoolSentRetentionDays : 7;
  return Seconds(days > kMaxSeconds / 86400 ? kMaxSeconds : days * 86400);
}

uint64_t Runtime::SpoolMaxPendingBytes() const {
  constexpr int64_t kMiB = int64_t{1} << 20;
  ReaderMutexLock lock(mu_);
  if (remote_.SpoolMaxPendingMB > 0) {
    return static_cast<uint64_t>(std::clamp<int64_t>(remote_.SpoolMaxPendingMB, 16, 4096) * kMiB);
  }
  if (bootstrap_.Spool.MaxPendingBytes > 0) {
    return static_cast<uint64_t>(bootstrap_.Spool.MaxPendingBytes);
  }
  return 256 * kMiB;
}

uint64_t Runtime::SpoolMinFreeBytes() const {
  constexpr int64_t kMiB = int64_t{1} << 20;
  ReaderMutexLock lock(mu_);
  if (remote_.SpoolMinFreeMB > 0) {
    return static_cast<uint64_t>(std::min<int64_t>(remote_.SpoolMinFreeMB, 1 << 20) * kMiB);
  }
  if (bootstrap_.Spool.MinFreeBytes > 0)
    return static_cast<uint64_t>(bootstrap_.Spool.MinFreeBytes);
  return 512 * kMiB;
}

std::string Runtime::DiscountCode() const {
  ReaderMutexLock lock(mu_);
  return remote_.DiscountCode;
}

DiscountMode Runtime::DiscountMode() const {
  ReaderMutexLock lock(mu_);
  return std::string(remote_.DiscountMode == kDiscountModePercent ? kDiscountModePercent
                                                                  : kDiscountModeAmount);
}

std::string Runtime::PercentDiscountCode() const {
  ReaderMutexLock lock(mu_);
  return remote_.PercentDiscountCode;
}

Duration Runtime::TermsSyncInterval() const {
  ReaderMutexLock lock(mu_);
  int64_t s = FirstPositive({remote_.DiscountSyncSeconds, 60});
  return Seconds(std::max<int64_t>(s, 10));
}

RK7Defaults Runtime::Defaults() const {
  ReaderMutexLock lock(mu_);
  RK7Defaults d = bootstrap_.RK7Defaults;
  auto over = [](std::string& field, const std::string& remote) {
    if (!remote.empty()) field = remote;
  };
  over(d.StationCode, remote_.StationCode);
  over(d.CreatorCode, remote_.CreatorCode);
  over(d.ManagerCode, remote_.ManagerCode);
  over(d.DeleteReasonCode, remote_.DeleteReasonCode);
  if (remote_.DefaultGuests > 0) {
    d.Guests = static_cast<int>(std::min<int64_t>(remote_.DefaultGuests, INT32_MAX));
  }
  return d;
}

Remote Runtime::Remote() const {
  ReaderMutexLock lock(mu_);
  return remote_;
}

void Runtime::SetRemote(config::Remote remote) {
  WriterMutexLock lock(mu_);
  remote_ = std::move(remote);
}

void Runtime::SetDirectives(int64_t checkin_seconds, int64_t poll_seconds, int64_t wait_seconds) {
  WriterMutexLock lock(mu_);
  if (checkin_seconds > 0) directive_checkin_ = checkin_seconds;
  if (poll_seconds > 0) directive_poll_ = poll_seconds;
  directive_wait_ = std::max<int64_t>(wait_seconds, 0);
}

}  // namespace tavrix::config
