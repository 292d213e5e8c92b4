#include "logship/shipper.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/time.h"
#include "logship/shipper_internal.h"

namespace tavrix::logship {
namespace internal {

std::string_view WireLevel(int level) {
  if (level < log::kDebug) return "TRACE";
  if (level < log::kInfo) return "DEBUG";
  if (level < log::kWarn) return "INFO";
  if (level < log::kError) return "WARN";
  return "ERROR";
}

wire::LogRecord MakeRecord(SysTime time, int level, std::string message, std::string logger,
                           std::map<std::string, std::string> fields) {
  return wire::LogRecord{.ts = FormatRFC3339Nano(time),
                         .level = std::string(WireLevel(level)),
                         .message = std::move(message),
                         .logger = std::move(logger),
                         .fields = std::move(fields)};
}

Duration RetryDelay(Duration interval, int failures) {
  Duration d = interval;
  for (int i = 0; i < failures; ++i) {
    d *= 2;
    if (d >= Shipper::kMaxDelay) return Shipper::kMaxDelay;
  }
  return d;
}

}  // namespace internal

Duration NextPostDelay(Duration interval, int failures, const ServerWait& wait, MonoTime now,
                       const RandomDuration& random) {
  Duration delay = internal::RetryDelay(interval, failures);
  // Within ±10 %: shippers whose posts a busy or returning backend took in the same second
  // would otherwise keep posting in that same second for good.
  if (const Duration f = delay / 5; f > Duration::zero()) delay += random(f) - f / 2;
  const Duration asked = wait.Remaining(now);
  if (asked <= delay) return delay;
  return PauseAfterFailure(FullJitterBackoff().Window(failures), asked, random);
}

namespace {

// The text size a record counts for in the buffer: its message, logger, field keys and
// values, ts and level.
size_t RecordBytes(const wire::LogRecord& r) {
  size_t n = r.ts.size() + r.level.size() + r.message.size() + r.logger.size();
  for (const auto& [k, v] : r.fields) n += k.size() + v.size();
  return n;
}

// The level a server verdict's "effectiveLevel" asks for: "OFF", "TRACE", "DEBUG", "WARN"
// and "ERROR" as written; anything else is INFO.
int VerdictLevel(std::string_view effective_level) {
  if (effective_level == "OFF") return log::kOff;
  if (effective_level == "ERROR") return log::kError;
  if (effective_level == "WARN") return log::kWarn;
  if (effective_level == "DEBUG") return log::kDebug;
  if (effective_level == "TRACE") return log::kTrace;
  return log::kInfo;
}

}  // namespace

Shipper::Shipper(Deps deps)
    : sender_(deps.sender),
      version_(std::move(deps.version)),
      log_(std::move(deps.log)),
      levels_(deps.levels),
      clock_(deps.clock),
      wait_("logs", log_),
      random_(deps.random ? std::move(deps.random) : SystemRandomDuration()),
      interval_(deps.interval > Duration::zero() ? deps.interval : kDefaultInterval),
      batch_(deps.batch > 0 ? deps.batch : kDefaultBatch) {}

bool Shipper::Enabled(int level) const {
  MutexLock lock(mu_);
  return enabled_ && level >= level_;
}

void Shipper::dropOldest() {
  bytes_ -= RecordBytes(buffer_.front());
  buffer_.pop_front();
  ++dropped_;
}

void Shipper::Ship(SysTime time, int level, const std::string& message,
                   const std::string& logger_name, std::map<std::string, std::string> fields) {
  bool first = false;
  {
    MutexLock lock(mu_);
    if (!enabled_ || level < level_) return;
    wire::LogRecord rec =
        internal::MakeRecord(time, level, message, logger_name, std::move(fields));
    const size_t size = RecordBytes(rec);
    // A record that alone exceeds the byte bound would push out everything before it and
    // still not fit: it is the one lost.
    if (size > kMaxBytes) {
      ++dropped_;
      return;
    }
    if (buffer_.size() >= kMaxRecords) dropOldest();
    first = buffer_.empty();
    buffer_.push_back(std::move(rec));
    bytes_ += size;
    while (bytes_ > kMaxBytes) dropOldest();
  }
  // Only the record that ends an empty buffer wakes a sleeping loop.
  if (first) wake_.Notify();
}

bool Shipper::Flush(std::stop_token st) {
  std::vector<wire::LogRecord> batch;
  {
    MutexLock lock(mu_);
    const size_t n = std::min(buffer_.size(), static_cast<size_t>(batch_));
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      bytes_ -= RecordBytes(buffer_.front());
      batch.push_back(std::move(buffer_.front()));
      buffer_.pop_front();
    }
  }
  if (batch.empty()) return true;
  const size_t n = batch.size();
  auto reply = sender_.PostLogs(
      st, wire::LogBatchRequest{.agent_version = version_, .records = std::move(batch)});
  if (!reply) {
    wait_.Note(clock_.Monotonic(), RetryAfterOf(reply.error()));
    MutexLock lock(mu_);
    dropped_ += n;
    return false;
  }
  wait_.Note(clock_.Monotonic(), std::nullopt, /*ok=*/true);
  applyVerdict(*reply);
  return true;
}

