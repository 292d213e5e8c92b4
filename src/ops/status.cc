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
  return "not installed";
}

// Line breaks and tabs become spaces, so every value stays on its line.
std::string OneLine(std::string_view s) {
  std::string out(s);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return out;
}

// Whole seconds from `then` to `now`; a time ahead of `now` counts as now.
Duration Age(SysTime now, SysTime then) {
  if (then >= now) return Duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

std::string AgeText(SysTime now, SysTime then) { return FormatDuration(Age(now, then)); }

int64_t AgeSeconds(SysTime now, SysTime then) {
  return std::chrono::duration_cast<std::chrono::seconds>(Age(now, then)).count();
}

// "<time> (<age> ago)".
std::string WhenText(SysTime now, SysTime t) {
  return fmt::format("{} ({} ago)", FormatRFC3339(t), AgeText(now, t));
}

bool Denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// The first of the installation's files and folders that exists but that we may not read.
std::string FirstUnreadable(const fs::path& dir) {
  const fs::path data = dir / "data";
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
    if (ec || !fs::exists(st)) continue;
    if (fs::is_directory(st)) {
      fs::directory_iterator it(p, ec);
      if (Denied(ec)) return p.string();
    } else if (p.filename() != config::kSecretsFileName) {  // only its presence is looked at
      std::FILE* f = platform::OpenSharedForRead(p);
      if (f == nullptr && (errno == EACCES || errno == EPERM)) return p.string();
      if (f != nullptr) std::fclose(f);
    }
  }
  return "";
}

