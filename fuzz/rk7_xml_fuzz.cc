// Feeds arbitrary bytes to the RK7 reply parser and then to every reader of a reply tree, as
// a hostile or broken cash server could. Nothing may crash, leak or overflow. The order list
// read as it is parsed must fail exactly when the tree fails, with the same error, and
// otherwise give the tree reader's rows, with or without the memo of an earlier read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rk7/commands.h"
#include "rk7/order.h"
#include "rk7/order_testing.h"
#include "rk7/refdata.h"
#include "rk7/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto root = tavrix::rk7::ParseXML(bytes);
  tavrix::rk7::OrderListReader reader;
  auto streamed = tavrix::rk7::ParseXMLInto(bytes, reader);
  if (streamed.has_value() != root.has_value()) std::abort();
  if (!root) {
    if (streamed.error().text() != root.error().text()) std::abort();
    return 0;
  }
  const tavrix::rk7::Node& r = **root;

  auto rows = tavrix::rk7::OrderSummariesFromNode(r);
  for (const auto& s : rows) (void)s.Key();
  if (reader.Take() != rows) std::abort();
  // Read again with the memo of the first read: every row is known, and nothing changes.
  tavrix::rk7::RowHashMemo memo;
  for (int round = 0; round < 2; ++round) {
    tavrix::rk7::OrderListReader remembered(&memo);
    if (!tavrix::rk7::ParseXMLInto(bytes, remembered) || remembered.Take() != rows) std::abort();
  }
  auto order = tavrix::rk7::OrderFromNode(r);
  (void)order.GrossSum();
  (void)order.EffectiveDiscount();
  (void)order.Operator.String();
  (void)tavrix::rk7::SystemInfoFromNode(r);
  (void)tavrix::rk7::RefItemsFromNode(r);
  (void)tavrix::rk7::HallPlansFromNode(r);
  (void)tavrix::rk7::StationsFromNode(r);
  (void)tavrix::rk7::EmployeesFromNode(r);
  (void)tavrix::rk7::RolesFromNode(r);
  (void)tavrix::rk7::DeleteReasonsFromNode(r);
  (void)tavrix::rk7::DiscountsFromNode(r);
  (void)tavrix::rk7::ReserveParamsFromNode(r);
  (void)r.DistinctDescendants("Dish");
  return 0;
}
