#include "wire/commands.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace tavrix::wire {
namespace {

// The first `max` characters (code points; a byte that is not valid UTF-8 counts as one) of
// `s`, followed by "…" when anything was cut.
std::string Cut(std::string_view s, size_t max) {
  size_t i = 0;
  for (size_t n = 0; i < s.size(); ++n) {
    if (n == max) return std::string(s.substr(0, i)) + "…";
    char32_t cp = 0;
    size_t len = text::DecodeRune(s, i, &cp);
    i += len == 0 ? 1 : len;
  }
  return std::string(s);
}

}  // namespace

std::string createOrderPayload::context() const {
  std::string when = "immediate";
  if (!open_time.empty()) {
    when = Cut(open_time, 32);
    if (duration_minutes > 0) when = fmt::format("{}+{}m", when, duration_minutes);
  }
  return fmt::format("[{} ref={} table={}/{} guests={} {}]",
                     reservation_code.empty() ? "(no code)" : Cut(reservation_code, 32),
                     Cut(pos_reserve_ref, 64), Cut(table_ident, 24), Cut(table_code, 24), guests,
                     when);
}

Result<createOrderPayload> parseCreateOrderPayload(std::string_view json) {
  createOrderPayload p;
  TAVRIX_RETURN_IF_ERROR(
      json::ForEachMember(json, [&p](const std::string& key, std::string_view raw) -> Status {
        if (key == "posReserveRef") return json::ReadString(key, raw, &p.pos_reserve_ref);
        if (key == "tableIdent") return json::ReadString(key, raw, &p.table_ident);
        if (key == "tableCode") return json::ReadString(key, raw, &p.table_code);
        if (key == "guests") return json::ReadInt(key, raw, &p.guests);
        if (key == "reservationCode") return json::ReadString(key, raw, &p.reservation_code);
        if (key == "openTime") return json::ReadString(key, raw, &p.open_time);
        if (key == "durationMinutes") return json::ReadInt(key, raw, &p.duration_minutes);
        if (key == "holder") return json::ReadString(key, raw, &p.holder);
        if (key == "discountTerms" && !json::IsNull(raw)) {
          // Optional for the booking: terms that cannot be read do not hold it up.
          auto terms = discount::ParseTerms(raw);
          if (terms) {
            p.discount_terms = std::move(*terms);
          } else {
            p.discount_terms.reset();
            p.discount_terms_error = terms.error().text();
          }
        }
        return Ok();
      }));
  return p;
}

std::string voidOrderPayload::context() const {
  return fmt::format("[ref={} guid={}]", Cut(pos_reserve_ref, 64), Cut(order_guid, 40));
}

Result<voidOrderPayload> parseVoidOrderPayload(std::string_view json) {
  voidOrderPayload p;
  TAVRIX_RETURN_IF_ERROR(
      json::ForEachMember(json, [&p](const std::string& key, std::string_view raw) -> Status {
        if (key == "posReserveRef") return json::ReadString(key, raw, &p.pos_reserve_ref);
        if (key == "orderGuid") return json::ReadString(key, raw, &p.order_guid);
        return Ok();
      }));
  return p;
}

Result<reconcilePayload> parseReconcilePayload(std::string_view json) {
  reconcilePayload p;
  TAVRIX_RETURN_IF_ERROR(
      json::ForEachMember(json, [&p](const std::string& key, std::string_view raw) -> Status {
        if (key != "posReserveRefs") return Ok();
        return json::ForEachElement(raw, [&p](std::string_view item) -> Status {
          std::string ref;
          TAVRIX_RETURN_IF_ERROR(json::ReadString("posReserveRefs", item, &ref));
          p.pos_reserve_refs.push_back(std::move(ref));
          return Ok();
        });
      }));
  return p;
}

Result<updateAgentPayload> parseUpdateAgentPayload(std::string_view json) {
  updateAgentPayload p;
  TAVRIX_RETURN_IF_ERROR(
      json::ForEachMember(json, [&p](const std::string& key, std::string_view raw) -> Status {
        if (key == "version") return json::ReadString(key, raw, &p.version);
        if (key == "url") return json::ReadString(key, raw, &p.url);
        if (key == "sha256") return json::ReadString(key, raw, &p.sha256);
        return Ok();
      }));
  return p;
}

}  // namespace tavrix::wire
