/*
 * Folds the results of separate events into one current state. A setter overwrites only the fields
 * of its own concern, so link status, identity, local fault and spool limit change independently
 * of one another. Snapshot copies them out under the lock the setters take, so fields written
 * together, such as a status and its contact time, are not read half updated. Reported times come
 * from the wall clock; the identity's age alone uses the monotonic one.
 */
#include "checkin/health.h"

#include "base/time.h"
#include "rk7/errors.h"
#include "rk7/pin.h"

namespace tavrix::checkin {

Health::Health(Clock& clock) : clock_(clock), started_at_(clock.Now()) {}

void Health::RK7OK() {
  MutexLock lock(mu_);
  rk7_status_ = "OK";
  rk7_last_ok_at_ = clock_.Now();
  rk7_pin_mismatch_ = false;
}

void Health::RK7Error(const Error& err) {
  // KindOf gives kUnreachable for a chain without an rk7::Error.
  const rk7::ErrKind kind = rk7::KindOf(err);
  MutexLock lock(mu_);
  // Recomputed on every error, so a timeout after a pin mismatch clears the flag, just as RK7OK
  // does.
  rk7_pin_mismatch_ = kind == rk7::ErrKind::kTlsError && err.As<rk7::PinError>() != nullptr;
  switch (kind) {
    case rk7::ErrKind::kCommand:
    case rk7::ErrKind::kNotReady:
      rk7_status_ = "OK";
      rk7_last_ok_at_ = clock_.Now();
      return;
    case rk7::ErrKind::kTlsError:
      rk7_status_ = "TLS_ERROR";
      return;
    case rk7::ErrKind::kAuthFailed:
      rk7_status_ = "AUTH_FAILED";
      return;
    case rk7::ErrKind::kUnreachable:
      break;
  }
  // Placed after the switch, so a kind matching none of the cases also ends here. rk7_last_ok_at_
  // stays as it was.
  rk7_status_ = "UNREACHABLE";
}

void Health::SetIdentity(const rk7::SystemInfo& info) {
  MutexLock lock(mu_);
  identity_ = info;
  identity_at_ = clock_.Monotonic();
}

Duration Health::IdentityAge() const {
  MutexLock lock(mu_);
  if (!identity_at_) return Duration::max();
  return clock_.Monotonic() - *identity_at_;
}

void Health::LocalFault(std::string_view folder, const Error& err, bool disk_full) {
  MutexLock lock(mu_);
  // Copied, because the view may point at text that does not outlive the call.
  local_fault_folder_ = std::string(folder);
  local_fault_error_ = err.text();
  local_fault_disk_full_ = disk_full;
}

void Health::LocalOK() {
  MutexLock lock(mu_);
  local_fault_folder_.clear();
  local_fault_error_.clear();
  local_fault_disk_full_ = false;
}

void Health::SpoolFull(const Error& err, bool floor) {
  MutexLock lock(mu_);
  spool_full_ = true;
  // A repeated refusal replaces the limit and text of the one before.
  spool_full_floor_ = floor;
  spool_full_error_ = err.text();
}

void Health::SpoolRoom() {
  MutexLock lock(mu_);
  spool_full_ = false;
  spool_full_floor_ = false;
  spool_full_error_.clear();
}

void Health::SetOpenOrders(int64_t count) {
  MutexLock lock(mu_);
  open_orders_ = count;
}

void Health::SetLastPoll(SysTime at) {
  MutexLock lock(mu_);
  last_poll_at_ = at;
}

void Health::IncCommands() {
  MutexLock lock(mu_);
  ++commands_executed_;
}

HealthSnapshot Health::Snapshot() const {
  MutexLock lock(mu_);
  HealthSnapshot s;
  s.Pos.status = rk7_status_;
  s.Pos.server_version = identity_.ServerVersion;
  s.Pos.net_name = identity_.NetName;
  s.Pos.rest_code = identity_.RestCode;
  s.Pos.last_ok_at = rk7_last_ok_at_;
  s.OpenOrders = open_orders_;
  if (last_poll_at_) s.LastPollAt = FormatRFC3339(*last_poll_at_);
  s.CommandsExecuted = commands_executed_;
  s.StartedAt = started_at_;
  s.Rk7PinMismatch = rk7_pin_mismatch_;
  s.LocalFaultFolder = local_fault_folder_;
  s.LocalFaultError = local_fault_error_;
  s.LocalFaultDiskFull = local_fault_disk_full_;
  s.SpoolFull = spool_full_;
  s.SpoolFullFloor = spool_full_floor_;
  s.SpoolFullError = spool_full_error_;
  return s;
}

}  // namespace tavrix::checkin
