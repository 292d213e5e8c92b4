// The JSON bodies exchanged with the backend (order and check records are in events.h).
//
// Every record is plain data. Writers (`ToJSON`, `Marshal`) produce compact JSON with the
// keys in the order the backend documents and apply the omission rules noted per field;
// readers (`FromJSON`) accept any subset of keys, ignore unknown keys, read null as "not
// given", and fail on a value of the wrong type.
//
// Raw JSON members (`RawJSON`) hold the exact text of one JSON value and are copied in and
// out byte for byte; the empty text means "absent".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tavrix::wire {

using RawJSON = std::string;

// True when `raw`, with surrounding white space removed, is neither empty nor null.
bool hasJSON(std::string_view raw);

// ---- Enrollment ----

struct EnrollRequest {
  std::string pairing_code;
  std::string hostname;
  std::string agent_version;
};

struct EnrollResponse {
  std::string agent_token;
  std::string venue_public_id;
  RawJSON config;  // an initial remote configuration; omitted when absent
  bool HasConfig() const { return hasJSON(config); }
};

// ---- Check-in ----

struct CashHeartbeat {
  std::string status;          // "OK", "UNREACHABLE", "AUTH_FAILED", "TLS_ERROR"
  std::string server_version;  // omitted when empty
  std::string net_name;        // omitted when empty
  std::string rest_code;       // omitted when empty
  std::optional<SysTime> last_ok_at;
};

struct AgentStats {
  int open_orders_tracked = 0;
  int spool_pending = 0;
  int spool_dead = 0;
  std::optional<SysTime> last_poll_at;
  int64_t commands_executed = 0;
  bool spool_full = false;  // the spool refuses new items (its cap or its disk's floor)
  // "spoolOldestPendingSeconds": the age of the oldest pending spool item in whole seconds;
  // omitted when nothing is pending.
  std::optional<int64_t> spool_oldest_pending_seconds;
};

struct HostInfo {
  std::string hostname;
  std::string os;
  SysTime clock;
};

struct CheckinRequest {
  std::string agent_version;
  int64_t config_revision = 0;
  SysTime started_at;
  CashHeartbeat pos;
  AgentStats stats;
  HostInfo host;
  int wait_seconds = 0;  // long-poll wait; omitted (and long polling off) when 0
};

struct Command {
  std::string id;
  std::string type;
  std::string issued_at;  // carried, not interpreted
  RawJSON payload;
  // Why the command's element of a check-in answer could not be read; empty when it could.
  // The id (and the type) are kept when readable.
  std::string decode_error;
};

struct Directives {
  std::string min_supported_version;
  std::string update_channel;
  std::string latest_version;
  int checkin_interval_seconds = 0;
  int poll_interval_seconds = 0;
  int checkin_wait_seconds = 0;
  // "spoolDrainPerSecond": how fast a backlog may drain after an outage, items a second per
  // endpoint; 0 when absent or not a positive number (the agent's default then).
  double spool_drain_per_second = 0;
};

struct CheckinResponse {
  std::vector<Command> commands;
  RawJSON config;
  std::optional<Directives> directives;
  bool HasConfig() const { return hasJSON(config); }
};

// Body of a command result post; also what the state store keeps per command id.
struct CommandResult {
  std::string outcome;  // "OK", "FAILED" or "RETRYABLE"
  std::string error;    // omitted when empty
  RawJSON payload;      // omitted when absent
};

// ---- Table holds ----

struct TableHold {
  std::string pos_order_ref;
  std::string pos_table_ref;
  std::string kind;  // "ORDER" or "RESERVE"
  std::string starts_at;
  int duration_minutes = 0;  // omitted when 0
  int guest_count = 0;       // omitted when 0
  std::string pos_reserve_ref;
  std::string reservation_code;

  bool operator==(const TableHold&) const = default;
};

struct TableHoldsRequest {
  std::optional<int> take_table_minutes;        // omitted when absent, 0 written
  std::optional<int> default_reserve_minutes;   // omitted when absent, 0 written
  std::optional<std::vector<TableHold>> holds;  // null when absent
};

// ---- Log shipping ----

