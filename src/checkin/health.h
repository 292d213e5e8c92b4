// Health: the shared record of what the heartbeat reports about RK7 and the agent — the RK7
// link status and last good contact, the cash server's identity, the number of tracked
// orders, the last poll and the number of commands executed.
//
// The poller writes it through an adapter of the wiring, command execution counts commands,
// the check-in loop refreshes the identity and reads a Snapshot for its heartbeat.
//
// Thread-safety: every method takes the one lock for its whole body; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "rk7/commands.h"
#include "wire/wire.h"

namespace tavrix::checkin {

// A consistent copy of Health, taken under its lock.
struct HealthSnapshot {
  wire::CashHeartbeat Pos;  // status, the first three identity texts, last good contact
  int64_t OpenOrders = 0;
  std::string LastPollAt;  // RFC 3339, whole seconds, UTC; empty before the first poll
  int64_t CommandsExecuted = 0;
  SysTime StartedAt;
  bool Rk7PinMismatch = false;  // the last TLS_ERROR was a certificate other than the pin
  // The data folder the poller cannot write to, and why; empty while writing works.
  std::string LocalFaultFolder, LocalFaultError;
  bool LocalFaultDiskFull = false;
  // The spool refuses new items: at its byte cap, or (`spoolFullFloor`) at the free-space
  // floor of its disk; `spoolFullError` says how much.
  bool SpoolFull = false, SpoolFullFloor = false;
  std::string SpoolFullError;
};

class Health {
 public:
  // Starts at clock.Now() with the status "UNREACHABLE" and nothing else known. `clock`
  // must outlive the record.
  explicit Health(Clock& clock);

  // RK7 answered: status "OK", last good contact now.
  void RK7OK();
  // Classifies a failed RK7 exchange by the kind of its rk7::Error (a chain without one
  // counts as UNREACHABLE). A refusal (COMMAND) or a not-ready answer still proves RK7 is
  // there, so they set "OK" and the last good contact like RK7OK; TLS_ERROR and AUTH_FAILED
  // set their own status, everything else "UNREACHABLE", keeping the last good contact.
  void RK7Error(const Error& err);

  // Stores the cash server's identity (all seven texts; the heartbeat reports the first
  // three) and notes when it was read.
  void SetIdentity(const rk7::SystemInfo& info);
  // Time since the identity was last stored, on the monotonic clock; Duration::max() while
  // it never was, so an unread identity is older than any limit.
  Duration IdentityAge() const;

  // The poller could not write into `folder` of the data folder, or can again.
  void LocalFault(std::string_view folder, const Error& err, bool disk_full);
  void LocalOK();
  // The spool refused an item for a limit, or has room again.
  void SpoolFull(const Error& err, bool floor);
  void SpoolRoom();

  void SetOpenOrders(int64_t count);
  void SetLastPoll(SysTime at);
  void IncCommands();

  HealthSnapshot Snapshot() const;

 private:
  Clock& clock_;
  mutable Mutex mu_;
  const SysTime started_at_;
  std::string rk7_status_ GUARDED_BY(mu_) = "UNREACHABLE";
  std::optional<SysTime> rk7_last_ok_at_ GUARDED_BY(mu_);
  bool rk7_pin_mismatch_ GUARDED_BY(mu_) = false;
  std::string local_fault_folder_ GUARDED_BY(mu_);
  std::string local_fault_error_ GUARDED_BY(mu_);
  bool local_fault_disk_full_ GUARDED_BY(mu_) = false;
  bool spool_full_ GUARDED_BY(mu_) = false;
  bool spool_full_floor_ GUARDED_BY(mu_) = false;
  std::string spool_full_error_ GUARDED_BY(mu_);
  rk7::SystemInfo identity_ GUARDED_BY(mu_);
  // Monotonic: a wall clock set back must not keep an old identity fresh.
  std::optional<std::chrono::steady_clock::time_point> identity_at_ GUARDED_BY(mu_);
  int64_t open_orders_ GUARDED_BY(mu_) = 0;
  std::optional<SysTime> last_poll_at_ GUARDED_BY(mu_);
  int64_t commands_executed_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavrix::checkin
