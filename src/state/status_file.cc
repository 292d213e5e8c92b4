/*
 * Saves the agent's latest state as one JSON object in the data directory and reads it back. The
 * two functions are tied together only by the member names, each spelled out on both sides, so a
 * new field needs a line in the writer and one in the reader. Members that do not apply are left
 * out on writing, and whatever is absent on reading keeps the value of a fresh AgentStatus. Only
 * "at" is required: without it, or with a time that does not parse, the read fails with the file's
 * path in the message.
 */
#include "state/status_file.h"

#include "base/json.h"
#include "base/time.h"
#include "platform/fs.h"

namespace tavrix::state {

namespace fs = std::filesystem;

fs::path StatusFilePath(const fs::path& data_dir) { return data_dir / kStatusFileName; }

Status WriteStatusFile(const fs::path& data_dir, const AgentStatus& s, platform::FileSystem& fsys) {
  json::Writer w;
  w.BeginObject();
  w.Key("at").String(FormatRFC3339Nano(s.At));
  w.Key("version").String(s.Version);
  w.Key("rk7Status").String(s.Rk7Status);
  // An unset time leaves no member at all, which the reader turns back into an unset optional.
  if (s.Rk7LastOkAt) w.Key("rk7LastOkAt").String(FormatRFC3339Nano(*s.Rk7LastOkAt));
  w.Key("checkinOk").Bool(s.CheckinOk);
  if (s.LastCheckinOkAt) w.Key("lastCheckinOkAt").String(FormatRFC3339Nano(*s.LastCheckinOkAt));
  w.Key("checkinError").String(s.CheckinError);
  w.Key("failuresInARow").Int(s.FailuresInARow);
  w.Key("checkinIntervalSeconds").Int(s.CheckinIntervalSeconds);
  w.Key("pid").Int(s.Pid);
  w.Key("processStart").Int(s.ProcessStart);
  w.Key("starting").Bool(s.Starting);
  if (s.FirstCheckinAt) w.Key("firstCheckinAt").String(FormatRFC3339Nano(*s.FirstCheckinAt));
  w.Key("checkinRefused").Bool(s.CheckinRefused);
  w.Key("rk7PinMismatch").Bool(s.Rk7PinMismatch);
  // The folder decides for the whole group: with an empty folder, the error text and the disk-full
  // flag are not saved even if they are set.
  if (!s.LocalFaultFolder.empty()) {
    w.Key("localFaultFolder").String(s.LocalFaultFolder);
    w.Key("localFaultError").String(s.LocalFaultError);
    w.Key("localFaultDiskFull").Bool(s.LocalFaultDiskFull);
  }
  // Written only when true, so a file without this group stands for a spool that is not full.
  if (s.SpoolFull) {
    w.Key("spoolFull").Bool(true);
    w.Key("spoolFullFloor").Bool(s.SpoolFullFloor);
    w.Key("spoolFullError").String(s.SpoolFullError);
  }
  w.EndObject();
  // Mode 0600 limits the file to its owner. The write goes through the file layer the caller
  // passes in, while ReadStatusFile reads through the platform directly.
  return platform::RewriteFile(fsys, StatusFilePath(data_dir), w.str(), 0600);
}

Result<AgentStatus> ReadStatusFile(const fs::path& data_dir) {
  const fs::path path = StatusFilePath(data_dir);
  TAVRIX_ASSIGN_OR_RETURN(std::string text, platform::ReadFile(path));
  AgentStatus s;
  // Times are gathered as text and parsed after the walk, so an empty string can stand for a
  // member that was not there.
  std::string at, last_ok, first_checkin, checkin_ok_at;
  Status read = json::ForEachMember(text, [&](const std::string& key, std::string_view raw) {
    if (key == "at") return json::ReadString(key, raw, &at);
    if (key == "version") return json::ReadString(key, raw, &s.Version);
    if (key == "rk7Status") return json::ReadString(key, raw, &s.Rk7Status);
    if (key == "rk7LastOkAt") return json::ReadString(key, raw, &last_ok);
    if (key == "checkinOk") return json::ReadBool(key, raw, &s.CheckinOk);
    if (key == "lastCheckinOkAt") return json::ReadString(key, raw, &checkin_ok_at);
    if (key == "checkinError") return json::ReadString(key, raw, &s.CheckinError);
    if (key == "failuresInARow") return json::ReadInt(key, raw, &s.FailuresInARow);
    if (key == "checkinIntervalSeconds") {
      return json::ReadInt(key, raw, &s.CheckinIntervalSeconds);
    }
    if (key == "pid") return json::ReadInt(key, raw, &s.Pid);
    if (key == "processStart") return json::ReadInt(key, raw, &s.ProcessStart);
    if (key == "starting") return json::ReadBool(key, raw, &s.Starting);
    if (key == "firstCheckinAt") return json::ReadString(key, raw, &first_checkin);
    if (key == "checkinRefused") return json::ReadBool(key, raw, &s.CheckinRefused);
    if (key == "rk7PinMismatch") return json::ReadBool(key, raw, &s.Rk7PinMismatch);
    if (key == "localFaultFolder") return json::ReadString(key, raw, &s.LocalFaultFolder);
    if (key == "localFaultError") return json::ReadString(key, raw, &s.LocalFaultError);
    if (key == "localFaultDiskFull") return json::ReadBool(key, raw, &s.LocalFaultDiskFull);
    if (key == "spoolFull") return json::ReadBool(key, raw, &s.SpoolFull);
    if (key == "spoolFullFloor") return json::ReadBool(key, raw, &s.SpoolFullFloor);
    if (key == "spoolFullError") return json::ReadString(key, raw, &s.SpoolFullError);
    // Unknown members are skipped without an error, so a file holding extra ones still reads.
    return Ok();
  });
  if (!read) return Fail(Wrapf(read.error(), "agent status {}: {}", path.string(), read.error()));
  // Catches both a missing "at" and one that is an empty string.
  if (at.empty()) return Failf("agent status {}: no \"at\"", path.string());
  auto at_time = ParseRFC3339(at);
  if (!at_time) {
    return Fail(Wrapf(at_time.error(), "agent status {}: {}", path.string(), at_time.error()));
  }
  s.At = *at_time;
  // The optional times share one rule: missing or empty leaves the field unset, but text that is
  // no valid time fails the whole read.
  if (!last_ok.empty()) {
    auto t = ParseRFC3339(last_ok);
    if (!t) return Fail(Wrapf(t.error(), "agent status {}: {}", path.string(), t.error()));
    s.Rk7LastOkAt = *t;
  }
  if (!checkin_ok_at.empty()) {
    auto t = ParseRFC3339(checkin_ok_at);
    if (!t) return Fail(Wrapf(t.error(), "agent status {}: {}", path.string(), t.error()));
    s.LastCheckinOkAt = *t;
  }
  if (!first_checkin.empty()) {
    auto t = ParseRFC3339(first_checkin);
    if (!t) return Fail(Wrapf(t.error(), "agent status {}: {}", path.string(), t.error()));
    s.FirstCheckinAt = *t;
  }
  return s;
}

}  // namespace tavrix::state
