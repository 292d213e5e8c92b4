#include "rk7/refdata.h"

#include <array>

#include "base/text.h"
#include "rk7/errors.h"
#include "rk7/request.h"

namespace tavrix::rk7 {
namespace {

constexpr std::array<std::string_view, 4> kLeftNames = {"Left", "SchemeLeft", "PlanLeft", "X"};
constexpr std::array<std::string_view, 4> kTopNames = {"Top", "SchemeTop", "PlanTop", "Y"};
constexpr std::array<std::string_view, 3> kWidthNames = {"PlanWidth", "Width", "SchemeWidth"};
constexpr std::array<std::string_view, 3> kHeightNames = {"PlanHeight", "Height", "SchemeHeight"};
constexpr std::array<std::string_view, 5> kSeatNames = {"MaxGuests", "MaxGuestsCount",
                                                        "GuestsCount", "SeatsCount", "Seats"};
constexpr std::array<std::string_view, 2> kParentNames = {"MainParentIdent", "Hall"};

constexpr std::array<std::string_view, 2> kItemMasks = {"Items.(*)", "Items.(Name, Ident, Code)"};
constexpr std::array<std::string_view, 3> kTableMasks = {
    "Items.(*)", "Items.(Name, Ident, Code, MainParentIdent)", "Items.(Name, Ident, Code)"};

std::string Str(std::string_view s) { return std::string(s); }

// Reads the reply of a single-mask reference with `read`.
template <class Read>
auto ReadRef(std::stop_token st, Doer& doer, std::string_view ref, std::string_view mask, Read read)
    -> Result<decltype(read(std::declval<const Node&>()))> {
  TAVRIX_ASSIGN_OR_RETURN(NodePtr root, getRefData(std::move(st), doer, ref, mask));
  return read(*root);
}

}  // namespace

Result<NodePtr> getRefData(std::stop_token st, Doer& doer, std::string_view refName,
                           std::string_view mask) {
  XmlElement cmd = CommandElement("GetRefData");
  cmd.Attr("OnlyActive", "1").Attr("PropMask", mask).Attr("RefName", refName);
  TAVRIX_ASSIGN_OR_RETURN(std::string request, envelope(cmd));
  return doer.Do(std::move(st), request);
}

Result<NodePtr> getRefFalling(std::stop_token st, Doer& doer, std::string_view refName,
                              std::span<const std::string_view> masks) {
  std::optional<::tavrix::Error> last;
  for (std::string_view mask : masks) {
    auto r = getRefData(st, doer, refName, mask);
    if (r) return r;
    if (IsRetryable(r.error())) return r;
    last = std::move(r).error();
  }
  if (!last) return Fail(Errorf("rk7: GetRefData {}: no property mask to try", refName));
  return Fail(std::move(*last));
}

std::vector<const Node*> refEntries(const Node& root) {
  std::vector<const Node*> out;
  for (const Node* item : root.OutermostDescendants("Item")) {
    if (!text::TrimSpace(item->Attr("Code")).empty()) out.push_back(item);
  }
  return out;
}

int64_t maxGuestsOf(const Node& item) {
  if (item.HasAttr("UseMaxGuests") && !isTruthy(item.Attr("UseMaxGuests"))) return 0;
  int64_t n = intAttrAny(item, kSeatNames);
  return n >= 1 && n <= 1000 ? n : 0;
}

std::vector<RefItem> RefItemsFromNode(const Node& root) {
  std::vector<RefItem> out;
  for (const Node* item : root.OutermostDescendants("Item")) {
    RefItem r;
    r.Ident = Str(item->Attr("Ident"));
    r.Code = Str(item->Attr("Code"));
    r.Name = Str(item->Attr("Name"));
    r.X = intAttrAny(*item, kLeftNames);
    r.Y = intAttrAny(*item, kTopNames);
    r.Width = intAttrAny(*item, kWidthNames);
    r.Height = intAttrAny(*item, kHeightNames);
    r.MaxGuests = maxGuestsOf(*item);
    r.MainParentIdent = Str(strAttrAny(*item, kParentNames));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<TablePlacement> placementsFromHall(const Node& hall) {
  std::vector<TablePlacement> out;
  for (const Node* item : hall.OutermostDescendants("Item")) {
    std::string_view ident = item->Attr("Ident");
    if (ident.empty()) continue;
    if (!hasAttrAny(*item, kLeftNames) && !hasAttrAny(*item, kTopNames)) continue;
    out.push_back(
        TablePlacement{Str(ident), intAttrAny(*item, kLeftNames), intAttrAny(*item, kTopNames)});
  }
  return out;
}

std::vector<HallPlan> HallPlansFromNode(const Node& root) {
  std::vector<HallPlan> out;
  for (const Node* item : root.OutermostDescendants("Item")) {
    HallPlan plan;
    plan.Hall.Ident = Str(item->Attr("Ident"));
    plan.Hall.Code = Str(item->Attr("Code"));
    plan.Hall.Name = Str(item->Attr("Name"));
    plan.Hall.Width = intAttrAny(*item, kWidthNames);
    plan.Hall.Height = intAttrAny(*item, kHeightNames);
    plan.Hall.MainParentIdent = Str(item->Attr("MainParentIdent"));
    plan.Placements = placementsFromHall(*item);
    out.push_back(std::move(plan));
  }
  return out;
}

std::vector<Station> StationsFromNode(const Node& root) {
  std::vector<Station> out;
  for (const Node* item : refEntries(root)) {
    out.push_back(Station{Str(item->Attr("Code")), Str(item->Attr("Name")),
                          Str(text::TrimSpace(item->Attr("NetName"))),
                          item->Attr("STType") == "sttCash"});
  }
  return out;
}

std::vector<Employee> EmployeesFromNode(const Node& root) {
  std::vector<Employee> out;
  for (const Node* item : refEntries(root)) {
    out.push_back(Employee{Str(item->Attr("Code")), Str(item->Attr("Name")),
                           Str(item->Attr("MainParentIdent"))});
  }
  return out;
}

std::vector<Role> RolesFromNode(const Node& root) {
  std::vector<Role> out;
  for (const Node* item : refEntries(root)) {
    out.push_back(Role{Str(item->Attr("Ident")), Str(item->Attr("Code")), Str(item->Attr("Name"))});
  }
  return out;
}

std::vector<DeleteReason> DeleteReasonsFromNode(const Node& root) {
  std::vector<DeleteReason> out;
  for (const Node* item : refEntries(root)) {
    out.push_back(DeleteReason{Str(item->Attr("Code")), Str(item->Attr("Name")),
                               isTruthy(item->Attr("WriteOffOnStore")),
                               isTruthy(item->Attr("ImplOnCheckVoid"))});
  }
  return out;
}

DiscountKind discountKindOf(const Node& item) {
  std::string_view object = item.Attr("DiscountObjectType");
  if (object == "dotPayAsDiscount") return DiscountKind::kPayAsDiscount;
  if (object == "dotMarkup") return DiscountKind::kMarkup;
  if (item.Attr("Mode") == "dmMarkup") return DiscountKind::kMarkup;
  return DiscountKind::kDiscount;
}

DiscountValue discountValueOf(const Node& item) {
  std::string_view count = item.Attr("CountType");
  if (count == "ctAmount") return DiscountValue::kAmount;
  if (count == "ctPercent") return DiscountValue::kPercent;
  return DiscountValue::kUnknown;
}

std::vector<DiscountType> DiscountsFromNode(const Node& root) {
  std::vector<DiscountType> out;
  for (const Node* item : refEntries(root)) {
    out.push_back(DiscountType{Str(item->Attr("Code")), Str(item->Attr("Name")),
                               discountKindOf(*item), discountValueOf(*item),
                               isTruthy(item->Attr("ManualEnterMode")),
                               isTruthy(item->Attr("OnOrder"))});
  }
  return out;
}

std::optional<int64_t> millisToMinutes(std::string_view s) {
  int64_t ms;
  if (!ParseInt64(text::TrimSpace(s), &ms) || ms < 0) return std::nullopt;
  return ms / 60000;
}

ReserveParams ReserveParamsFromNode(const Node& root) {
  ReserveParams p;
  for (const Node* item : root.Descendants("Item")) {
    std::string_view param = text::TrimSpace(item->Attr("Parameter"));
    if (param == "ReservTakeTableTime") {
      p.TakeTableMinutes = millisToMinutes(item->Attr("TimeValue"));
    } else if (param == "DefaultReservDuration") {
      p.DefaultReserveMinutes = millisToMinutes(item->Attr("TimeValue"));
    }
  }
  return p;
}

Result<std::vector<RefItem>> GetRefItems(std::stop_token st, Doer& doer, std::string_view refName) {
  TAVRIX_ASSIGN_OR_RETURN(NodePtr root, getRefFalling(std::move(st), doer, refName, kItemMasks));
  return RefItemsFromNode(*root);
}

Result<std::vector<HallPlan>> GetHallPlans(std::stop_token st, Doer& doer) {
  TAVRIX_ASSIGN_OR_RETURN(NodePtr root,
                          getRefFalling(std::move(st), doer, "HallPlans", kItemMasks));
  return HallPlansFromNode(*root);
}

Result<std::vector<RefItem>> GetTablesWithParents(std::stop_token st, Doer& doer) {
  TAVRIX_ASSIGN_OR_RETURN(NodePtr root, getRefFalling(std::move(st), doer, "Tables", kTableMasks));
  return RefItemsFromNode(*root);
}

Result<std::vector<Station>> GetStations(std::stop_token st, Doer& doer) {
  return ReadRef(std::move(st), doer, "CASHES", "Items.(Code, Name, NetName, STType)",
                 StationsFromNode);
}

Result<std::vector<Employee>> GetEmployees(std::stop_token st, Doer& doer) {
  return ReadRef(std::move(st), doer, "EMPLOYEES", "Items.(Code, Name, MainParentIdent)",
                 EmployeesFromNode);
}

Result<std::vector<Role>> GetRoles(std::stop_token st, Doer& doer) {
  return ReadRef(std::move(st), doer, "ROLES", "Items.(Ident, Code, Name)", RolesFromNode);
}

Result<std::vector<DeleteReason>> GetDeleteReasons(std::stop_token st, Doer& doer) {
  return ReadRef(std::move(st), doer, "ORDERVOIDS",
                 "Items.(Code, Name, WriteOffOnStore, ImplOnCheckVoid)", DeleteReasonsFromNode);
}

Result<std::vector<DiscountType>> GetDiscounts(std::stop_token st, Doer& doer) {
  return ReadRef(std::move(st), doer, "DISCOUNTS",
                 "Items.(Code, Name, Mode, DiscountObjectType, CountType, ManualEnterMode, "
                 "OnOrder)",
                 DiscountsFromNode);
}

Result<ReserveParams> GetReserveParams(std::stop_token st, Doer& doer) {
  return ReadRef(std::move(st), doer, "PARAMETERS", "Items.(Ident,Parameter,ParType,TimeValue)",
                 ReserveParamsFromNode);
}

}  // namespace tavrix::rk7
