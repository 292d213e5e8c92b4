/*
 * Turns order operations into RK7 XML commands and reads the replies back into plain structs. A
 * public function builds a command element with its child elements, then Run wraps it with
 * envelope() and passes it to the caller's Doer; the reply tree is either parsed or, for commands
 * that only change something, dropped once it is known to be a success. GetOrderList is the
 * exception: it streams its reply into a reader instead of building a tree. The text cleaning and
 * refusal checks at the end send nothing; they serve callers before and after a command.
 */
#include "rk7/commands.h"

#include "base/cp1251.h"
#include "base/text.h"
#include "rk7/errors.h"
#include "rk7/request.h"

namespace tavrix::rk7 {
namespace {

std::string Str(std::string_view s) { return std::string(s); }

Result<NodePtr> Run(std::stop_token st, Doer& doer, const XmlElement& cmd) {
  TAVRIX_ASSIGN_OR_RETURN(std::string request, envelope(cmd));
  return doer.Do(std::move(st), request);
}

// Serves both ways of addressing an order: callers pass {} for the parts they do not use, and
// AttrIfSet leaves those attributes out.
XmlElement orderRef(std::string_view guid, std::string_view visit, std::string_view orderIdent) {
  XmlElement e("Order");
  e.AttrIfSet("guid", guid).AttrIfSet("visit", visit).AttrIfSet("orderIdent", orderIdent);
  return e;
}

XmlElement orderByGuid(std::string_view guid) {
  XmlElement e("Order");
  e.Attr("guid", guid);
  return e;
}

Result<Order> getOrder(std::stop_token st, Doer& doer, std::string_view guid,
                       std::string_view visit, std::string_view orderIdent) {
  XmlElement cmd = CommandElement("GetOrder");
  cmd.Add(orderRef(guid, visit, orderIdent));
  TAVRIX_ASSIGN_OR_RETURN(NodePtr root, Run(std::move(st), doer, cmd));
  return OrderFromNode(*root);
}

// Shared by both discount kinds. The request does not say which unit the amount is in: 1000 means
// 10 roubles when it comes from ApplyOrderDiscount and 10 % when it comes from
// ApplyPercentDiscount, so the discount code must be of the matching kind.
Status saveOrderDiscount(std::stop_token st, Doer& doer, std::string_view orderGuid,
                         std::string_view stationCode, int64_t amount,
                         std::string_view discountCode) {
  XmlElement discount("Discount");
  discount.Attr("code", discountCode).Attr("amount", std::to_string(amount));
  XmlElement session("Session");
  session.Add(std::move(discount));
  XmlElement cmd = CommandElement("SaveOrder");
  cmd.Add(codeRef("Station", stationCode)).Add(orderByGuid(orderGuid)).Add(std::move(session));
  TAVRIX_RETURN_IF_ERROR(Run(std::move(st), doer, cmd));
  return Ok();
}

// True when the chain holds an rk7::Error whose code is `code`, or whose lower-cased
// message contains every phrase.
bool IsRefusal(const ::tavrix::Error& err, std::string_view code,
               std::initializer_list<std::string_view> phrases) {
  // Inside this namespace plain Error is rk7::Error, which is why the parameter type is spelled
  // ::tavrix::Error.
  const Error* e = err.As<Error>();
  if (e == nullptr) return false;
  if (e->Code == code) return true;
  std::string lower = text::UnicodeLower(e->Msg);
  // Only the message is lower-cased, so the phrases must be given in lower case or they can never
  // match.
  for (std::string_view p : phrases) {
    if (lower.find(p) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

SystemInfo SystemInfoFromNode(const Node& root) {
  SystemInfo info;
  const Node& sys = root.Child("SystemInfo");
  info.ServerVersion = Str(root.Attr("ServerVersion"));
  // The name on the reply's root element wins; the one on SystemInfo is used only when the root
  // has none.
  info.NetName = Str(firstNonEmpty({root.Attr("NetName"), sys.Attr("NetName")}));
  info.RestCode = Str(sys.Attr("RestCode"));
  info.SystemTime = Str(sys.Attr("SystemTime"));
  info.ShiftDate = Str(sys.Attr("ShiftDate"));
  const Node& rest = sys.Child("Restaurant");
  info.RestaurantName = Str(rest.Attr("name"));
  info.RestaurantCode = Str(rest.Attr("code"));
  return info;
}

Result<SystemInfo> GetSystemInfo(std::stop_token st, Doer& doer) {
  TAVRIX_ASSIGN_OR_RETURN(NodePtr root, Run(std::move(st), doer, CommandElement("GetSystemInfo")));
  return SystemInfoFromNode(*root);
}

Result<std::vector<OrderSummary>> GetOrderList(std::stop_token st, Doer& doer, bool onlyOpened,
                                               RowHashMemo* memo) {
  XmlElement cmd = CommandElement("GetOrderList");
  // An empty value makes AttrIfSet omit the attribute, so asking for all orders sends no
  // onlyOpened at all rather than a "0".
  cmd.AttrIfSet("onlyOpened", onlyOpened ? "1" : "");
  TAVRIX_ASSIGN_OR_RETURN(std::string request, envelope(cmd));
  // A list of thousands of rows is read as it is parsed, without a tree of the reply.
  OrderListReader reader(memo);
  // The rows are taken only after DoInto succeeds, so a reply that breaks off midway gives an
  // error and not a shortened list.
  TAVRIX_RETURN_IF_ERROR(doer.DoInto(std::move(st), request, reader));
  return reader.Take();
}

Result<Order> GetOrderByGuid(std::stop_token st, Doer& doer, std::string_view guid) {
  return getOrder(std::move(st), doer, guid, {}, {});
}

Result<Order> GetOrderByVisit(std::stop_token st, Doer& doer, std::string_view visit,
                              std::string_view orderIdent) {
  return getOrder(std::move(st), doer, {}, visit, orderIdent);
}

Result<Order> CreateOrder(std::stop_token st, Doer& doer, const NewOrder& order) {
  XmlElement cmd = CommandElement("CreateOrder");
  cmd.AttrIfSet("openTime", order.OpenTime)
      .AttrIfSet("duration", order.Duration)
      .AttrIfSet("holder", order.Holder);
  XmlElement table("Table");
  table.Attr("ident", order.TableIdent).Attr("code", order.TableCode);
  XmlElement guests("Guests");
  guests.Attr("count", std::to_string(order.Guests > 0 ? order.Guests : 1));
  cmd.Add(std::move(table))
      .Add(codeRef("Station", order.StationCode))
      .Add(codeRef("Creator", order.CreatorCode))
      .Add(std::move(guests));
  TAVRIX_ASSIGN_OR_RETURN(NodePtr root, Run(std::move(st), doer, cmd));
  Order created = OrderFromNode(*root);
  // Either identifier is enough, since an order can be fetched later by guid or by visit. RK7 has
  // already accepted the command at this point, so this failure does not mean that no order was
  // opened.
  if (created.Guid.empty() && created.Visit.empty()) {
    return Fail(MakeError(ErrKind::kCommand, "CreateOrder response carried no order identifiers"));
  }
  return created;
}

Status UpdateOrderExternalProps(std::stop_token st, Doer& doer, std::string_view orderGuid,
                                std::string_view stationCode,
                                const std::map<std::string, std::string>& props) {
  XmlElement list("ExternalProps");
  auto add = [&](std::string_view name, std::string_view value) {
    XmlElement prop("Prop");
    prop.Attr("name", name).Attr("value", value);
    list.Add(std::move(prop));
  };
  // The map iterates in key order, so the two leading properties need their own pass. For example,
  // keys "a", "posReserveRef" and "reservationCode" go out as posReserveRef, reservationCode, a.
  for (std::string_view first : {kPosReserveRef, kReservationCode}) {
    auto it = props.find(std::string(first));
    if (it != props.end() && !it->second.empty()) add(it->first, it->second);
  }
  for (const auto& [name, value] : props) {
    // The two names from the first pass are skipped here, otherwise they would be sent twice.
    if (value.empty() || name == kPosReserveRef || name == kReservationCode) continue;
    add(name, value);
  }
  // Checked after filtering, so a map holding only empty values counts as nothing to send, just
  // like an empty map.
  if (list.Children.empty()) {
    return Fail(::tavrix::Error("rk7: UpdateOrderExternalProps: no props to set"));
  }
  XmlElement cmd = CommandElement("UpdateOrder");
  cmd.Add(codeRef("Station", stationCode)).Add(orderByGuid(orderGuid)).Add(std::move(list));
  TAVRIX_RETURN_IF_ERROR(Run(std::move(st), doer, cmd));
  return Ok();
}

Status VoidOrder(std::stop_token st, Doer& doer, std::string_view visit,
                 std::string_view orderIdent, std::string_view stationCode,
                 std::string_view managerCode, std::string_view deleteReasonCode) {
  XmlElement cmd = CommandElement("VoidOrder");
  cmd.Add(orderRef({}, visit, orderIdent))
      .Add(codeRef("Station", stationCode))
      .Add(codeRef("Manager", managerCode))
      .Add(codeRef("DeleteReason", deleteReasonCode));
  TAVRIX_RETURN_IF_ERROR(Run(std::move(st), doer, cmd));
  return Ok();
}

Status ApplyOrderDiscount(std::stop_token st, Doer& doer, std::string_view orderGuid,
                          std::string_view stationCode, std::string_view discountCode,
                          Kopecks amount) {
  return saveOrderDiscount(std::move(st), doer, orderGuid, stationCode, amount, discountCode);
}

Status ApplyPercentDiscount(std::stop_token st, Doer& doer, std::string_view orderGuid,
                            std::string_view stationCode, std::string_view discountCode,
                            int64_t percent) {
  int64_t amount;
  // The only bound checked is that percent x 100 fits in int64_t: 92233720368547758 passes and
  // 92233720368547759 fails. The builtin reports the overflow, where a plain signed multiplication
  // would be undefined behaviour.
  if (__builtin_mul_overflow(percent, 100, &amount)) {
    return Fail(Errorf("rk7: discount percent {} out of range", percent));
  }
  return saveOrderDiscount(std::move(st), doer, orderGuid, stationCode, amount, discountCode);
}

std::pair<std::string, int> SanitizeText(std::string_view in) {
  // Text that encodes whole skips the trimming below as well: "Name -" comes back as it is with 0
  // dropped, while "Name - " followed by an emoji becomes "Name" with 1 dropped.
  if (cp1251::Encode(in)) return {std::string(in), 0};
  std::string kept;
  kept.reserve(in.size());
  int dropped = 0;
  size_t i = 0;
  while (i < in.size()) {
    char32_t c;
    size_t n = text::DecodeRune(in, i, &c);
    // A zero length marks an invalid byte; stepping over just that one byte keeps the loop moving
    // and counts each bad byte separately.
    if (n == 0) {
      ++dropped;  // an invalid byte stands for U+FFFD, which windows-1251 cannot carry
      ++i;
      continue;
    }
    if (cp1251::EncodeRune(c)) {
      // The original bytes are copied, so the result stays UTF-8; windows-1251 is used here only
      // as a test.
      kept.append(in.substr(i, n));
    } else {
      ++dropped;
    }
    i += n;
  }
  std::string_view t = text::TrimSpace(kept);
  // Repeats because separators can be mixed: "Name -" loses the dash, then the space it uncovers.
  // If nothing is left, no suffix matches and the loop ends with an empty string.
  for (;;) {
    if (t.ends_with(' ') || t.ends_with('-') || t.ends_with(',')) {
      t.remove_suffix(1);
    } else if (t.ends_with("\u00B7")) {
      // The middle dot takes two bytes in UTF-8, and both must go or a broken character would
      // remain.
      t.remove_suffix(2);
    } else {
      break;
    }
  }
  return {std::string(t), dropped};
}

bool IsSaveOrderUnlicensed(const ::tavrix::Error& err) {
  return IsRefusal(err, "5239", {"license check", "save order"});
}

bool IsDiscountAlreadyOnOrder(const ::tavrix::Error& err) {
  return IsRefusal(err, "3053", {"already exists in order"});
}

bool IsDiscountNotPermitted(const ::tavrix::Error& err) {
  // Without the code, both phrases are required, so a "no rights for item" message that does not
  // mention a discount is not matched.
  return IsRefusal(err, "3149", {"no rights for item", "discount"});
}

}  // namespace tavrix::rk7
