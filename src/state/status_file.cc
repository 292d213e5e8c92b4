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
  w.Key("at").String(FormatRFC3339Nano(s.at));
  w.Key("version").String(s.version);
  w.Key("rk7Status").String(s.rk7Status);
  if (s.rk7LastOkAt) w.Key("rk7LastOkAt").String(FormatRFC3339Nano(*s.rk7LastOkAt));
  w.Key("checkinOk").Bool(s.checkinOk);
  if (s.lastCheckinOkAt) w.Key("lastCheckinOkAt").String(FormatRFC3339Nano(*s.lastCheckinOkAt));
  w.Key("checkinError").String(s.checkinError);
  w.Key("failuresInARow").Int(s.failuresInARow);
  w.Key("checkinIntervalSeconds").Int(s.checkinIntervalSeconds);
  w.Key("pid").Int(s.pid);
  w.Key("processStart").Int(s.processStart);
  w.Key("starting").Bool(s.starting);
  if (s.firstCheckinAt) w.Key("firstCheckinAt").String(FormatRFC3339Nano(*s.firstCheckinAt));
  w.Key("checkinRefused").Bool(s.checkinRefused);
  w.Key("rk7PinMismatch").Bool(s.rk7PinMismatch);
  if (!s.localFaultFolder.empty()) {
    w.Key("localFaultFolder").String(s.localFaultFolder);
    w.Key("localFaultError").String(s.localFaultError);
    w.Key("localFaultDiskFull").Bool(s.localFaultDiskFull);
  }
  if (s.spoolFull) {
    w.Key("spoolFull").Bool(true);
    w.Key("spoolFullFloor").Bool(s.spoolFullFloor);
    w.Key("spoolFullError").String(s.spoolFullError);
  }
  w.EndObject();
  return platform::WriteFileAtomic(fsys, StatusFilePath(data_dir), w.str(), 0600,
                                   platform::Durability::kReplaceOnly);
}

Result<AgentStatus> ReadStatusFile(const fs::path& data_dir) {
  const fs::path path = StatusFilePath(data_dir);
  TAVRIX_ASSIGN_OR_RETURN(std::string text, platform::ReadFile(path));
  AgentStatus s;
  std::string at, last_ok, first_checkin, checkin_ok_at;
  Status read = json::ForEachMember(text, [&](const std::string& key, std::string_view raw) {
    if (key == "at") return json::ReadString(key, raw, &at);
    if (key == "version") return json::ReadString(key, raw, &s.version);
    if (key == "rk7Status") return json::ReadString(key, raw, &s.rk7Status);
    if (key == "rk7LastOkAt") return json::ReadString(key, raw, &last_ok);
    if (key == "checkinOk") return json::ReadBool(key, raw, &s.checkinOk);
    if (key == "lastCheckinOkAt") return json::ReadString(key, raw, &checkin_ok_at);
    if (key == "checkinError") return json::ReadString(key, raw, &s.checkinError);
    if (key == "failuresInARow") return json::ReadInt(key, raw, &s.failuresInARow);
    if (key == "checkinIntervalSeconds") {
      return json::ReadInt(key, raw, &s.checkinIntervalSeconds);
    }
    if (key == "pid") return json::ReadInt(key, raw, &s.pid);
    if (key == "processStart") return json::ReadInt(key, raw, &s.processStart);
    if (key == "starting") return json::ReadBool(key, raw, &s.starting);
    if (key == "firstCheckinAt") return json::ReadString(key, raw, &first_checkin);
    if (key == "checkinRefused") return json::ReadBool(key, raw, &s.checkinRefused);
    if (key == "rk7PinMismatch") return json::ReadBool(key, raw, &s.rk7PinMismatch);
    if (key == "localFaultFolder") return json::ReadString(key, raw, &s.localFaultFolder);
    if (key == "localFaultError") return json::ReadString(key, raw, &s.localFaultError);
    if (key == "localFaultDiskFull") return json::ReadBool(key, raw, &s.localFaultDiskFull);
    if (key == "spoolFull") return json::ReadBool(key, raw, &s.spoolFull);
    if (key == "spoolFullFloor") return json::ReadBool(key, raw, &s.spoolFullFloor);
    if (key == "spoolFullError") return json::ReadString(key, raw, &s.spoolFullError);
    return Ok();
  });
  if (!read) return Fail(Wrapf(read.error(), "agent status {}: {}", path.string(), read.error()));
  if (at.empty()) return Failf("agent status {}: no \"at\"", path.string());
  auto at_time = ParseRFC3339(at);
  if (!at_time) {
    return Fail(Wrapf(at_time.error(), "agent status {}: {}", path.string(), at_time.error()));
  }
  s.at = *at_time;
  if (!last_ok.empty()) {
    auto t = ParseRFC3339(last_ok);
    if (!t) return Fail(Wrapf(t.error(), "agent status {}: {}", path.string(), t.error()));
    s.rk7LastOkAt = *t;
  }
  if (!checkin_ok_at.empty()) {
    auto t = ParseRFC3339(checkin_ok_at);
    if (!t) return Fail(Wrapf(t.error(), "agent status {}: {}", path.string(), t.error()));
    s.lastCheckinOkAt = *t;
  }
  if (!first_checkin.empty()) {
    auto t = ParseRFC3339(first_checkin);
    if (!t) return Fail(Wrapf(t.error(), "agent status {}: {}", path.string(), t.error()));
    s.firstCheckinAt = *t;
  }
  return s;
}

}  // namespace tavrix::state