std::optional<uint64_t> DiskFreeBytes(const fs::path& dir) {
  std::error_code ec;
  const fs::space_info info = fs::space(dir, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(info.available);
}

constexpr std::string_view kCheckBackend =
    "check the backend address in tavrix.yaml and the network";

std::string RK7Finding(const state::AgentStatus& a) {
  std::string out = a.rk7LastOkAt
                        ? fmt::format("RK7 {} since {}", a.rk7Status, FormatRFC3339(*a.rk7LastOkAt))
                        : fmt::format("RK7 {}, never reached", a.rk7Status);
  if (a.rk7Status == "AUTH_FAILED") {
    return out + " — RK7 refuses the login: run `tavrix.exe set-rk7-creds`";
  }
  if (a.rk7Status == "TLS_ERROR" && a.rk7PinMismatch) {
    return out +
           " — the cash server's certificate is not the pinned one: if it was replaced, run "
           "`tavrix.exe set-rk7-creds --repin`";
  }
  if (a.rk7Status == "TLS_ERROR") return out + " — check the cash server's TLS settings";
  return out + " — check that the cash server runs and that tavrix.yaml names it";
}

void ReadLogProblems(const fs::path& file, Report* r) {
  if (!platform::Exists(file)) return;
  auto tail = logging::Tail(file, kTailLines, kTailBytes);
  if (!tail) {
    r->logError = tail.error().text();
    return;
  }
  std::istringstream lines(*tail);
  std::string line;
  while (std::getline(lines, line)) {
    LogProblem p;
    Status read = json::ForEachMember(line, [&](const std::string& key, std::string_view raw) {
      if (key == "time") return json::ReadString(key, raw, &p.time);
      if (key == "level") return json::ReadString(key, raw, &p.level);
      if (key == "msg") return json::ReadString(key, raw, &p.msg);
      if (key == "error") {
        if (!raw.empty() && raw[0] == '"') return json::ReadString(key, raw, &p.error);
        p.error = std::string(raw);
      }
      return Ok();
    });
    // The first piece of a bounded tail may be a partial line; other lines are not records.
    if (!read || (p.level != "WARN" && p.level != "ERROR")) continue;
    r->logProblems.push_back(std::move(p));
    if (r->logProblems.size() > static_cast<size_t>(kLogProblems)) {
      r->logProblems.erase(r->logProblems.begin());
    }
  }
}

void ReadConfig(const fs::path& dir, Report* r) {
  const bool has_yaml = platform::Exists(dir / config::kBootstrapFileName);
  config::BootstrapLoad load = config::LoadBootstrap(dir);
  const config::Bootstrap& b = load.bootstrap;
  r->backendURL = b.Backend.BaseURL;
  r->rk7Host = b.RK7.Host;
  r->rk7Port = b.RK7.Port;
  if (!b.RK7.TLSFingerprint.empty()) {
    r->pin = rk7::normalizeFingerprint(b.RK7.TLSFingerprint).substr(0, 16);
  }
  r->checkinIntervalSeconds = b.Intervals.CheckinSeconds;
  if (!has_yaml) {
    r->enrollmentNote = fmt::format("{} missing", config::kBootstrapFileName);
  } else if (!load.status) {
    r->enrollmentNote = load.status.error().text();
    r->configInvalid = load.status.error().As<config::BootstrapInvalid>() != nullptr;
  } else if (!platform::Exists(dir / config::kSecretsFileName)) {
    r->enrollmentNote = fmt::format("{} missing", config::kSecretsFileName);
  }
  r->enrolled = r->enrollmentNote.empty();
  for (const config::BootstrapWarning& w : load.warnings) r->configWarnings.push_back(w.text);
}

void FindProblems(const fs::path& dir, Report* r) {
  if (!r->unreadable.empty()) {
    r->attention.push_back(
        fmt::format("cannot read {} — run as Administrator (root)", r->unreadable));
    return;
  }
  const fs::path data = dir / "data";
  bool disk_full_named = false;
  if (!r->enrolled) {
    // Enroll refuses to overwrite a file it cannot read, so the way on is fixing it.
    r->attention.push_back(r->configInvalid ? r->enrollmentNote
                                            : "not enrolled — run `tavrix.exe enroll`");
  } else {
    if (!r->agentRunning) {
      r->attention.push_back(fmt::format(
          "the agent is not running (service {}) — {}", ServiceText(r->service),
          r->service == ServiceState::kNotInstalled
              ? "install and start the service: `tavrix.exe install`, then `tavrix.exe start`"
              : "start the service: `tavrix.exe start`"));
    }
    const state::AgentStatus* a = r->agentRunning ? &*r->agent : nullptr;
    const std::string checkin_step =
        a != nullptr && a->checkinRefused
            ? "the backend refuses the agent's token: re-enroll with `tavrix.exe enroll`"
            : std::string(kCheckBackend);
    const Duration overdue =
        std::max<Duration>(3 * std::chrono::seconds(r->checkinIntervalSeconds), kMinCheckinOverdue);
    // A freshly started agent has not had its chance to check in yet.
    if (!r->starting) {
      const std::string step = a != nullptr ? " — " + checkin_step : "";
      if (!r->lastCheckinOkAt) {
        r->attention.push_back("no successful check-in yet" + step);
      } else if (r->now - *r->lastCheckinOkAt > overdue) {
        r->attention.push_back(fmt::format("no successful check-in for {}{}",
                                           AgeText(r->now, *r->lastCheckinOkAt), step));
      }
    }
    if (a != nullptr && !r->agentFresh) {
      r->attention.push_back(fmt::format(
          "the agent has not written its status for {} — it may hang: restart the service "
          "(`tavrix.exe stop`, then `tavrix.exe start`)",
          AgeText(r->now, a->at)));
    }
    if (a != nullptr && !r->starting && !a->checkinOk) {
      r->attention.push_back(fmt::format("check-ins failing ({} in a row: {}) — {}",
                                         a->failuresInARow, OneLine(a->checkinError),
                                         checkin_step));
    }
    if (a != nullptr && !r->starting && a->rk7Status != "OK") {
      r->attention.push_back(RK7Finding(*a));
    }
    if (a != nullptr && !a->localFaultFolder.empty()) {
      disk_full_named = a->localFaultDiskFull;
      r->attention.push_back(
          a->localFaultDiskFull
              ? fmt::format("the disk is full: cannot write to {} — free space in {}",
                            a->localFaultFolder, a->localFaultFolder)
              : fmt::format("cannot write to {}: {} — check that disk and the folder's rights",
                            a->localFaultFolder, OneLine(a->localFaultError)));
    }
  }
  if (r->agentRunning && r->agent && r->agent->spoolFull) {
    const state::AgentStatus& a = *r->agent;
    disk_full_named = disk_full_named || a.spoolFullFloor;
    r->attention.push_back(
        a.spoolFullFloor
            ? fmt::format("the spool is full ({}) — new events wait: free space in {}",
                          OneLine(a.spoolFullError), data.string())
            : fmt::format("the spool is full ({}) — new events wait until the backend takes the "
                          "queued items: {}",
                          OneLine(a.spoolFullError), kCheckBackend));
  }
  if (!disk_full_named && r->freeBytes && *r->freeBytes < kMinFreeBytes) {
    const fs::path where = platform::Exists(data) ? data : dir;
    r->attention.push_back(fmt::format("the disk of {} is full ({} bytes free) — free space in {}",
                                       where.string(), *r->freeBytes, where.string()));
  }
  if (!r->spoolError.empty()) {
    r->attention.push_back("spool unreadable: " + OneLine(r->spoolError) +
                           " — check the data folder and its disk");
  }
  if (r->spool) {
    if (r->spool->dead > 0) {
      r->attention.push_back(fmt::format(
          "{} dead {} in the spool — the backend rejected {} or {} damaged; {} kept in {}",
          r->spool->dead, r->spool->dead == 1 ? "item" : "items",
          r->spool->dead == 1 ? "it" : "them", r->spool->dead == 1 ? "it was" : "they were",
          r->spool->dead == 1 ? "it is" : "they are", (data / "spool" / "dead").string()));
    }
    if (r->spool->oldestPendingAt && r->now - *r->spool->oldestPendingAt > kPendingTooOld) {
      r->attention.push_back(
          fmt::format("oldest pending item {} old — deliveries to the backend fail: {}",
                      AgeText(r->now, *r->spool->oldestPendingAt), kCheckBackend));
    }
  }
  // A misspelt key or a value out of range means the agent is not running as the file says.
  for (const std::string& w : r->configWarnings) r->attention.push_back(w);
}

// Whole seconds until the first check-in, at least 0.
int64_t FirstCheckinDueSeconds(const Report& r) {
  if (!r.agent || !r.agent->firstCheckinAt || *r.agent->firstCheckinAt <= r.now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::ceil<std::chrono::seconds>(*r.agent->firstCheckinAt - r.now))
      .count();
}

}  // namespace

