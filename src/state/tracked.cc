#include "state/tracked.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/time.h"

namespace tavrix::state {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// SysTime spans only the years 1678 to 2261; refuse other years instead of overflowing.
Result<SysTime> ParseTime(std::string_view s) {
  int year = 0;
  if (s.size() < 4 || std::from_chars(s.data(), s.data() + 4, year).ptr != s.data() + 4 ||
      year < 1678 || year > 2261) {
    return Failf("time {:?} out of range", std::string(s));
  }
  return ParseRFC3339(s);
}

}  // namespace

std::string MarshalTracked(const Tracked& t) {
  ordered_json j = ordered_json::object();
  j["key"] = t.Key;
  j["guid"] = t.Guid;
  j["visit"] = t.Visit;
  j["orderIdent"] = t.OrderIdent;
  if (!t.PosReserveRef.empty()) j["posReserveRef"] = t.PosReserveRef;
  if (!t.ReservationCode.empty()) j["reservationCode"] = t.ReservationCode;
  if (t.OpenedSent) j["openedSent"] = true;
  j["billPrinted"] = t.BillPrinted;
  j["summaryHash"] = t.SummaryHash;
  if (!t.WaiterCode.empty()) j["waiterCode"] = t.WaiterCode;
  j["firstSeenAt"] = FormatRFC3339Nano(t.FirstSeenAt);
  j["lastSeenAt"] = FormatRFC3339Nano(t.LastSeenAt);
  if (t.ActiveSent) j["activeSent"] = true;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Tracked> ParseTracked(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Failf("tracked order: not a JSON object");
  Tracked t;
  auto member = [&](const char* name) -> const json* {
    auto it = j.find(name);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  auto str = [&](const char* name, std::string* out) -> Status {
    if (const json* v = member(name)) {
      if (!v->is_string()) return Failf("tracked order: {:?} is not a string", name);
      *out = v->get<std::string>();
    }
    return Ok();
  };
  auto flag = [&](const char* name, bool* out) -> Status {
    if (const json* v = member(name)) {
      if (!v->is_boolean()) return Failf("tracked order: {:?} is not a boolean", name);
      *out = v->get<bool>();
    }
    return Ok();
  };
  auto time = [&](const char* name, SysTime* out) -> Status {
    if (const json* v = member(name)) {
      if (!v->is_string()) return Failf("tracked order: {:?} is not a timestamp", name);
      TAVRIX_ASSIGN_OR_RETURN(*out, ParseTime(v->get_ref<const std::string&>()));
    }
    return Ok();
  };
  TAVRIX_RETURN_IF_ERROR(str("key", &t.Key));
  TAVRIX_RETURN_IF_ERROR(str("guid", &t.Guid));
  TAVRIX_RETURN_IF_ERROR(str("visit", &t.Visit));
  TAVRIX_RETURN_IF_ERROR(str("orderIdent", &t.OrderIdent));
  TAVRIX_RETURN_IF_ERROR(str("posReserveRef", &t.PosReserveRef));
  TAVRIX_RETURN_IF_ERROR(str("reservationCode", &t.ReservationCode));
  TAVRIX_RETURN_IF_ERROR(flag("openedSent", &t.OpenedSent));
  TAVRIX_RETURN_IF_ERROR(flag("billPrinted", &t.BillPrinted));
  if (const json* v = member("summaryHash")) {
    if (!v->is_number_unsigned()) return Failf("tracked order: \"summaryHash\" is not unsigned");
    t.SummaryHash = v->get<uint64_t>();
  }
  TAVRIX_RETURN_IF_ERROR(str("waiterCode", &t.WaiterCode));
  TAVRIX_RETURN_IF_ERROR(time("firstSeenAt", &t.FirstSeenAt));
  TAVRIX_RETURN_IF_ERROR(time("lastSeenAt", &t.LastSeenAt));
  TAVRIX_RETURN_IF_ERROR(flag("activeSent", &t.ActiveSent));
  return t;
}

}  // namespace tavrix::state