void Shipper::applyVerdict(const wire::LogBatchResponse& reply) {
  const int level = VerdictLevel(reply.effective_level);
  {
    MutexLock lock(mu_);
    const bool was_enabled = enabled_;
    const int was_level = level_;
    enabled_ = reply.enabled;
    level_ = level;
    if (reply.max_batch_records > 0) batch_ = reply.max_batch_records;
    if (reply.min_interval_seconds > 0)
      interval_ = std::chrono::seconds(reply.min_interval_seconds);
    // Records buffered while shipping was on are not wanted any more; they are not losses.
    if (!enabled_) {
      buffer_.clear();
      bytes_ = 0;
    }
    if (enabled_ == was_enabled && level_ == was_level) return;
  }
  if (levels_ != nullptr) levels_->SetShipLevel(reply.effective_level);
  log_.Info("log shipping level set by server",
            {{"level", reply.effective_level},
             {"enabled", reply.enabled},
             {"maxBatchRecords", reply.max_batch_records},
             {"minIntervalSeconds", reply.min_interval_seconds}});
}

void Shipper::ReportDrops() {
  uint64_t n = 0;
  {
    MutexLock lock(mu_);
    n = std::exchange(dropped_, 0);
  }
  if (n > 0) log_.Warn("log records dropped before reaching Loki", {{"count", n}});
}

void Shipper::Run(std::stop_token st) {
  auto last_report = clock_.Monotonic();
  int failures = 0;
  while (true) {
    Duration interval;
    bool empty = false;
    // A wake-up left from records already posted must not end the sleep below; one that
    // comes after the buffer was seen empty does.
    (void)wake_.TryConsume();
    {
      MutexLock lock(mu_);
      interval = interval_;
      empty = buffer_.empty();
    }
    if (empty && failures == 0) {
      // Nothing to post: sleep until a record is buffered, at most until the drops are due to
      // be reported. The usual pause follows the wake-up, so a burst goes in one batch.
      const auto now = clock_.Monotonic();
      const WaitResult idle =
          clock_.Wait(st, std::max<Duration>(last_report + kDropReportEvery - now, {}), &wake_);
      if (idle == WaitResult::kCancelled) break;
      if (idle == WaitResult::kElapsed) {
        ReportDrops();
        last_report = clock_.Monotonic();
        continue;
      }
    }
    const Duration delay = NextPostDelay(interval, failures, wait_, clock_.Monotonic(), random_);
    if (clock_.Wait(st, delay) == WaitResult::kCancelled) break;
    const bool ok = Flush(st);
    const auto now = clock_.Monotonic();
    if (now - last_report > kDropReportEvery) {
      ReportDrops();
      last_report = now;
    }
    failures = ok ? 0 : failures + 1;
  }
  // The stop has fired: one last batch under a limit of its own.
  Deadline limit(clock_, kFinalFlushLimit);
  (void)Flush(limit.token());  // a failure is counted in the drops; nothing more to do
}

Shipper::Snapshot Shipper::Stats() const {
  MutexLock lock(mu_);
  return {.buffered = buffer_.size(),
          .bytes = bytes_,
          .dropped = dropped_,
          .enabled = enabled_,
          .level = level_,
          .batch = batch_,
          .interval = interval_};
}

}  // namespace tavrix::logship
