// Runtime: the merged configuration every loop reads while running.
//
// Three layers, highest first: directives (numbers the backend sends with a check-in reply,
// kept only in memory), the remote configuration, the bootstrap file; then built-in
// defaults. Each getter applies its floor or cap and returns a copy.
//
// Thread-safety: getters share a read lock and may be called from any thread; SetRemote and
// SetDirectives take it exclusively, so no reader sees a half-replaced remote record.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/mutex.h"
#include "config/bootstrap.h"
#include "config/remote.h"

namespace tavrix::config {

class Runtime {
 public:
  // Starts with no directives in force.
  Runtime(config::Bootstrap bootstrap, config::Remote remote);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The remote "revision".
  int64_t ConfigRevision() const;
  // First positive of: directive, remote, bootstrap, 20 s; at least 5 s.
  Duration CheckinInterval() const;
  // The interval a freshly started process uses before any directive arrives: first
  // positive of remote, bootstrap, 20 s; at least 5 s.
  Duration ConfiguredCheckinInterval() const;
  // The directive wait capped at 50 s; zero when no wait is in force (no held check-in).
  Duration CheckinWait() const;
  // First positive of: directive, remote, bootstrap, 7 s; at least 2 s.
  Duration PollInterval() const;
  // Remote retention days if positive, else 7 days.
  Duration SentRetention() const;
  // How many bytes the spool's pending items may hold: remote "spoolMaxPendingMegabytes"
  // when positive, kept between 16 MiB and 4 GiB; else a positive bootstrap
  // spool.maxPendingBytes as is; else 256 MiB.
  uint64_t SpoolMaxPendingBytes() const;
  // How many bytes the spool leaves free on its disk: remote "spoolMinFreeMegabytes" when
  // positive (at most 1 TiB); else a positive bootstrap spool.minFreeBytes; else 512 MiB.
  uint64_t SpoolMinFreeBytes() const;
  // Remote "discountCode" as is; may be empty.
  std::string DiscountCode() const;
  // "PERCENT" when the remote mode is exactly "PERCENT", otherwise "AMOUNT".
  config::DiscountMode DiscountMode() const;
  // Remote "percentDiscountCode" as is; may be empty.
  std::string PercentDiscountCode() const;
  // Remote "discountSyncSeconds" if positive, else 60 s; at least 10 s.
  Duration TermsSyncInterval() const;
  // The bootstrap RK7 codes, each replaced by its non-empty remote counterpart; guests
  // replaced by a positive remote "defaultGuests".
  config::RK7Defaults Defaults() const;

  // The bootstrap the runtime was built with (fixed for its life).
  const config::Bootstrap& Bootstrap() const { return bootstrap_; }
  // A copy of the current remote record.
  config::Remote Remote() const;

  // Replaces the remote record whole.
  void SetRemote(config::Remote remote);
  // Check-in and poll seconds are stored only when positive (a later zero or negative leaves
  // the earlier directive in force); the wait is always stored, a negative one as 0.
  void SetDirectives(int64_t checkin_seconds, int64_t poll_seconds, int64_t wait_seconds);

 private:
  const config::Bootstrap bootstrap_;
  mutable SharedMutex mu_;
  config::Remote remote_ GUARDED_BY(mu_);
  int64_t directive_checkin_ GUARDED_BY(mu_) = 0;
  int64_t directive_poll_ GUARDED_BY(mu_) = 0;
  int64_t directive_wait_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavrix::config
