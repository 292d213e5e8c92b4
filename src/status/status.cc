#include "status/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "base/json.h"
#include "base/time.h"
#include "config/bootstrap.h"
#include "config/secrets.h"
#include "logging/setup.h"
#include "logging/tail.h"
#include "platform/fs.h"
#include "rk7/pin.h"
#include "update/marker.h"

namespace tavrix::status {

namespace fs = std::filesystem;

namespace {

// How much of the log end is searched for WARN and ERROR records.
constexpr int kTailLines = 5000;
constexpr int64_t kTailBytes = 2 << 20;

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
  } else if (!platform::Exists(dir / config::kSecretsFileName)) {
    r->enrollmentNote = fmt::format("{} missing", config::kSecretsFileName);
  }
  r->enrolled = r->enrollmentNote.empty();
}

void FindProblems(Report* r) {
  if (!r->enrolled) {
    r->attention.push_back("not enrolled");
  } else {
    if (r->service != ServiceState::kRunning && !r->agentFresh) {
      r->attention.push_back(
          fmt::format("the agent is not running (service {})", ServiceText(r->service)));
    }
    const Duration overdue =
        std::max<Duration>(3 * std::chrono::seconds(r->checkinIntervalSeconds), kMinCheckinOverdue);
    if (!r->lastCheckinOkAt) {
      r->attention.push_back("no successful check-in yet");
    } else if (r->now - *r->lastCheckinOkAt > overdue) {
      r->attention.push_back(
          fmt::format("no successful check-in for {}", AgeText(r->now, *r->lastCheckinOkAt)));
    }
    if (r->agentFresh && !r->agent->checkinOk) {
      r->attention.push_back(fmt::format("check-ins failing ({} in a row: {})",
                                         r->agent->failuresInARow,
                                         OneLine(r->agent->checkinError)));
    }
    if (r->agentFresh && r->agent->rk7Status != "OK") {
      r->attention.push_back(r->agent->rk7LastOkAt
                                 ? fmt::format("RK7 {} since {}", r->agent->rk7Status,
                                               FormatRFC3339(*r->agent->rk7LastOkAt))
                                 : fmt::format("RK7 {}, never reached", r->agent->rk7Status));
    }
  }
  if (!r->spoolError.empty()) r->attention.push_back("spool unreadable: " + OneLine(r->spoolError));
  if (r->spool) {
    if (r->spool->dead > 0) {
      r->attention.push_back(fmt::format("{} dead {} in the spool", r->spool->dead,
                                         r->spool->dead == 1 ? "item" : "items"));
    }
    if (r->spool->oldestPendingAt && r->now - *r->spool->oldestPendingAt > kPendingTooOld) {
      r->attention.push_back(
          fmt::format("oldest pending item {} old", AgeText(r->now, *r->spool->oldestPendingAt)));
    }
  }
}

}  // namespace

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

ServiceState QueryService(svc::Manager& manager) {
  if (!manager.Installed()) return ServiceState::kNotInstalled;
  return manager.Running() ? ServiceState::kRunning : ServiceState::kStopped;
}

Report Gather(const Inputs& in) {
  Report r;
  r.now = in.Now;
  r.service = in.Service;
  r.version = std::string(in.Version);
  r.channel = std::string(in.Channel);
  ReadConfig(in.Dir, &r);

  const fs::path data = in.Dir / "data";
  if (auto marker = update::readHealth(data)) r.lastCheckinOkAt = marker->at;

  if (platform::Exists(agent::StatusFilePath(data))) {
    if (auto st = agent::ReadStatusFile(data)) {
      r.agent = std::move(*st);
    } else {
      r.agentError = st.error().text();
    }
  }
  if (r.agent && r.agent->checkinIntervalSeconds > 0) {
    r.checkinIntervalSeconds = r.agent->checkinIntervalSeconds;
  }
  if (r.agent) {
    const Duration fresh =
        std::max<Duration>(3 * std::chrono::seconds(r.checkinIntervalSeconds), kMinStatusFresh);
    r.agentFresh = r.now - r.agent->at <= fresh;
  }

  if (auto sp = spool::Inspect(data / "spool")) {
    r.spool = *sp;
  } else {
    r.spoolError = sp.error().text();
  }
  ReadLogProblems(in.Dir / "logs" / logging::kLogFileName, &r);
  FindProblems(&r);
  return r;
}

std::string Verdict(const Report& r) {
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
  rows.emplace_back("service", std::string(ServiceText(r.service)));
  rows.emplace_back("version", fmt::format("{} ({})", r.version, r.channel));
  rows.emplace_back("enrolled", r.enrolled ? "yes" : "no (" + OneLine(r.enrollmentNote) + ")");
  rows.emplace_back("backend", r.backendURL);
  rows.emplace_back("RK7 server", r.rk7Host.empty() ? fmt::format("(no host):{}", r.rk7Port)
                                                    : fmt::format("{}:{}", r.rk7Host, r.rk7Port));
  rows.emplace_back("certificate pin", r.pin.empty() ? "none" : "stored, " + r.pin + "...");
  rows.emplace_back("last good check-in",
                    r.lastCheckinOkAt ? WhenText(r.now, *r.lastCheckinOkAt) : "never");
  if (r.agent) {
    const agent::AgentStatus& a = *r.agent;
    rows.emplace_back("agent status", WhenText(r.now, a.at) + (r.agentFresh ? "" : ", stale"));
    rows.emplace_back("RK7 status", a.rk7LastOkAt
                                        ? fmt::format("{}, last good contact {}", a.rk7Status,
                                                      WhenText(r.now, *a.rk7LastOkAt))
                                        : fmt::format("{}, no good contact yet", a.rk7Status));
    rows.emplace_back("last check-in",
                      a.checkinOk ? std::string("OK")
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
  w.Key("lastCheckinOkAt");
  if (r.lastCheckinOkAt) {
    w.Time(*r.lastCheckinOkAt);
    w.Key("lastCheckinOkAgeSeconds").Int(AgeSeconds(r.now, *r.lastCheckinOkAt));
  } else {
    w.Null();
  }

  w.Key("agentStatus");
  if (r.agent) {
    const agent::AgentStatus& a = *r.agent;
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

int Run(std::span<const std::string> args, const Inputs& in, std::string* out, std::string* err) {
  bool as_json = false;
  for (const std::string& a : args) {
    if (a != "--json") {
      *err = "usage: tavrix.exe status [--json]\n";
      return kExitUsage;
    }
    as_json = true;
  }
  const Report r = Gather(in);
  *out = as_json ? FormatJSON(r) : FormatText(r);
  return ExitCode(r);
}

}  // namespace tavrix::status