struct LogRecord {
  std::string ts;
  std::string level;
  std::string message;
  std::string logger;                         // omitted when empty
  std::map<std::string, std::string> fields;  // omitted when empty; keys written sorted
};

struct LogBatchRequest {
  std::string agent_version;                      // omitted when empty
  std::optional<std::vector<LogRecord>> records;  // null when absent
};

struct LogBatchResponse {
  int accepted = 0;
  int dropped = 0;
  bool enabled = false;
  std::string effective_level;
  int max_batch_records = 0;
  int min_interval_seconds = 0;
};

// ---- Command result payloads ----

struct CreateOrderResultPayload {
  std::string pos_reserve_ref;
  std::string order_guid;
  std::string visit_id;
  std::string order_ident;
};

struct SyncTable {
  std::string ident;
  std::string code;                        // omitted when empty
  std::string name;                        // omitted when empty
  std::optional<int> x, y, width, height;  // omitted when absent, 0 written
  int max_guests = 0;                      // omitted when 0
};

struct SyncHall {
  std::string ident;
  std::string code;
  std::string name;
  int layout_width = 0;
  int layout_height = 0;
  std::vector<SyncTable> tables;  // always written, [] when empty
};

struct SyncTablesResultPayload {
  std::optional<std::vector<SyncHall>> halls;  // null when absent
};

struct RefStation {
  std::string code;
  std::string name;
  std::optional<std::string> net_name;  // null when none (or empty)
  std::string kind;                     // "CASH" or "OTHER"
};

struct RefEmployee {
  std::string code;
  std::string name;
  std::optional<std::string> role_code;  // null when unknown (or empty)
  std::optional<std::string> role_name;  // null when unknown (or empty)
};

struct RefDeleteReason {
  std::string code;
  std::string name;
  bool write_off = false;
  bool order_void = false;
};

struct RefDiscount {
  std::string code;
  std::string name;
  std::string kind;        // "MARKUP", "PAYMENT" or "DISCOUNT"
  std::string value_type;  // "AMOUNT", "PERCENT" or "UNKNOWN"
  bool manual_entry = false;
  bool on_order = false;
};

// One reference list: the items read, or RK7's refusal text in `error` (null when read).
template <class T>
struct ReferenceSection {
  std::vector<T> items;
  std::optional<std::string> error;
};

struct ReadReferencesResultPayload {
  std::string server_version;  // omitted when empty
  ReferenceSection<RefStation> stations;
  ReferenceSection<RefEmployee> employees;
  ReferenceSection<RefDeleteReason> delete_reasons;
  ReferenceSection<RefDiscount> discounts;
};

struct SendLogsResultPayload {
  std::string log;
};

struct UpdateAgentResultPayload {
  std::string version;
  bool applied = false;
};

// ---- Writers ----

std::string ToJSON(const EnrollRequest& r);
std::string ToJSON(const CheckinRequest& r);
std::string ToJSON(const TableHoldsRequest& r);
std::string ToJSON(const LogBatchRequest& r);
std::string ToJSON(const CreateOrderResultPayload& r);
std::string ToJSON(const SyncTablesResultPayload& r);
std::string ToJSON(const ReadReferencesResultPayload& r);
std::string ToJSON(const SendLogsResultPayload& r);
std::string ToJSON(const UpdateAgentResultPayload& r);
// Fails when `payload` is not empty and not one valid JSON value.
Result<std::string> Marshal(const CommandResult& r);

// ---- Readers ----

Status FromJSON(std::string_view text, EnrollResponse* out);
// Each element of "commands" is read on its own: one that cannot be read is kept with its
// decode_error (and its id and type when those can be read), so the others still run.
Status FromJSON(std::string_view text, CheckinResponse* out);
// "issuedAt" is carried only: a value that is not text is dropped, never an error. A missing
// or empty "type" is an error.
Status FromJSON(std::string_view text, Command* out);
// A whole number beyond a field's range reads as the nearest value the field holds
// ("checkinWaitSeconds" at most 50, the intervals within int).
Status FromJSON(std::string_view text, Directives* out);
Status FromJSON(std::string_view text, CommandResult* out);
Status FromJSON(std::string_view text, LogBatchResponse* out);

}  // namespace tavrix::wire
