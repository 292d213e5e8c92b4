// RK7 reference lists (GetRefData): halls with their floor plans, tables, cash stations,
// employees, roles, void reasons, discounts and the reservation time parameters.
//
// Every reader sends one GetRefData request per property mask it tries. Readers with several
// masks fall back to the next mask only when RK7 refused the previous one (COMMAND); any
// retryable failure (unreachable, authentication, TLS, not ready) comes back at once. Reply
// content never fails a reader: missing attributes give empty texts, zeros and absent values.
//
// Thread-safety: stateless; safe to call from any number of threads with a shared Doer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rk7/doer.h"
#include "rk7/order.h"
#include "rk7/xml.h"

namespace tavrix::rk7 {

// One item of a reference; geometry and seat count are 0 when unknown.
struct RefItem {
  std::string Ident, Code, Name;
  int64_t X = 0, Y = 0, Width = 0, Height = 0, MaxGuests = 0;
  std::string MainParentIdent;  // trimmed
};

struct TablePlacement {
  std::string Ident;
  int64_t X = 0, Y = 0;
};

struct HallPlan {
  RefItem Hall;
  std::vector<TablePlacement> Placements;
};

struct Station {
  std::string Code, Name;
  std::string NetName;  // trimmed
  bool Cash = false;    // STType is exactly "sttCash"
};

struct Employee {
  std::string Code, Name, RoleIdent;
};

struct Role {
  std::string Ident, Code, Name;
};

struct DeleteReason {
  std::string Code, Name;
  bool WriteOff = false;
  bool OrderVoid = false;
};

enum class DiscountValue : int {
  kUnknown = 0,
  kAmount = 1,   // a fixed amount
  kPercent = 2,  // a percentage
};

struct DiscountType {
  std::string Code, Name;
  DiscountKind Kind = DiscountKind::kDiscount;
  DiscountValue Value = DiscountValue::kUnknown;
  bool ManualEntry = false;
  bool OnOrder = false;
};

// Absent when RK7 gave no usable value.
struct ReserveParams {
  std::optional<int64_t> TakeTableMinutes;
  std::optional<int64_t> DefaultReserveMinutes;
};

Result<std::vector<RefItem>> GetRefItems(std::stop_token st, Doer& doer, std::string_view refName);
Result<std::vector<HallPlan>> GetHallPlans(std::stop_token st, Doer& doer);
Result<std::vector<RefItem>> GetTablesWithParents(std::stop_token st, Doer& doer);
Result<std::vector<Station>> GetStations(std::stop_token st, Doer& doer);
Result<std::vector<Employee>> GetEmployees(std::stop_token st, Doer& doer);
Result<std::vector<Role>> GetRoles(std::stop_token st, Doer& doer);
Result<std::vector<DeleteReason>> GetDeleteReasons(std::stop_token st, Doer& doer);
Result<std::vector<DiscountType>> GetDiscounts(std::stop_token st, Doer& doer);
Result<ReserveParams> GetReserveParams(std::stop_token st, Doer& doer);

// One GetRefData request (OnlyActive="1") for `refName` with the property mask `mask`.
Result<NodePtr> getRefData(std::stop_token st, Doer& doer, std::string_view refName,
                           std::string_view mask);
// getRefData over `masks` in order, moving on only after a COMMAND refusal; the last
// refusal is returned when every mask was refused.
Result<NodePtr> getRefFalling(std::stop_token st, Doer& doer, std::string_view refName,
                              std::span<const std::string_view> masks);

// Reply readers.
// The outermost Item elements whose trimmed Code is not empty.
std::vector<const Node*> refEntries(const Node& root);
std::vector<RefItem> RefItemsFromNode(const Node& root);
std::vector<HallPlan> HallPlansFromNode(const Node& root);
std::vector<TablePlacement> placementsFromHall(const Node& hall);
std::vector<Station> StationsFromNode(const Node& root);
std::vector<Employee> EmployeesFromNode(const Node& root);
std::vector<Role> RolesFromNode(const Node& root);
std::vector<DeleteReason> DeleteReasonsFromNode(const Node& root);
std::vector<DiscountType> DiscountsFromNode(const Node& root);
ReserveParams ReserveParamsFromNode(const Node& root);

// The seat count of a table item: 0 when UseMaxGuests is present and not truthy, else the
// first integer of the seat-count names when it lies in 1..1000, else 0.
int64_t maxGuestsOf(const Node& item);
DiscountKind discountKindOf(const Node& item);
DiscountValue discountValueOf(const Node& item);
// Whole minutes of a millisecond count; absent when it does not parse or is negative.
std::optional<int64_t> millisToMinutes(std::string_view s);

}  // namespace tavrix::rk7
