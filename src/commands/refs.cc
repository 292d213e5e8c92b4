#include "commands/refs.h"

#include <algorithm>
#include <optional>

#include "checkin/dispatch.h"
#include "commands/refs_internal.h"
#include "rk7/commands.h"

namespace tavrix::commands {

namespace {

std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

wire::CommandResult Retryable(const Error& err) {
  return {std::string(checkin::kOutcomeRetryable), err.text(), {}};
}

}  // namespace

wire::SyncTable syncTable(const PlacementsByTable& placements, const rk7::RefItem& table) {
  wire::SyncTable t;
  t.ident = table.Ident;
  t.code = table.Code;
  t.name = table.Name;
  t.max_guests = static_cast<int>(table.MaxGuests);
  t.width = table.Width > 0 ? static_cast<int>(table.Width) : kDefaultTableSize;
  t.height = table.Height > 0 ? static_cast<int>(table.Height) : kDefaultTableSize;
  if (auto it = placements.find(table.Ident); it != placements.end()) {
    t.x = static_cast<int>(it->second.X);
    t.y = static_cast<int>(it->second.Y);
  } else if (table.X != 0 || table.Y != 0) {
    // An unplaced table at (0, 0) is one RK7 never positioned.
    t.x = static_cast<int>(table.X);
    t.y = static_cast<int>(table.Y);
  }
  return t;
}

void fitLayoutToTables(wire::SyncHall& hall) {
  if (hall.layout_width > 0 && hall.layout_height > 0) return;
  std::optional<int> right, bottom;
  for (const wire::SyncTable& t : hall.tables) {
    if (!t.x || !t.y) continue;
    int r = *t.x + t.width.value_or(kDefaultTableSize);
    int b = *t.y + t.height.value_or(kDefaultTableSize);
    right = std::max(right.value_or(r), r);
    bottom = std::max(bottom.value_or(b), b);
  }
  if (!right) return;
  hall.layout_width = std::max(hall.layout_width, *right + kLayoutMargin);
  hall.layout_height = std::max(hall.layout_height, *bottom + kLayoutMargin);
}

std::vector<wire::SyncHall> groupTablesByHall(const std::vector<rk7::HallPlan>& plans,
                                              const std::vector<rk7::RefItem>& tables) {
  std::vector<wire::SyncHall> halls;
  halls.reserve(plans.size() + 1);
  std::map<std::string, size_t, std::less<>> hall_by_ident;
  std::map<std::string, size_t, std::less<>> hall_by_table;
  PlacementsByTable placements;
  for (const rk7::HallPlan& plan : plans) {
    const size_t j = halls.size();
    wire::SyncHall h;
    h.ident = plan.Hall.Ident;
    h.code = plan.Hall.Code;
    h.name = plan.Hall.Name;
    h.layout_width = static_cast<int>(plan.Hall.Width);
    h.layout_height = static_cast<int>(plan.Hall.Height);
    halls.push_back(std::move(h));
    hall_by_ident[plan.Hall.Ident] = j;
    for (const rk7::TablePlacement& p : plan.Placements) {
      hall_by_table[p.Ident] = j;
      placements[p.Ident] = p;
    }
  }

  std::vector<wire::SyncTable> unassigned;
  for (const rk7::RefItem& table : tables) {
    wire::SyncTable t = syncTable(placements, table);
    std::optional<size_t> hall;
    if (auto it = hall_by_ident.find(table.MainParentIdent);
        !table.MainParentIdent.empty() && it != hall_by_ident.end()) {
      hall = it->second;
    } else if (auto placed = hall_by_table.find(table.Ident); placed != hall_by_table.end()) {
      hall = placed->second;
    } else if (plans.size() == 1) {
      hall = 0;
    }
    if (hall) {
      halls[*hall].tables.push_back(std::move(t));
    } else {
      unassigned.push_back(std::move(t));
    }
  }

  if (!unassigned.empty()) {
    wire::SyncHall catch_all;
    catch_all.ident = kUnassignedHallIdent;
    catch_all.name = kUnassignedHallName;
    catch_all.tables = std::move(unassigned);
    halls.push_back(std::move(catch_all));
  }
  for (wire::SyncHall& h : halls) fitLayoutToTables(h);
  return halls;
}

wire::CommandResult execSyncTables(std::stop_token st, rk7::Doer& rk7) {
  auto plans = rk7::GetHallPlans(st, rk7);
  if (!plans) return {checkin::outcomeFor(plans.error()), plans.error().text(), {}};
  auto tables = rk7::GetTablesWithParents(st, rk7);
  if (!tables) return {checkin::outcomeFor(tables.error()), tables.error().text(), {}};
  wire::SyncTablesResultPayload payload;
  payload.halls = groupTablesByHall(*plans, *tables);
  return checkin::okWithPayload(wire::ToJSON(payload));
}

wire::RefStation StationOf(const rk7::Station& s) {
  return {s.Code, s.Name, NonEmpty(s.NetName), s.Cash ? "CASH" : "OTHER"};
}

wire::RefDeleteReason DeleteReasonOf(const rk7::DeleteReason& r) {
  return {r.Code, r.Name, r.WriteOff, r.OrderVoid};
}

wire::RefDiscount DiscountOf(const rk7::DiscountType& d) {
  wire::RefDiscount out;
  out.code = d.Code;
  out.name = d.Name;
  switch (d.Kind) {
    case rk7::DiscountKind::kMarkup:
      out.kind = "MARKUP";
      break;
    case rk7::DiscountKind::kPayAsDiscount:
      out.kind = "PAYMENT";
      break;
    default:
      out.kind = "DISCOUNT";
  }
  switch (d.Value) {
    case rk7::DiscountValue::kAmount:
      out.value_type = "AMOUNT";
      break;
    case rk7::DiscountValue::kPercent:
      out.value_type = "PERCENT";
      break;
    default:
      out.value_type = "UNKNOWN";
  }
  out.manual_entry = d.ManualEntry;
  out.on_order = d.OnOrder;
  return out;
}

wire::RefEmployee internal::EmployeeOf(const rk7::Employee& e, const RolesByIdent& roles) {
  wire::RefEmployee out;
  out.code = e.Code;
  out.name = e.Name;
  if (auto it = roles.find(e.RoleIdent); it != roles.end()) {
    out.role_code = NonEmpty(it->second.Code);
    out.role_name = NonEmpty(it->second.Name);
  }
  return out;
}

Result<RolesByIdent> readRoles(std::stop_token st, rk7::Doer& rk7, const log::Logger& log) {
  auto roles = rk7::GetRoles(std::move(st), rk7);
  if (!roles) {
    if (rk7::KindOf(roles.error()) != rk7::ErrKind::kCommand) {
      return Fail(Wrapf(roles.error(), "read {}: {}", "ROLES", roles.error().text()));
    }
    log.Warn("READ_REFERENCES: ROLES refused, employees go out without roles",
             {{"error", roles.error()}});
    return RolesByIdent{};
  }
  RolesByIdent out;
  for (rk7::Role& r : *roles) {
    std::string ident = r.Ident;
    out.insert_or_assign(std::move(ident), std::move(r));
  }
  return out;
}

wire::CommandResult execReadReferences(std::stop_token st, rk7::Doer& rk7, log::Logger log) {
  wire::ReadReferencesResultPayload payload;
  if (auto info = rk7::GetSystemInfo(st, rk7); info) {
    payload.server_version = info->ServerVersion;
  } else if (rk7::KindOf(info.error()) == rk7::ErrKind::kCommand) {
    log.Warn("READ_REFERENCES: GetSystemInfo refused, reporting no server version",
             {{"error", info.error()}});
  } else {
    return Retryable(info.error());
  }

  auto stations = readReference(st, rk7, "CASHES", rk7::GetStations, StationOf);
  if (!stations) return Retryable(stations.error());
  payload.stations = std::move(*stations);

  auto roles = readRoles(st, rk7, log);
  if (!roles) return Retryable(roles.error());

  auto employees =
      readReference(st, rk7, "EMPLOYEES", rk7::GetEmployees,
                    [&roles](const rk7::Employee& e) { return internal::EmployeeOf(e, *roles); });
  if (!employees) return Retryable(employees.error());
  payload.employees = std::move(*employees);

  auto reasons = readReference(st, rk7, "ORDERVOIDS", rk7::GetDeleteReasons, DeleteReasonOf);
  if (!reasons) return Retryable(reasons.error());
  payload.delete_reasons = std::move(*reasons);

  auto discounts = readReference(st, rk7, "DISCOUNTS", rk7::GetDiscounts, DiscountOf);
  if (!discounts) return Retryable(discounts.error());
  payload.discounts = std::move(*discounts);

  log.Info("references read", {{"stations", payload.stations.items.size()},
                               {"employees", payload.employees.items.size()},
                               {"deleteReasons", payload.delete_reasons.items.size()},
                               {"discounts", payload.discounts.items.size()}});
  return checkin::okWithPayload(wire::ToJSON(payload));
}

}  // namespace tavrix::commands
