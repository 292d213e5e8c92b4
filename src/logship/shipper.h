// The "log-shipper" loop: the record sink behind the shipping logger. Ship buffers each
// wanted record in memory (no I/O); Run posts the buffer to the backend in batches every
// interval, backs off while posts fail, follows the server's verdict on level, batch size
// and interval, and reports every ten minutes how many records were lost.
//
//   logship::Shipper shipper({.Sender = sender, .Version = version, .Log = setup.LocalLogger(),
//                             .Levels = &levels, .Clock = clock});
//   setup.SetSink(shipper_ptr);
//   shipper.Run(stop_token);
//
// The buffer keeps the newest records: at most kMaxRecords of them and at most kMaxBytes of
// text; each record pushed out to make room, each record of a failed post and each record too
// large on its own counts as dropped. Records of the shipper itself go through Log, which
// must not ship (the set-up's local logger).
//
// Thread-safety: Enabled and Ship may be called from any thread at once; Run and Flush belong
// to one thread. The state is guarded by one mutex that is never held while posting, logging
// or setting the level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pacing.h"
#include "logging/record_sink.h"
#include "wire/wire.h"

namespace tavrix::logship {

// Posts one batch of records (implemented over the backend client).
class LogSender {
 public:
  virtual ~LogSender() = default;
  virtual Result<wire::LogBatchResponse> PostLogs(std::stop_token st,
                                                  const wire::LogBatchRequest& req) = 0;
};

// Sets the level the shipping logger produces records for (implemented over the log set-up).
class LevelSetter {
 public:
  virtual ~LevelSetter() = default;
  virtual void SetShipLevel(std::string_view text) = 0;
};

// The pause before the next post: the interval with no failure; after `failures` failed posts
// in a row the interval doubled once per failure, at most Shipper::kMaxDelay; either within
// ±10 % (drawn from `random`); when the server's `wait` still asks for longer at `now`, that
// wait with a spread on top (PauseAfterFailure).
Duration NextPostDelay(Duration interval, int failures, const ServerWait& wait, MonoTime now,
                       const RandomDuration& random);

class Shipper : public logging::RecordSink {
 public:
  static constexpr Duration kDefaultInterval = std::chrono::seconds(10);
  static constexpr int kDefaultBatch = 500;
  static constexpr size_t kMaxRecords = 4096;
  static constexpr size_t kMaxBytes = size_t{8} << 20;
  static constexpr Duration kMaxDelay = std::chrono::seconds(300);
  static constexpr Duration kDropReportEvery = std::chrono::seconds(600);
  // The last post after the stop is cut after this long.
  static constexpr Duration kFinalFlushLimit = std::chrono::seconds(3);

  struct Deps {
    LogSender& sender;
    std::string version;            // "agentVersion" of every batch
    log::Logger log;                // must not ship
    LevelSetter* levels = nullptr;  // null: server levels are not passed on
    ::tavrix::Clock& clock;         // every wait, and "now"
    Duration interval{};            // not positive: kDefaultInterval
    int batch = 0;                  // not positive: kDefaultBatch
    RandomDuration random;          // the ±10 % of every pause and the spread after an asked
                                    // wait; empty: the system's
  };

  // What the shipper holds, taken under its lock.
  struct Snapshot {
    size_t buffered = 0;
    size_t bytes = 0;
    uint64_t dropped = 0;
    bool enabled = true;
    int level = log::kInfo;
    int batch = 0;
    Duration interval{};
  };

  explicit Shipper(Deps deps);

  // Whether shipping is on and `level` is at least the ship level.
  bool Enabled(int level) const override;
  // Buffers one record (see the top of this file); does nothing while shipping is off or for
  // a level below the ship level.
  void Ship(SysTime time, int level, const std::string& message, const std::string& logger_name,
            std::map<std::string, std::string> fields) override;

  // Posts about every interval, within ±10 % (the first post one interval after the start),
  // until `st` fires, then posts one last batch, cut after kFinalFlushLimit, and returns.
  // With nothing buffered the loop sleeps until a record comes (and posts it one interval
  // later) or the drops are due to be reported.
  // After a failed post the next one waits the back-off, and at least the wait a 429 or 503
  // asked for with Retry-After (at most an hour).
  void Run(std::stop_token st);

  // Posts up to one batch from the front of the buffer and applies the server's verdict.
  // True when there was nothing to post or the post succeeded; a failed post's records are
  // lost and counted as dropped.
  bool Flush(std::stop_token st);

  // Warns "log records dropped before reaching Loki" with the count dropped since the last
  // report, if any, and starts counting afresh.
  void ReportDrops();

  Snapshot Stats() const;

 private:
  void applyVerdict(const wire::LogBatchResponse& reply);
  // Drops the oldest record and counts it.
  void dropOldest() REQUIRES(mu_);

  LogSender& sender_;
  const std::string version_;
  const log::Logger log_;
  LevelSetter* const levels_;
  Clock& clock_;
  ServerWait wait_;  // owned by Run's thread, like Flush
  RandomDuration random_;

  WakeSignal wake_;  // notified by the record that ends an empty buffer

  mutable Mutex mu_;
  std::deque<wire::LogRecord> buffer_ GUARDED_BY(mu_);  // oldest first
  size_t bytes_ GUARDED_BY(mu_) = 0;                    // record sizes summed over buffer_
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  Duration interval_ GUARDED_BY(mu_);
  int batch_ GUARDED_BY(mu_);
  bool enabled_ GUARDED_BY(mu_) = true;
  int level_ GUARDED_BY(mu_) = log::kInfo;
};

}  // namespace tavrix::logship
