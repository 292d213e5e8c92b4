#include "wire/wire.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "wire/wire_internal.h"

namespace tavrix::wire {

using json::Writer;

bool hasJSON(std::string_view raw) {
  std::string_view t = text::TrimSpace(raw);
  return !t.empty() && t != "null";
}

namespace internal {

void OptString(Writer& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Key(key).String(v);
}
void OptInt(Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
void OptRaw(Writer& w, std::string_view key, std::string_view raw) {
  if (!raw.empty()) w.Key(key).Raw(raw);
}
void OptTime(Writer& w, std::string_view key, const std::optional<SysTime>& t) {
  if (t) w.Key(key).Time(*t);
}
void PresentInt(Writer& w, std::string_view key, const std::optional<int>& v) {
  if (v) w.Key(key).Int(*v);
}
void NullableString(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v && !v->empty()) {
    w.String(*v);
  } else {
    w.Null();
  }
}

Status RawMember(std::string_view raw, RawJSON* out) {
  *out = std::string(raw);
  return Ok();
}

}  // namespace internal

namespace {

using namespace internal;

void Write(Writer& w, const CashHeartbeat& p) {
  w.BeginObject();
  w.Key("status").String(p.status);
  OptString(w, "serverVersion", p.server_version);
  OptString(w, "netName", p.net_name);
  OptString(w, "restCode", p.rest_code);
  OptTime(w, "lastOkAt", p.last_ok_at);
  w.EndObject();
}

void Write(Writer& w, const AgentStats& s) {
  w.BeginObject();
  w.Key("openOrdersTracked").Int(s.open_orders_tracked);
  w.Key("spoolPending").Int(s.spool_pending);
  w.Key("spoolDead").Int(s.spool_dead);
  if (s.spool_full) w.Key("spoolFull").Bool(true);
  if (s.spool_oldest_pending_seconds) {
    w.Key("spoolOldestPendingSeconds").Int(*s.spool_oldest_pending_seconds);
  }
  OptTime(w, "lastPollAt", s.last_poll_at);
  w.Key("commandsExecuted").Int(s.commands_executed);
  w.EndObject();
}

void Write(Writer& w, const HostInfo& h) {
  w.BeginObject();
  w.Key("hostname").String(h.hostname);
  w.Key("os").String(h.os);
  w.Key("clock").Time(h.clock);
  w.EndObject();
}

void Write(Writer& w, const TableHold& h) {
  w.BeginObject();
  w.Key("posOrderRef").String(h.pos_order_ref);
  w.Key("posTableRef").String(h.pos_table_ref);
  w.Key("kind").String(h.kind);
  w.Key("startsAt").String(h.starts_at);
  OptInt(w, "durationMinutes", h.duration_minutes);
  OptInt(w, "guestCount", h.guest_count);
  OptString(w, "posReserveRef", h.pos_reserve_ref);
  OptString(w, "reservationCode", h.reservation_code);
  w.EndObject();
}

void Write(Writer& w, const LogRecord& r) {
  w.BeginObject();
  w.Key("ts").String(r.ts);
  w.Key("level").String(r.level);
  w.Key("message").String(r.message);
  OptString(w, "logger", r.logger);
  if (!r.fields.empty()) {
    w.Key("fields").BeginObject();
    for (const auto& [k, v] : r.fields) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
}

void Write(Writer& w, const SyncTable& t) {
  w.BeginObject();
  w.Key("ident").String(t.ident);
  OptString(w, "code", t.code);
  OptString(w, "name", t.name);
  PresentInt(w, "x", t.x);
  PresentInt(w, "y", t.y);
  PresentInt(w, "width", t.width);
  PresentInt(w, "height", t.height);
  OptInt(w, "maxGuests", t.max_guests);
  w.EndObject();
}

void Write(Writer& w, const SyncHall& h) {
  w.BeginObject();
  w.Key("ident").String(h.ident);
  OptString(w, "code", h.code);
  OptString(w, "name", h.name);
  OptInt(w, "layoutWidth", h.layout_width);
  OptInt(w, "layoutHeight", h.layout_height);
  w.Key("tables").BeginArray();
  for (const auto& t : h.tables) Write(w, t);
  w.EndArray();
  w.EndObject();
}

void Write(Writer& w, const RefStation& s) {
  w.BeginObject();
  w.Key("code").String(s.code);
  w.Key("name").String(s.name);
  NullableString(w, "netName", s.net_name);
  w.Key("kind").String(s.kind);
  w.EndObject();
}

void Write(Writer& w, const RefEmployee& e) {
  w.BeginObject();
  w.Key("code").String(e.code);
  w.Key("name").String(e.name);
  NullableString(w, "roleCode", e.role_code);
  NullableString(w, "roleName", e.role_name);
  w.EndObject();
}

void Write(Writer& w, const RefDeleteReason& r) {
  w.BeginObject();
  w.Key("code").String(r.code);
  w.Key("name").String(r.name);
  w.Key("writeOff").Bool(r.write_off);
  w.Key("orderVoid").Bool(r.order_void);
  w.EndObject();
}

void Write(Writer& w, const RefDiscount& d) {
  w.BeginObject();
  w.Key("code").String(d.code);
  w.Key("name").String(d.name);
  w.Key("kind").String(d.kind);
  w.Key("valueType").String(d.value_type);
  w.Key("manualEntry").Bool(d.manual_entry);
  w.Key("onOrder").Bool(d.on_order);
  w.EndObject();
}

template <class T>
void Write(Writer& w, const ReferenceSection<T>& s) {
  w.BeginObject();
  w.Key("items").BeginArray();
  for (const auto& item : s.items) Write(w, item);
  w.EndArray();
  w.Key("error");
  if (s.error) {
    w.String(*s.error);
  } else {
    w.Null();
  }
  w.EndObject();
}

// The most a directive check-in wait holds, as the runtime configuration caps it.
constexpr int64_t kMaxCheckinWaitSeconds = 50;

// An int member whose whole-number value is clamped into [INT_MIN, max] instead of failing;
// anything that is not a whole number fails as json::ReadInt does.
Status ReadClampedInt(std::string_view key, std::string_view raw, int64_t max, int* out) {
  if (json::IsNull(raw)) return Ok();
  std::string_view digits = raw;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  if (!whole) return json::ReadInt(key, raw, out);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec == std::errc::result_out_of_range) {
    v = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  } else if (ec != std::errc() || p != raw.data() + raw.size()) {
    return json::ReadInt(key, raw, out);
  }
  *out = static_cast<int>(std::clamp<int64_t>(
      v, std::numeric_limits<int>::min(), std::min<int64_t>(max, std::numeric_limits<int>::max())));
  return Ok();
}

Status ReadDirectives(std::string_view text, Directives* d) {
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  return json::ForEachMember(text, [&](const std::string& key, std::string_view raw) -> Status {
    if (key == "minSupportedVersion") return json::ReadString(key, raw, &d->min_supported_version);
    if (key == "updateChannel") return json::ReadString(key, raw, &d->update_channel);
    if (key == "latestVersion") return json::ReadString(key, raw, &d->latest_version);
    if (key == "checkinIntervalSeconds") {
      return ReadClampedInt(key, raw, kIntMax, &d->checkin_interval_seconds);
    }
    if (key == "pollIntervalSeconds") {
      return ReadClampedInt(key, raw, kIntMax, &d->poll_interval_seconds);
    }
    if (key == "checkinWaitSeconds") {
      return ReadClampedInt(key, raw, kMaxCheckinWaitSeconds, &d->checkin_wait_seconds);
    }
    if (key == "spoolDrainPerSecond") {
      // A pacing hint: one the agent cannot read leaves its default, never the answer unread.
      double v = 0;
      auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      d->spool_drain_per_second =
          (ec == std::errc() && end == raw.data() + raw.size() && v > 0 && std::isfinite(v)) ? v
                                                                                             : 0;
      return Ok();
    }
    return Ok();
  });
}

}  // namespace

std::string ToJSON(const EnrollRequest& r) {
  Writer w;
  w.BeginObject();
  w.Key("pairingCode").String(r.pairing_code);
  w.Key("hostname").String(r.hostname);
  w.Key("agentVersion").String(r.agent_version);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const CheckinRequest& r) {
  Writer w;
  w.BeginObject();
  w.Key("agentVersion").String(r.agent_version);
  w.Key("configRevision").Int(r.config_revision);
  w.Key("startedAt").Time(r.started_at);
  w.Key("pos");
  Write(w, r.pos);
  w.Key("stats");
  Write(w, r.stats);
  w.Key("host");
  Write(w, r.host);
  OptInt(w, "waitSeconds", r.wait_seconds);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const TableHoldsRequest& r) {
  Writer w;
  w.BeginObject();
  PresentInt(w, "takeTableMinutes", r.take_table_minutes);
  PresentInt(w, "defaultReserveMinutes", r.default_reserve_minutes);
  WriteList(w, "holds", r.holds, [](Writer& w, const TableHold& h) { Write(w, h); });
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const LogBatchRequest& r) {
  Writer w;
  w.BeginObject();
  OptString(w, "agentVersion", r.agent_version);
  WriteList(w, "records", r.records, [](Writer& w, const LogRecord& x) { Write(w, x); });
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const CreateOrderResultPayload& r) {
  Writer w;
  w.BeginObject();
  w.Key("posReserveRef").String(r.pos_reserve_ref);
  w.Key("orderGuid").String(r.order_guid);
  w.Key("visitId").String(r.visit_id);
  w.Key("orderIdent").String(r.order_ident);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const SyncTablesResultPayload& r) {
  Writer w;
  w.BeginObject();
  WriteList(w, "halls", r.halls, [](Writer& w, const SyncHall& h) { Write(w, h); });
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const ReadReferencesResultPayload& r) {
  Writer w;
  w.BeginObject();
  OptString(w, "serverVersion", r.server_version);
  w.Key("stations");
  Write(w, r.stations);
  w.Key("employees");
  Write(w, r.employees);
  w.Key("deleteReasons");
  Write(w, r.delete_reasons);
  w.Key("discounts");
  Write(w, r.discounts);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const SendLogsResultPayload& r) {
  Writer w;
  w.BeginObject();
  w.Key("log").String(r.log);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const UpdateAgentResultPayload& r) {
  Writer w;
  w.BeginObject();
  w.Key("version").String(r.version);
  w.Key("applied").Bool(r.applied);
  w.EndObject();
  return w.Take();
}

Result<std::string> Marshal(const CommandResult& r) {
  if (!r.payload.empty()) {
    if (auto st = json::Validate(r.payload); !st) {
      return Fail(Wrapf(st.error(), "payload: {}", st.error().text()));
    }
  }
  Writer w;
  w.BeginObject();
  w.Key("outcome").String(r.outcome);
  OptString(w, "error", r.error);
  OptRaw(w, "payload", r.payload);
  w.EndObject();
  return w.Take();
}

Status FromJSON(std::string_view text, EnrollResponse* out) {
  return json::ForEachMember(text, [&](const std::string& key, std::string_view raw) -> Status {
    if (key == "agentToken") return json::ReadString(key, raw, &out->agent_token);
    if (key == "venuePublicId") return json::ReadString(key, raw, &out->venue_public_id);
    if (key == "config") return RawMember(raw, &out->config);
    return Ok();
  });
}

Status FromJSON(std::string_view text, Command* out) {
  TAVRIX_RETURN_IF_ERROR(
      json::ForEachMember(text, [&](const std::string& key, std::string_view raw) -> Status {
        if (key == "id") return json::ReadString(key, raw, &out->id);
        if (key == "type") return json::ReadString(key, raw, &out->type);
        if (key == "issuedAt") {
          std::string at;
          if (json::ReadString(key, raw, &at)) out->issued_at = std::move(at);
          return Ok();
        }
        if (key == "payload") return RawMember(raw, &out->payload);
        return Ok();
      }));
  if (out->type.empty()) return Fail(Error("command has no \"type\""));
  return Ok();
}

Status FromJSON(std::string_view text, Directives* out) { return ReadDirectives(text, out); }

Status FromJSON(std::string_view text, CheckinResponse* out) {
  return json::ForEachMember(text, [&](const std::string& key, std::string_view raw) -> Status {
    if (key == "commands") {
      return ReadList(raw, &out->commands, [](std::string_view item, Command* c) -> Status {
        if (Status read = FromJSON(item, c); !read) {
          // What can still be read of it names the command in its answer.
          Command named;
          (void)json::ForEachMember(item, [&](const std::string& k, std::string_view v) {
            if (k == "id") (void)json::ReadString(k, v, &named.id);
            if (k == "type") (void)json::ReadString(k, v, &named.type);
            return Ok();
          });
          named.decode_error = read.error().text();
          *c = std::move(named);
        }
        return Ok();
      });
    }
    if (key == "config") return RawMember(raw, &out->config);
    if (key == "directives") {
      if (json::IsNull(raw)) return Ok();
      Directives d = out->directives.value_or(Directives{});
      TAVRIX_RETURN_IF_ERROR(ReadDirectives(raw, &d));
      out->directives = std::move(d);
      return Ok();
    }
    return Ok();
  });
}

Status FromJSON(std::string_view text, CommandResult* out) {
  return json::ForEachMember(text, [&](const std::string& key, std::string_view raw) -> Status {
    if (key == "outcome") return json::ReadString(key, raw, &out->outcome);
    if (key == "error") return json::ReadString(key, raw, &out->error);
    if (key == "payload") return RawMember(raw, &out->payload);
    return Ok();
  });
}

Status FromJSON(std::string_view text, LogBatchResponse* out) {
  return json::ForEachMember(text, [&](const std::string& key, std::string_view raw) -> Status {
    if (key == "accepted") return json::ReadInt(key, raw, &out->accepted);
    if (key == "dropped") return json::ReadInt(key, raw, &out->dropped);
    if (key == "enabled") return json::ReadBool(key, raw, &out->enabled);
    if (key == "effectiveLevel") return json::ReadString(key, raw, &out->effective_level);
    if (key == "maxBatchRecords") return json::ReadInt(key, raw, &out->max_batch_records);
    if (key == "minIntervalSeconds") return json::ReadInt(key, raw, &out->min_interval_seconds);
    return Ok();
  });
}

}  // namespace tavrix::wire