namespace internal {

Report Gather(const Inputs& in) {
  Report r;
  r.now = in.Now;
  r.service = in.Service;
  r.version = std::string(in.Version);
  r.channel = std::string(in.Channel);
  r.unreadable = FirstUnreadable(in.Dir);
  ReadConfig(in.Dir, &r);
  if (!r.unreadable.empty()) {
    // Whatever was read past an unreadable file is a guess; say nothing of it.
    r.enrolled = false;
    r.enrollmentNote = "cannot read " + r.unreadable;
    r.spoolError = "cannot read " + r.unreadable;
    FindProblems(in.Dir, &r);
    return r;
  }

  const fs::path data = in.Dir / "data";
  if (auto marker = update::readHealth(data)) r.lastCheckinOkAt = marker->at;

  if (platform::Exists(state::StatusFilePath(data))) {
    if (auto st = state::ReadStatusFile(data)) {
      r.agent = std::move(*st);
    } else {
      r.agentError = st.error().text();
    }
  }
  // The marker is refreshed every few minutes; the status file has the running agent's
  // last successful check-in to the second.
  if (r.agent && r.agent->lastCheckinOkAt &&
      (!r.lastCheckinOkAt || *r.agent->lastCheckinOkAt > *r.lastCheckinOkAt)) {
    r.lastCheckinOkAt = r.agent->lastCheckinOkAt;
  }
  if (r.agent && r.agent->checkinIntervalSeconds > 0) {
    r.checkinIntervalSeconds = r.agent->checkinIntervalSeconds;
  }
  if (r.agent) {
    const Duration fresh =
        std::max<Duration>(3 * std::chrono::seconds(r.checkinIntervalSeconds), kMinStatusFresh);
    r.agentFresh = r.now - r.agent->at <= fresh;
    if (r.agent->pid > 0) {
      const platform::ProcessIdentity id =
          in.Process ? in.Process(r.agent->pid, r.agent->processStart)
                     : platform::CheckProcess(r.agent->pid, r.agent->processStart,
                                              platform::ExecutablePath());
      r.agentRunning =
          id == platform::ProcessIdentity::kSame || id == platform::ProcessIdentity::kUnknown;
    }
    r.starting = r.agentRunning && r.agent->starting;
  }
  r.freeBytes = in.FreeBytes ? in.FreeBytes(platform::Exists(data) ? data : in.Dir)
                             : DiskFreeBytes(platform::Exists(data) ? data : in.Dir);

  if (auto sp = spool::Inspect(data / "spool")) {
    r.spool = *sp;
  } else {
    r.spoolError = sp.error().text();
  }
  ReadLogProblems(in.Dir / "logs" / logging::kLogFileName, &r);
  FindProblems(in.Dir, &r);
  return r;
}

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

int ExitCode(const Report& r) { return r.attention.empty() ? kExitOK : kExitAttention; }

std::string FormatText(const Report& r) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(16);  // room for every row: one allocation (and no false bounds warning of GCC 12)
  const bool unknown = !r.unreadable.empty();
  rows.emplace_back("service", unknown && r.service == ServiceState::kNotInstalled
                                   ? std::string("unknown")
                                   : std::string(ServiceText(r.service)));
  rows.emplace_back("version", fmt::format("{} ({})", r.version, r.channel));
  rows.emplace_back("enrolled", unknown      ? "unknown (" + OneLine(r.enrollmentNote) + ")"
                                : r.enrolled ? "yes"
                                             : "no (" + OneLine(r.enrollmentNote) + ")");
  rows.emplace_back("backend", r.backendURL);
  rows.emplace_back("RK7 server", r.rk7Host.empty() ? fmt::format("(no host):{}", r.rk7Port)
                                                    : fmt::format("{}:{}", r.rk7Host, r.rk7Port));
  rows.emplace_back("certificate pin", r.pin.empty() ? "none" : "stored, " + r.pin + "...");
  rows.emplace_back("last good check-in",
                    r.lastCheckinOkAt ? WhenText(r.now, *r.lastCheckinOkAt) : "never");
  if (r.agent) {
    const state::AgentStatus& a = *r.agent;
    std::string written = WhenText(r.now, a.at) + (r.agentFresh ? "" : ", stale");
    if (a.pid > 0) {
      written += fmt::format(", pid {} {}", a.pid, r.agentRunning ? "running" : "not running");
    }
    rows.emplace_back("agent status", written);
    rows.emplace_back("RK7 status", a.rk7LastOkAt
                                        ? fmt::format("{}, last good contact {}", a.rk7Status,
                                                      WhenText(r.now, *a.rk7LastOkAt))
                                        : fmt::format("{}, no good contact yet", a.rk7Status));
    rows.emplace_back("last check-in",
                      a.starting ? fmt::format("none yet, due in {} s", FirstCheckinDueSeconds(r))
                      : a.checkinOk ? std::string("OK")
                                    : fmt::format("failed, {} in a row: {}", a.failuresInARow,
                                                  OneLine(a.checkinError)));
  } else {
    rows.emplace_back("agent status",
                      r.agentError.empty() ? "none" : "unreadable: " + OneLine(r.agentError));
  }
  rows.emplace_back("check-in interval", fmt::format("{}s", r.checkinIntervalSeconds));
  if (r.spool) {
    std::string pending = fmt::format("{} pending", r.spool->pending);
    if (r.spool->oldestPendingAt) {
      pending += fmt::format(" (oldest {} old)", AgeText(r.now, *r.spool->oldestPendingAt));
    }
    rows.emplace_back("spool", fmt::format("{}, {} dead", pending, r.spool->dead));
  } else {
    rows.emplace_back("spool", "unreadable: " + OneLine(r.spoolError));
  }
  std::string problems = r.logProblems.empty() ? "none" : fmt::format("{}", r.logProblems.size());
  if (!r.logError.empty()) problems = "unreadable: " + OneLine(r.logError);
  rows.emplace_back("recent warnings", problems);

  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out = Verdict(r) + "\n";
  for (const auto& [label, value] : rows) {
    out += fmt::format("{:<{}} {}\n", label + ":", width + 1, value);
  }
  for (const LogProblem& p : r.logProblems) {
    out += fmt::format("  {} {:<5} {}", p.time, p.level, OneLine(p.msg));
    if (!p.error.empty()) out += ": " + OneLine(p.error);
    out += "\n";
  }
  return out;
}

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
  if (!r.enrolled) w.Key("enrollmentNote").String(r.enrollmentNote);
  w.Key("backendUrl").String(r.backendURL);
  w.Key("rk7Host").String(r.rk7Host);
  w.Key("rk7Port").Int(r.rk7Port);
  w.Key("certificatePinned").Bool(!r.pin.empty());
  if (!r.pin.empty()) w.Key("certificatePin").String(r.pin);
  w.Key("checkinIntervalSeconds").Int(r.checkinIntervalSeconds);
  if (!r.unreadable.empty()) w.Key("unreadable").String(r.unreadable);
  w.Key("agentRunning").Bool(r.agentRunning);
  w.Key("starting").Bool(r.starting);
  if (r.starting) w.Key("firstCheckinDueSeconds").Int(FirstCheckinDueSeconds(r));
  if (r.freeBytes) w.Key("dataFreeBytes").Int(static_cast<int64_t>(*r.freeBytes));
  w.Key("lastCheckinOkAt");
  if (r.lastCheckinOkAt) {
    w.Time(*r.lastCheckinOkAt);
    w.Key("lastCheckinOkAgeSeconds").Int(AgeSeconds(r.now, *r.lastCheckinOkAt));
  } else {
    w.Null();
  }

  w.Key("agentStatus");
  if (r.agent) {
    const state::AgentStatus& a = *r.agent;
    w.BeginObject();
    w.Key("at").Time(a.at);
    w.Key("ageSeconds").Int(AgeSeconds(r.now, a.at));
    w.Key("fresh").Bool(r.agentFresh);
    w.Key("version").String(a.version);
    w.Key("rk7Status").String(a.rk7Status);
    w.Key("rk7LastOkAt");
    if (a.rk7LastOkAt) {
      w.Time(*a.rk7LastOkAt);
    } else {
      w.Null();
    }
    w.Key("checkinOk").Bool(a.checkinOk);
    w.Key("checkinError").String(a.checkinError);
    w.Key("failuresInARow").Int(a.failuresInARow);
    w.Key("checkinIntervalSeconds").Int(a.checkinIntervalSeconds);
    w.Key("pid").Int(a.pid);
    w.Key("checkinRefused").Bool(a.checkinRefused);
    w.Key("rk7PinMismatch").Bool(a.rk7PinMismatch);
    if (!a.localFaultFolder.empty()) {
      w.Key("localFaultFolder").String(a.localFaultFolder);
      w.Key("localFaultError").String(a.localFaultError);
      w.Key("localFaultDiskFull").Bool(a.localFaultDiskFull);
    }
    if (a.spoolFull) {
      w.Key("spoolFull").Bool(true);
      w.Key("spoolFullFloor").Bool(a.spoolFullFloor);
      w.Key("spoolFullError").String(a.spoolFullError);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  if (!r.agentError.empty()) w.Key("agentStatusError").String(r.agentError);

  w.Key("spool");
  if (r.spool) {
    w.BeginObject();
    w.Key("pending").Int(r.spool->pending);
    w.Key("dead").Int(r.spool->dead);
    w.Key("oldestPendingAt");
    if (r.spool->oldestPendingAt) {
      w.Time(*r.spool->oldestPendingAt);
      w.Key("oldestPendingAgeSeconds").Int(AgeSeconds(r.now, *r.spool->oldestPendingAt));
    } else {
      w.Null();
    }
    w.EndObject();
  } else {
    w.Null();
  }
  if (!r.spoolError.empty()) w.Key("spoolError").String(r.spoolError);

  w.Key("recentWarnings").BeginArray();
  for (const LogProblem& p : r.logProblems) {
    w.BeginObject();
    w.Key("time").String(p.time);
    w.Key("level").String(p.level);
    w.Key("msg").String(p.msg);
    if (!p.error.empty()) w.Key("error").String(p.error);
    w.EndObject();
  }
  w.EndArray();
  if (!r.logError.empty()) w.Key("logError").String(r.logError);
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace internal

void AddStatusFlags(CLI::App& app, StatusFlags* f) {
  app.add_flag("--json", f->json, "print the report as one JSON object");
}

int Run(const StatusFlags& f, const Inputs& in, std::string* out, std::string* /*err*/) {
  const Report r = internal::Gather(in);
  *out = f.json ? internal::FormatJSON(r) : internal::FormatText(r);
  return internal::ExitCode(r);
}

int Run(std::span<const std::string> args, const Inputs& in, std::string* out, std::string* err) {
  StatusFlags f;
  auto app = NewVerbFlags("status", kStatusAbout);
  AddStatusFlags(*app, &f);
  try {
    ParseArgs(*app, WithDoubleDashes(*app, args));
  } catch (const CLI::CallForHelp&) {
    *out = app->help();
    return kExitDone;
  } catch (const CLI::ParseError& e) {
    *err = fmt::format("{}\nRun `tavrix.exe status --help` for its flags.\n", e.what());
    return kExitUsage;
  }
  return Run(f, in, out, err);
}

}  // namespace tavrix::ops::status
