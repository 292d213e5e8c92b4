/*
 * Examines an installation of the agent and reports its health as text or JSON. Gather collects
 * the config, the agent's status file, process state, disk space, spool and log tail into one
 * Report, then FindProblems turns those facts into the `attention` list. That list drives both the
 * verdict and the exit code, so a new check belongs in FindProblems and not in a formatter. The
 * formatters only read the Report and take the time from its `now`, which keeps all ages in one
 * output consistent. A file that may not be read ends the gathering early.
 */
#include "ops/status.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "base/json.h"
#include "base/time.h"
#include "config/bootstrap.h"
#include "config/secrets.h"
#include "logging/setup.h"
#include "logging/tail.h"
#include "ops/status_internal.h"
#include "platform/fs.h"
#include "platform/sysinfo.h"
#include "rk7/pin.h"
#include "update/marker.h"

namespace tavrix::ops::status {

namespace fs = std::filesystem;

namespace {

// How much of the log end is searched for WARN and ERROR records.
constexpr int kTailLines = 5000;
// 2 * 1,048,576 = 2,097,152 bytes, passed to the tail reader together with the line limit.
constexpr int64_t kTailBytes = 2 << 20;

// "not installed", "stopped" or "running".
std::string_view ServiceText(ServiceState s) {
  switch (s) {
    case ServiceState::kNotInstalled:
      return "not installed";
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kRunning:
      return "running";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new state is not handled.
  return "not installed";
}

// Line breaks and tabs become spaces, so every value stays on its line.
std::string OneLine(std::string_view s) {
  // Works on a copy and replaces one character by one space, so the length stays the same:
  // "a\r\nb" becomes "a", two spaces, "b".
  std::string out(s);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return out;
}

// Whole seconds from `then` to `now`; a time ahead of `now` counts as now.
Duration Age(SysTime now, SysTime then) {
  // Without this a clock that was set back would give negative ages in the report. The cast below
  // drops fractions: 59.9 s counts as 59 s.
  if (then >= now) return Duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

std::string AgeText(SysTime now, SysTime then) { return FormatDuration(Age(now, then)); }

// The JSON counterpart of AgeText; both go through Age, so the two formats agree on rounding and
// on future times.
int64_t AgeSeconds(SysTime now, SysTime then) {
  return std::chrono::duration_cast<std::chrono::seconds>(Age(now, then)).count();
}

// "<time> (<age> ago)".
std::string WhenText(SysTime now, SysTime t) {
  return fmt::format("{} ({} ago)", FormatRFC3339(t), AgeText(now, t));
}

// Comparing with std::errc goes through the portable error conditions, so native system codes that
// map to them match too.
bool Denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// The first of the installation's files and folders that exists but that we may not read.
std::string FirstUnreadable(const fs::path& dir) {
  const fs::path data = dir / "data";
  // A folder stands before its contents, so a blocked folder is named itself and not through a
  // file inside it.
  const fs::path paths[] = {dir,
                            dir / config::kBootstrapFileName,
                            dir / config::kSecretsFileName,
                            data,
                            state::StatusFilePath(data),
                            data / "spool",
                            data / "spool" / "pending",
                            data / "spool" / "dead",
                            dir / "logs",
                            dir / "logs" / logging::kLogFileName};
  for (const fs::path& p : paths) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (Denied(ec)) return p.string();
    // A missing path is no finding here: ReadConfig and Gather handle absence on their own. Other
    // status errors are passed over too, since only a denial counts.
    if (ec || !fs::exists(st)) continue;
    if (fs::is_directory(st)) {
      // Metadata can be readable where the content is not, so a folder is opened for listing and a
      // file for reading.
      fs::directory_iterator it(p, ec);
      if (Denied(ec)) return p.string();
    } else if (p.filename() != config::kSecretsFileName) {  // only its presence is looked at
      std::FILE* f = platform::OpenSharedForRead(p);
      // errno is read straight after the open; a call placed between them could overwrite the
      // cause. A failure for another reason does not count as unreadable.
      if (f == nullptr && (errno == EACCES || errno == EPERM)) return p.string();
      if (f != nullptr) std::fclose(f);
    }
  }
  return "";
}

// `available` is what an unprivileged process may use, which can be less than the free space. On
// failure the empty result makes FindProblems skip its disk check instead of reporting 0 bytes.
std::optional<uint64_t> DiskFreeBytes(const fs::path& dir) {
  std::error_code ec;
  const fs::space_info info = fs::space(dir, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(info.available);
}

constexpr std::string_view kCheckBackend =
    "check the backend address in tavrix.yaml and the network";

// Builds the line for a status other than "OK", which the caller has checked: first the state and
// the last good contact, then the next step. The pin mismatch must be tested before the general
// TLS_ERROR case, or its more exact advice would never be given.
std::string RK7Finding(const state::AgentStatus& a) {
  std::string out = a.Rk7LastOkAt
                        ? fmt::format("RK7 {} since {}", a.Rk7Status, FormatRFC3339(*a.Rk7LastOkAt))
                        : fmt::format("RK7 {}, never reached", a.Rk7Status);
  if (a.Rk7Status == "AUTH_FAILED") {
    return out + " — RK7 refuses the login: run `tavrix.exe set-rk7-creds`";
  }
  if (a.Rk7Status == "TLS_ERROR" && a.Rk7PinMismatch) {
    return out +
           " — the cash server's certificate is not the pinned one: if it was replaced, run "
           "`tavrix.exe set-rk7-creds --repin`";
  }
  if (a.Rk7Status == "TLS_ERROR") return out + " — check the cash server's TLS settings";
  return out + " — check that the cash server runs and that tavrix.yaml names it";
}

// Collects the newest WARN and ERROR records, in file order. A missing log is not an error and
// leaves the list empty; a log that cannot be read sets `log_error`.
void ReadLogProblems(const fs::path& file, Report* r) {
  if (!platform::Exists(file)) return;
  auto tail = logging::Tail(file, kTailLines, kTailBytes);
  if (!tail) {
    r->log_error = tail.error().text();
    return;
  }
  std::istringstream lines(*tail);
  std::string line;
  while (std::getline(lines, line)) {
    LogProblem p;
    // Picks four members out of one JSON record and accepts others unread, so extra fields in a
    // record do no harm.
    Status read = json::ForEachMember(line, [&](const std::string& key, std::string_view raw) {
      if (key == "time") return json::ReadString(key, raw, &p.time);
      if (key == "level") return json::ReadString(key, raw, &p.level);
      if (key == "msg") return json::ReadString(key, raw, &p.msg);
      if (key == "error") {
        if (!raw.empty() && raw[0] == '"') return json::ReadString(key, raw, &p.error);
        // An error that is not a JSON string, such as an object or a number, is kept as its raw
        // JSON text.
        p.error = std::string(raw);
      }
      return Ok();
    });
    // The first piece of a bounded tail may be a partial line; other lines are not records.
    if (!read || (p.level != "WARN" && p.level != "ERROR")) continue;
    r->log_problems.push_back(std::move(p));
    // Dropping the front after each append keeps a sliding window of the last kLogProblems
    // records; the oldest goes first.
    if (r->log_problems.size() > static_cast<size_t>(kLogProblems)) {
      r->log_problems.erase(r->log_problems.begin());
    }
  }
}

// Copies the settings to show and finds the first reason why the agent does not count as enrolled.
// The settings are copied even when loading failed, so the report then shows whatever values the
// load result holds.
void ReadConfig(const fs::path& dir, Report* r) {
  const bool has_yaml = platform::Exists(dir / config::kBootstrapFileName);
  config::BootstrapLoad load = config::LoadBootstrap(dir);
  const config::Bootstrap& b = load.Bootstrap;
  r->backend_url = b.Backend.BaseURL;
  r->rk7_host = b.RK7.Host;
  r->rk7_port = b.RK7.Port;
  if (!b.RK7.TLSFingerprint.empty()) {
    // Only the first 16 characters of the normalized fingerprint enter the report; a shorter one
    // is kept whole.
    r->pin = rk7::normalizeFingerprint(b.RK7.TLSFingerprint).substr(0, 16);
  }
  r->checkin_interval_seconds = b.Intervals.CheckinSeconds;
  // Tested before the load status, so an absent file is reported as missing and not with the
  // loader's error text.
  if (!has_yaml) {
    r->enrollment_note = fmt::format("{} missing", config::kBootstrapFileName);
  } else if (!load.Status) {
    r->enrollment_note = load.Status.error().text();
    // Separates invalid content from other load failures. FindProblems shows the note itself for
    // invalid content and the advice to enroll otherwise.
    r->config_invalid = load.Status.error().As<config::BootstrapInvalid>() != nullptr;
  } else if (!platform::Exists(dir / config::kSecretsFileName)) {
    r->enrollment_note = fmt::format("{} missing", config::kSecretsFileName);
  }
  // The note alone decides enrollment, so a branch that finds a fault has to leave a non-empty
  // text.
  r->enrolled = r->enrollment_note.empty();
  for (const config::BootstrapWarning& w : load.Warnings) r->config_warnings.push_back(w.Text);
}

// Turns the gathered facts into `attention` lines, each naming a problem and mostly the step that
// solves it. It must run after the other fields are filled. The order of the checks is the order
// in the verdict.
void FindProblems(const fs::path& dir, Report* r) {
  if (!r->unreadable.empty()) {
    r->attention.push_back(
        fmt::format("cannot read {} — run as Administrator (root)", r->unreadable));
    // The remaining facts were not gathered, so further checks would report problems that may not
    // exist.
    return;
  }
  const fs::path data = dir / "data";
  // Set once a line has already blamed a full disk, so the free-space check further down does not
  // report the same trouble again.
  bool disk_full_named = false;
  if (!r->enrolled) {
    // Enroll refuses to overwrite a file it cannot read, so the way on is fixing it.
    r->attention.push_back(r->config_invalid ? r->enrollment_note
                                             : "not enrolled — run `tavrix.exe enroll`");
  } else {
    if (!r->agent_running) {
      r->attention.push_back(fmt::format(
          "the agent is not running (service {}) — {}", ServiceText(r->service),
          r->service == ServiceState::kNotInstalled
              ? "install and start the service: `tavrix.exe install`, then `tavrix.exe start`"
              : "start the service: `tavrix.exe start`"));
    }
    // Null unless the agent runs: a status file left by a stopped process describes the past, and
    // the checks guarded by `a` must not report it as current. The dereference holds because
    // Gather sets `agent_running` only when `agent` is present.
    const state::AgentStatus* a = r->agent_running ? &*r->agent : nullptr;
    // A refused token is not cured by checking the network, so it gets its own advice, used by
    // both check-in findings below.
    const std::string checkin_step =
        a != nullptr && a->CheckinRefused
            ? "the backend refuses the agent's token: re-enroll with `tavrix.exe enroll`"
            : std::string(kCheckBackend);
    // Three intervals may pass before a check-in is overdue, but never less than
    // kMinCheckinOverdue. An interval of 300 s gives 900 s, or the minimum if that is longer. The
    // explicit Duration lets std::max compare two different duration types.
    const Duration overdue = std::max<Duration>(
        3 * std::chrono::seconds(r->checkin_interval_seconds), kMinCheckinOverdue);
    // A freshly started agent has not had its chance to check in yet.
    if (!r->starting) {
      // With the agent down the step is left out, because the line above already says to start the
      // service.
      const std::string step = a != nullptr ? " — " + checkin_step : "";
      if (!r->last_checkin_ok_at) {
        r->attention.push_back("no successful check-in yet" + step);
      } else if (r->now - *r->last_checkin_ok_at > overdue) {
        r->attention.push_back(fmt::format("no successful check-in for {}{}",
                                           AgeText(r->now, *r->last_checkin_ok_at), step));
      }
    }
    // The process exists but its status file has gone stale, which a check of the process alone
    // would not reveal.
    if (a != nullptr && !r->agent_fresh) {
      r->attention.push_back(fmt::format(
          "the agent has not written its status for {} — it may hang: restart the service "
          "(`tavrix.exe stop`, then `tavrix.exe start`)",
          AgeText(r->now, a->At)));
    }
    // Separate from the overdue check: failures show here from the first one, before the last
    // success is old enough to be overdue.
    if (a != nullptr && !r->starting && !a->CheckinOk) {
      r->attention.push_back(fmt::format("check-ins failing ({} in a row: {}) — {}",
                                         a->FailuresInARow, OneLine(a->CheckinError),
                                         checkin_step));
    }
    if (a != nullptr && !r->starting && a->Rk7Status != "OK") {
      r->attention.push_back(RK7Finding(*a));
    }
    // A non-empty folder name is the mark of a local write fault; the other LocalFault fields
    // count only then.
    if (a != nullptr && !a->LocalFaultFolder.empty()) {
      disk_full_named = a->LocalFaultDiskFull;
      r->attention.push_back(
          a->LocalFaultDiskFull
              ? fmt::format("the disk is full: cannot write to {} — free space in {}",
                            a->LocalFaultFolder, a->LocalFaultFolder)
              : fmt::format("cannot write to {}: {} — check that disk and the folder's rights",
                            a->LocalFaultFolder, OneLine(a->LocalFaultError)));
    }
  }
  // Stands outside the enrolled branch, so a running agent's full spool is reported even when the
  // configuration now looks unenrolled.
  if (r->agent_running && r->agent && r->agent->SpoolFull) {
    const state::AgentStatus& a = *r->agent;
    // SpoolFullFloor chooses the advice: free disk space when set, otherwise wait for the backend
    // to take queued items. Only the first is a disk problem, so only it sets the flag.
    disk_full_named = disk_full_named || a.SpoolFullFloor;
    r->attention.push_back(
        a.SpoolFullFloor
            ? fmt::format("the spool is full ({}) — new events wait: free space in {}",
                          OneLine(a.SpoolFullError), data.string())
            : fmt::format("the spool is full ({}) — new events wait until the backend takes the "
                          "queued items: {}",
                          OneLine(a.SpoolFullError), kCheckBackend));
  }
  // Unknown free space is skipped, not treated as 0. The folder named is chosen the same way as
  // the one Gather measured.
  if (!disk_full_named && r->free_bytes && *r->free_bytes < kMinFreeBytes) {
    const fs::path where = platform::Exists(data) ? data : dir;
    r->attention.push_back(fmt::format("the disk of {} is full ({} bytes free) — free space in {}",
                                       where.string(), *r->free_bytes, where.string()));
  }
  if (!r->spool_error.empty()) {
    r->attention.push_back("spool unreadable: " + OneLine(r->spool_error) +
                           " — check the data folder and its disk");
  }
  if (r->spool) {
    if (r->spool->Dead > 0) {
      // One item reads "1 dead item in the spool — the backend rejected it or it was damaged; it
      // is kept in ...", more than one takes the plural forms.
      r->attention.push_back(fmt::format(
          "{} dead {} in the spool — the backend rejected {} or {} damaged; {} kept in {}",
          r->spool->Dead, r->spool->Dead == 1 ? "item" : "items",
          r->spool->Dead == 1 ? "it" : "them", r->spool->Dead == 1 ? "it was" : "they were",
          r->spool->Dead == 1 ? "it is" : "they are", (data / "spool" / "dead").string()));
    }
    // An empty OldestPendingAt means there is no age to judge, so the check is skipped.
    if (r->spool->OldestPendingAt && r->now - *r->spool->OldestPendingAt > kPendingTooOld) {
      r->attention.push_back(
          fmt::format("oldest pending item {} old — deliveries to the backend fail: {}",
                      AgeText(r->now, *r->spool->OldestPendingAt), kCheckBackend));
    }
  }
  // A misspelt key or a value out of range means the agent is not running as the file says.
  for (const std::string& w : r->config_warnings) r->attention.push_back(w);
}

// Whole seconds until the first check-in, at least 0.
int64_t FirstCheckinDueSeconds(const Report& r) {
  // A missing time and a time already passed both give 0. Otherwise the rest is rounded up, so 1.2
  // s left shows as 2 and 0 never appears while time remains.
  if (!r.agent || !r.agent->FirstCheckinAt || *r.agent->FirstCheckinAt <= r.now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::ceil<std::chrono::seconds>(*r.agent->FirstCheckinAt - r.now))
      .count();
}

}  // namespace

namespace internal {

// Fills the Report in an order that matters: access first, then config, then the agent's own data,
// which may override the config, and the findings last.
Report Gather(const Inputs& in) {
  Report r;
  r.now = in.now;
  r.service = in.service;
  r.version = std::string(in.version);
  r.channel = std::string(in.channel);
  r.unreadable = FirstUnreadable(in.dir);
  ReadConfig(in.dir, &r);
  if (!r.unreadable.empty()) {
    // Whatever was read past an unreadable file is a guess; say nothing of it.
    r.enrolled = false;
    r.enrollment_note = "cannot read " + r.unreadable;
    // The spool is not inspected on this path, and the formatters explain an empty `spool` with
    // this text.
    r.spool_error = "cannot read " + r.unreadable;
    FindProblems(in.dir, &r);
    return r;
  }

  const fs::path data = in.dir / "data";
  // A marker that cannot be read is no error; the time then comes from the status file or stays
  // empty.
  if (auto marker = update::readHealth(data)) r.last_checkin_ok_at = marker->at;

  // The existence test keeps "no status yet" apart from "status unreadable": only the second sets
  // `agent_error`.
  if (platform::Exists(state::StatusFilePath(data))) {
    if (auto st = state::ReadStatusFile(data)) {
      r.agent = std::move(*st);
    } else {
      r.agent_error = st.error().text();
    }
  }
  // The marker is refreshed every few minutes; the status file has the running agent's
  // last successful check-in to the second.
  if (r.agent && r.agent->LastCheckinOkAt &&
      (!r.last_checkin_ok_at || *r.agent->LastCheckinOkAt > *r.last_checkin_ok_at)) {
    // Only a later time replaces the marker's, so an old status file cannot move the last check-in
    // back.
    r.last_checkin_ok_at = r.agent->LastCheckinOkAt;
  }
  // The interval the agent reports wins over the one in the file. This must come before the
  // freshness limit below and the overdue limit in FindProblems, which both multiply it by three.
  if (r.agent && r.agent->CheckinIntervalSeconds > 0) {
    r.checkin_interval_seconds = r.agent->CheckinIntervalSeconds;
  }
  if (r.agent) {
    const Duration fresh =
        std::max<Duration>(3 * std::chrono::seconds(r.checkin_interval_seconds), kMinStatusFresh);
    // A status time ahead of `now` gives a negative difference and so counts as fresh.
    r.agent_fresh = r.now - r.agent->At <= fresh;
    if (r.agent->Pid > 0) {
      // The start time goes along with the pid because systems reuse pids: the number alone could
      // belong to another process. A caller may supply its own check through `in.process`.
      const platform::ProcessIdentity id =
          in.process ? in.process(r.agent->Pid, r.agent->ProcessStart)
                     : platform::CheckProcess(r.agent->Pid, r.agent->ProcessStart,
                                              platform::ExecutablePath());
      // An identity that cannot be determined counts as running, so the operator is not told to
      // start an agent that may be up.
      r.agent_running =
          id == platform::ProcessIdentity::kSame || id == platform::ProcessIdentity::kUnknown;
    }
    // A process that died while starting leaves `Starting` set in its file, so the flag counts
    // only while the process runs.
    r.starting = r.agent_running && r.agent->Starting;
  }
  // The data folder may lie on a different disk than the installation, so it is measured itself
  // when it exists.
  r.free_bytes = in.free_bytes ? in.free_bytes(platform::Exists(data) ? data : in.dir)
                               : DiskFreeBytes(platform::Exists(data) ? data : in.dir);

  if (auto sp = spool::Inspect(data / "spool")) {
    r.spool = *sp;
  } else {
    r.spool_error = sp.error().text();
  }
  ReadLogProblems(in.dir / "logs" / logging::kLogFileName, &r);
  FindProblems(in.dir, &r);
  return r;
}

// Joins the findings into one line. Findings take precedence over "starting", which is shown only
// when there is nothing else to say.
std::string Verdict(const Report& r) {
  if (r.attention.empty() && r.starting) {
    return fmt::format("starting — first check-in due in {} s", FirstCheckinDueSeconds(r));
  }
  if (r.attention.empty()) return "OK";
  std::string out = "ATTENTION: ";
  for (size_t i = 0; i < r.attention.size(); ++i) {
    if (i > 0) out += "; ";
    out += r.attention[i];
  }
  return out;
}

// A starting agent without findings exits with kExitOK, in step with the verdict.
int ExitCode(const Report& r) { return r.attention.empty() ? kExitOK : kExitAttention; }

// Collects label and value pairs first and prints them afterwards, because the column width
// depends on the longest label.
std::string FormatText(const Report& r) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(16);  // room for every row: one allocation (and no false bounds warning of GCC 12)
  const bool unknown = !r.unreadable.empty();
  // When files could not be read, "not installed" is not taken at its word and shows as unknown;
  // "stopped" and "running" are still shown.
  rows.emplace_back("service", unknown && r.service == ServiceState::kNotInstalled
                                   ? std::string("unknown")
                                   : std::string(ServiceText(r.service)));
  rows.emplace_back("version", fmt::format("{} ({})", r.version, r.channel));
  rows.emplace_back("enrolled", unknown      ? "unknown (" + OneLine(r.enrollment_note) + ")"
                                : r.enrolled ? "yes"
                                             : "no (" + OneLine(r.enrollment_note) + ")");
  rows.emplace_back("backend", r.backend_url);
  rows.emplace_back("RK7 server", r.rk7_host.empty()
                                      ? fmt::format("(no host):{}", r.rk7_port)
                                      : fmt::format("{}:{}", r.rk7_host, r.rk7_port));
  rows.emplace_back("certificate pin", r.pin.empty() ? "none" : "stored, " + r.pin + "...");
  rows.emplace_back("last good check-in",
                    r.last_checkin_ok_at ? WhenText(r.now, *r.last_checkin_ok_at) : "never");
  if (r.agent) {
    const state::AgentStatus& a = *r.agent;
    std::string written = WhenText(r.now, a.At) + (r.agent_fresh ? "" : ", stale");
    if (a.Pid > 0) {
      written += fmt::format(", pid {} {}", a.Pid, r.agent_running ? "running" : "not running");
    }
    rows.emplace_back("agent status", written);
    rows.emplace_back("RK7 status", a.Rk7LastOkAt
                                        ? fmt::format("{}, last good contact {}", a.Rk7Status,
                                                      WhenText(r.now, *a.Rk7LastOkAt))
                                        : fmt::format("{}, no good contact yet", a.Rk7Status));
    rows.emplace_back("last check-in",
                      a.Starting ? fmt::format("none yet, due in {} s", FirstCheckinDueSeconds(r))
                      : a.CheckinOk ? std::string("OK")
                                    : fmt::format("failed, {} in a row: {}", a.FailuresInARow,
                                                  OneLine(a.CheckinError)));
  } else {
    rows.emplace_back("agent status",
                      r.agent_error.empty() ? "none" : "unreadable: " + OneLine(r.agent_error));
  }
  rows.emplace_back("check-in interval", fmt::format("{}s", r.checkin_interval_seconds));
  if (r.spool) {
    std::string pending = fmt::format("{} pending", r.spool->Pending);
    if (r.spool->OldestPendingAt) {
      pending += fmt::format(" (oldest {} old)", AgeText(r.now, *r.spool->OldestPendingAt));
    }
    rows.emplace_back("spool", fmt::format("{}, {} dead", pending, r.spool->Dead));
  } else {
    rows.emplace_back("spool", "unreadable: " + OneLine(r.spool_error));
  }
  std::string problems = r.log_problems.empty() ? "none" : fmt::format("{}", r.log_problems.size());
  // A failed read leaves the list empty, so without this the row would claim "none".
  if (!r.log_error.empty()) problems = "unreadable: " + OneLine(r.log_error);
  rows.emplace_back("recent warnings", problems);

  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out = Verdict(r) + "\n";
  for (const auto& [label, value] : rows) {
    // The width includes the colon. The longest label, "last good check-in", has 18 characters, so
    // labels are padded to 19 and one space follows; "spool:" gets 13 spaces of padding.
    out += fmt::format("{:<{}} {}\n", label + ":", width + 1, value);
  }
  for (const LogProblem& p : r.log_problems) {
    // Padding the level to five characters aligns WARN with ERROR.
    out += fmt::format("  {} {:<5} {}", p.time, p.level, OneLine(p.msg));
    if (!p.error.empty()) out += ": " + OneLine(p.error);
    out += "\n";
  }
  return out;
}

// Writes the same Report for programs. Error texts go in without OneLine, unlike in the text form.
// Some keys are left out when they do not apply, while times and the agentStatus and spool objects
// stay present as null.
std::string FormatJSON(const Report& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("verdict").String(Verdict(r));
  w.Key("attention").BeginArray();
  for (const std::string& a : r.attention) w.String(a);
  w.EndArray();
  w.Key("now").Time(r.now);
  w.Key("service").String(ServiceText(r.service));
  w.Key("version").String(r.version);
  w.Key("channel").String(r.channel);
  w.Key("enrolled").Bool(r.enrolled);
  if (!r.enrolled) w.Key("enrollmentNote").String(r.enrollment_note);
  w.Key("backendUrl").String(r.backend_url);
  w.Key("rk7Host").String(r.rk7_host);
  w.Key("rk7Port").Int(r.rk7_port);
  // A reader can test this flag without looking for the pin, whose key appears only when one is
  // stored.
  w.Key("certificatePinned").Bool(!r.pin.empty());
  if (!r.pin.empty()) w.Key("certificatePin").String(r.pin);
  w.Key("checkinIntervalSeconds").Int(r.checkin_interval_seconds);
  if (!r.unreadable.empty()) w.Key("unreadable").String(r.unreadable);
  w.Key("agentRunning").Bool(r.agent_running);
  w.Key("starting").Bool(r.starting);
  if (r.starting) w.Key("firstCheckinDueSeconds").Int(FirstCheckinDueSeconds(r));
  // Leaving the key out tells unknown free space apart from 0 bytes.
  if (r.free_bytes) w.Key("dataFreeBytes").Int(static_cast<int64_t>(*r.free_bytes));
  // The key is written once and each branch must then write exactly one value for it, or the
  // object would be malformed. The age follows only when there is a time.
  w.Key("lastCheckinOkAt");
  if (r.last_checkin_ok_at) {
    w.Time(*r.last_checkin_ok_at);
    w.Key("lastCheckinOkAgeSeconds").Int(AgeSeconds(r.now, *r.last_checkin_ok_at));
  } else {
    w.Null();
  }

  w.Key("agentStatus");
  // Written from the file even when the process is gone, so a reader has to weigh it with
  // agentRunning and fresh.
  if (r.agent) {
    const state::AgentStatus& a = *r.agent;
    w.BeginObject();
    w.Key("at").Time(a.At);
    w.Key("ageSeconds").Int(AgeSeconds(r.now, a.At));
    w.Key("fresh").Bool(r.agent_fresh);
    w.Key("version").String(a.Version);
    w.Key("rk7Status").String(a.Rk7Status);
    w.Key("rk7LastOkAt");
    if (a.Rk7LastOkAt) {
      w.Time(*a.Rk7LastOkAt);
    } else {
      w.Null();
    }
    w.Key("checkinOk").Bool(a.CheckinOk);
    w.Key("checkinError").String(a.CheckinError);
    w.Key("failuresInARow").Int(a.FailuresInARow);
    w.Key("checkinIntervalSeconds").Int(a.CheckinIntervalSeconds);
    w.Key("pid").Int(a.Pid);
    w.Key("checkinRefused").Bool(a.CheckinRefused);
    w.Key("rk7PinMismatch").Bool(a.Rk7PinMismatch);
    if (!a.LocalFaultFolder.empty()) {
      w.Key("localFaultFolder").String(a.LocalFaultFolder);
      w.Key("localFaultError").String(a.LocalFaultError);
      w.Key("localFaultDiskFull").Bool(a.LocalFaultDiskFull);
    }
    if (a.SpoolFull) {
      w.Key("spoolFull").Bool(true);
      w.Key("spoolFullFloor").Bool(a.SpoolFullFloor);
      w.Key("spoolFullError").String(a.SpoolFullError);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  // Tells a null agentStatus caused by an unreadable file from one where no file exists.
  if (!r.agent_error.empty()) w.Key("agentStatusError").String(r.agent_error);

  w.Key("spool");
  if (r.spool) {
    w.BeginObject();
    w.Key("pending").Int(r.spool->Pending);
    w.Key("dead").Int(r.spool->Dead);
    w.Key("oldestPendingAt");
    if (r.spool->OldestPendingAt) {
      w.Time(*r.spool->OldestPendingAt);
      w.Key("oldestPendingAgeSeconds").Int(AgeSeconds(r.now, *r.spool->OldestPendingAt));
    } else {
      w.Null();
    }
    w.EndObject();
  } else {
    w.Null();
  }
  if (!r.spool_error.empty()) w.Key("spoolError").String(r.spool_error);

  // Present even when empty; logError then tells a failed read from a log without problems.
  w.Key("recentWarnings").BeginArray();
  for (const LogProblem& p : r.log_problems) {
    w.BeginObject();
    w.Key("time").String(p.time);
    w.Key("level").String(p.level);
    w.Key("msg").String(p.msg);
    if (!p.error.empty()) w.Key("error").String(p.error);
    w.EndObject();
  }
  w.EndArray();
  if (!r.log_error.empty()) w.Key("logError").String(r.log_error);
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace internal

void AddStatusFlags(CLI::App& app, StatusFlags* f) {
  // The parser keeps a reference to `f->json` and writes it while parsing, so `f` must outlive the
  // parse.
  app.add_flag("--json", f->json, "print the report as one JSON object");
}

// Failures met while gathering become part of the report, so this overload writes nothing to `err`
// and speaks through the exit code.
int Run(const StatusFlags& f, const Inputs& in, std::string* out, std::string* /*err*/) {
  const Report r = internal::Gather(in);
  *out = f.json ? internal::FormatJSON(r) : internal::FormatText(r);
  return internal::ExitCode(r);
}

int Run(std::span<const std::string> args, const Inputs& in, std::string* out, std::string* err) {
  // Declared before the parser, which writes into it.
  StatusFlags f;
  auto app = NewVerbFlags("status", kStatusAbout);
  AddStatusFlags(*app, &f);
  try {
    ParseArgs(*app, WithDoubleDashes(*app, args));
  } catch (const CLI::CallForHelp&) {
    *out = app->help();
    // Help arrives as an exception derived from ParseError, so its handler must come first, or
    // asking for help would end as a usage error.
    return kExitDone;
  } catch (const CLI::ParseError& e) {
    *err = fmt::format("{}\nRun `tavrix.exe status --help` for its flags.\n", e.what());
    return kExitUsage;
  }
  return Run(f, in, out, err);
}

}  // namespace tavrix::ops::status
