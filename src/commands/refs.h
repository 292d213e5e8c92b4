// The two read-only master-data commands: SYNC_TABLES (the halls with their tables, placed on
// each hall's plan) and READ_REFERENCES (stations, employees with their roles, delete reasons
// and discounts). Both only read RK7.
//
// SYNC_TABLES puts every table into a hall: the hall named by the table's main parent, else
// the hall whose plan places it, else the only hall when there is just one, else the
// catch-all hall "rk7-unassigned", which comes last. A hall whose plan has no size gets one
// derived from its positioned tables.
//
// READ_REFERENCES tolerates RK7 refusing one section (the section then carries the refusal
// text instead of items), the system information (no server version) and the roles
// (employees without roles); any other failure makes the whole command retryable.
//
// Thread-safety: stateless functions; safe from any thread with a Doer that is.
#pragma once

#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "rk7/doer.h"
#include "rk7/errors.h"
#include "rk7/refdata.h"
#include "wire/wire.h"

namespace tavrix::commands {

// The hall of the tables that belong to no known hall.
inline constexpr std::string_view kUnassignedHallIdent = "rk7-unassigned";
inline constexpr std::string_view kUnassignedHallName = "Столы RK7";
// The size of a table that RK7 gives none for, in plan units.
inline constexpr int kDefaultTableSize = 50;
// Added right and below the tables when a hall's layout size is derived from them.
inline constexpr int kLayoutMargin = 40;

// Table identifier → where a hall plan places it.
using PlacementsByTable = std::map<std::string, rk7::TablePlacement, std::less<>>;
// Role identifier → role.
using RolesByIdent = std::map<std::string, rk7::Role, std::less<>>;

// SYNC_TABLES: ("OK", {"halls": [...]}) or the outcome of the failed RK7 read with its text.
wire::CommandResult execSyncTables(std::stop_token st, rk7::Doer& rk7);

// READ_REFERENCES: ("OK", the four sections) or ("RETRYABLE", the error's text).
wire::CommandResult execReadReferences(std::stop_token st, rk7::Doer& rk7, log::Logger log);

// The halls in plan order, each with its tables in RK7's order, then "rk7-unassigned" when
// any table found no hall; every hall's layout fitted.
std::vector<wire::SyncHall> groupTablesByHall(const std::vector<rk7::HallPlan>& plans,
                                              const std::vector<rk7::RefItem>& tables);

// One table: its placement when a plan places it, else its own position unless that is
// (0, 0), which counts as none; a missing size becomes kDefaultTableSize.
wire::SyncTable syncTable(const PlacementsByTable& placements, const rk7::RefItem& table);

// Leaves a layout with both sides positive alone; otherwise grows each side to cover the
// positioned tables plus kLayoutMargin (never shrinks it). Without positioned tables the
// layout stays as it is.
void fitLayoutToTables(wire::SyncHall& hall);

wire::RefStation StationOf(const rk7::Station& s);
wire::RefDeleteReason DeleteReasonOf(const rk7::DeleteReason& r);
wire::RefDiscount DiscountOf(const rk7::DiscountType& d);

// One reference section: `read(st, rk7)` gives the RK7 records, `convert` turns each into its
// wire record. An RK7 refusal gives an empty section carrying the refusal's text; any other
// failure is returned as "read <name>: <error>".
namespace refs_internal {
// The RK7 record type a reader gives a list of, and the wire record a converter makes of it.
template <class Reader>
using ItemOf =
    typename std::invoke_result_t<Reader&, std::stop_token, rk7::Doer&>::value_type::value_type;
template <class Reader, class Converter>
using WireOf = std::decay_t<std::invoke_result_t<Converter&, const ItemOf<Reader>&>>;
}  // namespace refs_internal

template <class Reader, class Converter>
Result<wire::ReferenceSection<refs_internal::WireOf<Reader, Converter>>> readReference(
    std::stop_token st, rk7::Doer& rk7, std::string_view name, Reader read, Converter convert) {
  using Wire = refs_internal::WireOf<Reader, Converter>;
  wire::ReferenceSection<Wire> section;
  auto records = read(std::move(st), rk7);
  if (!records) {
    if (rk7::KindOf(records.error()) != rk7::ErrKind::kCommand) {
      return Fail(Wrapf(records.error(), "read {}: {}", name, records.error().text()));
    }
    section.error = records.error().text();
    return section;
  }
  section.items.reserve(records->size());
  for (const auto& r : *records) section.items.push_back(convert(r));
  return section;
}

// The roles by identifier (a later role with the same identifier wins). An RK7 refusal is
// logged and gives no roles; any other failure is returned as "read ROLES: <error>".
Result<RolesByIdent> readRoles(std::stop_token st, rk7::Doer& rk7, const log::Logger& log);

}  // namespace tavrix::commands
