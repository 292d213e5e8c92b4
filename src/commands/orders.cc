/*
 * Carries out reservation commands on RK7: creates an order and stamps the reservation reference
 * on it, settles an earlier create, voids an order, and reports the state of a list of references.
 * The stamped reference links them: create searches for it before sending anything, and the others
 * can find the order by it. A tracked record in State gives a quicker way to the order, but RK7 is
 * read before the record is acted on. Every handler captures `this`, so the OrderCommands object
 * must outlive the handlers it hands out.
 */
#include "commands/orders.h"

#include <fmt/format.h>

#include <initializer_list>
#include <map>
#include <set>
#include <utility>

#include "base/cp1251.h"
#include "base/json.h"
#include "base/money.h"
#include "base/text.h"
#include "rk7/commands.h"
#include "rk7/errors.h"
#include "rk7/refdata.h"
#include "wire/events.h"

namespace tavrix::commands {
namespace {

// Stage names of CREATE_ORDER failures.
constexpr std::string_view kStageValidate = "validate payload";
constexpr std::string_view kStageResolveTable = "resolve table code";
constexpr std::string_view kStageProbe = "probe RK7 for an already-stamped order";
constexpr std::string_view kStageCreate = "RK7 CreateOrder";
// The two stamp stages differ in what is left on RK7: here the void after the failed stamp went
// through, while kStageStamp means the void failed as well and someone has to look at the order.
constexpr std::string_view kStageStampRolledBack = "stamp external props (order rolled back)";
constexpr std::string_view kStageStamp = "stamp external props";
constexpr std::string_view kStageSettle = "settle after repeated aborts";

// Stage names of VOID_ORDER failures.
constexpr std::string_view kStageResolveVoid = "resolve the order to void";
constexpr std::string_view kStageVoid = "RK7 VoidOrder";

// Final refusals of VOID_ORDER, sent as the error text.
constexpr std::string_view kOrderAlreadyClosed = "ORDER_ALREADY_CLOSED";
// Also the answer for an order that has a payment but no dishes.
constexpr std::string_view kOrderNotEmpty = "ORDER_NOT_EMPTY";

// True when RK7 answered and turned the command down. The lookups take that as word about one
// order and go on to other evidence; any other error ends them, because it says nothing about
// whether the order exists.
bool Refused(const Error& err) { return rk7::KindOf(err) == rk7::ErrKind::kCommand; }

wire::CommandResult Answer(std::string_view outcome, std::string error) {
  return wire::CommandResult{std::string(outcome), std::move(error), {}};
}

// FAILED rather than retryable, since the same payload would fail to parse again.
wire::CommandResult BadPayload(const Error& err) {
  return Answer(checkin::kOutcomeFailed, "bad payload: " + err.text());
}

// The command's own values, which every CREATE_ORDER log line carries, then `more`.
log::Group CommandAttrs(const wire::createOrderPayload& p,
                        std::initializer_list<log::Attr> more = {}) {
  // The values are those held at the time of the call. execCreateOrder writes the table code and
  // the default guest count back into the payload, so a line logged before those steps shows what
  // the command sent and a later one what was used.
  log::Group attrs{{"posReserveRef", p.pos_reserve_ref},
                   {"reservationCode", p.reservation_code},
                   {"tableIdent", p.table_ident},
                   {"tableCode", p.table_code},
                   {"guests", p.guests},
                   {"openTime", p.open_time},
                   {"durationMinutes", p.duration_minutes}};
  attrs.insert(attrs.end(), more.begin(), more.end());
  return attrs;
}

// The VOID_ORDER payload's values and the order's identity, then `more`.
log::Group RefusalAttrs(const wire::voidOrderPayload& p, const rk7::Order& order,
                        std::initializer_list<log::Attr> more) {
  log::Group attrs{{"posReserveRef", p.pos_reserve_ref},
                   {"orderGuid", p.order_guid},
                   {"guid", order.Guid},
                   {"visit", order.Visit},
                   {"orderIdent", order.OrderIdent}};
  attrs.insert(attrs.end(), more.begin(), more.end());
  return attrs;
}

// RK7 may leave the identity off a read order; the caller knows it from where it found it.
void FillIdentity(rk7::Order& order, std::string_view guid, std::string_view visit,
                  std::string_view orderIdent) {
  // Each field is filled on its own, and a value RK7 did return is kept.
  if (order.Guid.empty()) order.Guid = guid;
  if (order.Visit.empty()) order.Visit = visit;
  if (order.OrderIdent.empty()) order.OrderIdent = orderIdent;
}

wire::CommandResult Created(const wire::createOrderPayload& p, const rk7::Order& order) {
  return checkin::okWithPayload(wire::ToJSON(wire::CreateOrderResultPayload{
      p.pos_reserve_ref, order.Guid, order.Visit, order.OrderIdent}));
}

}  // namespace

// Hours are not wrapped at a day: 90 gives "T01:30:00" and 1500 gives "T25:00:00". Zero or
// negative minutes give an empty text, which execCreateOrder passes on as the order's duration.
std::string rk7Duration(int64_t minutes) {
  if (minutes <= 0) return {};
  return fmt::format("T{:02}:{:02}:00", minutes / 60, minutes % 60);
}

// ---- Shared lookups ----

OrderCommands::OrderCommands(Deps deps) : deps_(std::move(deps)) {}

checkin::CommandHandler OrderCommands::CreateOrderHandler() {
  return [this](std::stop_token st, const wire::Command& cmd) {
    return execCreateOrder(std::move(st), cmd);
  };
}

checkin::CommandHandler OrderCommands::CreateOrderSettleHandler() {
  return [this](std::stop_token st, const wire::Command& cmd) {
    return settleCreateOrder(std::move(st), cmd);
  };
}

checkin::CommandHandler OrderCommands::VoidOrderHandler() {
  return [this](std::stop_token st, const wire::Command& cmd) {
    return execVoidOrder(std::move(st), cmd);
  };
}

checkin::CommandHandler OrderCommands::ReconcileHandler() {
  return [this](std::stop_token st, const wire::Command& cmd) {
    return execReconcile(std::move(st), cmd);
  };
}

// An ident missing from the reference is an empty string and not an error, so the caller can tell
// a wrong table from a failed read. A matching item whose code is empty looks the same as a
// missing one.
Result<std::string> OrderCommands::resolveTableCode(std::stop_token st,
                                                    std::string_view tableIdent) {
  TAVRIX_ASSIGN_OR_RETURN(auto tables, rk7::GetRefItems(std::move(st), deps_.RK7, "Tables"));
  for (const rk7::RefItem& t : tables) {
    if (t.Ident == tableIdent) return t.Code;
  }
  return std::string();
}

Result<rk7::Order> OrderCommands::fetchOrder(std::stop_token st, std::string_view guid,
                                             std::string_view visit, std::string_view orderIdent) {
  // The guid alone decides when there is one; visit and order ident are used just for an order
  // known without a guid.
  if (!guid.empty()) return rk7::GetOrderByGuid(std::move(st), deps_.RK7, guid);
  return rk7::GetOrderByVisit(std::move(st), deps_.RK7, visit, orderIdent);
}

Result<std::optional<rk7::Order>> OrderCommands::findOpenOrderByRef(std::stop_token st,
                                                                    std::string_view ref) {
  // The list already carries the reference, so a full read is spent on matching orders alone. The
  // first match that RK7 returns wins.
  TAVRIX_ASSIGN_OR_RETURN(auto listed, rk7::GetOrderList(st, deps_.RK7, /*onlyOpened=*/true));
  for (const rk7::OrderSummary& s : listed) {
    if (s.PosReserveRef() != ref) continue;
    auto order = fetchOrder(st, s.Guid, s.Visit, s.OrderIdent);
    if (order) return std::optional<rk7::Order>(std::move(*order));
    // With no usable answer the search must fail instead of going on: an empty result would tell
    // execCreateOrder that it may create an order, and the reservation could end up with two.
    if (!Refused(order.error())) return Fail(order.error());
    // RK7 would not return this one; another listed order may carry the reference too.
  }
  return std::optional<rk7::Order>();
}

Result<std::optional<rk7::Order>> OrderCommands::findExistingOrder(std::stop_token st,
                                                                   std::string_view ref) {
  // The tracked record may be stale (a poll in flight can write back an order that VOID_ORDER
  // just removed), so the order is read back from RK7 before it is trusted. A store failure
  // counts as no record.
  if (auto tracked = deps_.State.FindByReserveRef(ref); tracked && *tracked) {
    const state::Tracked& t = **tracked;
    auto order = fetchOrder(st, t.Guid, t.Visit, t.OrderIdent);
    // Just a live order is accepted from the record. A deleted or closed one falls through to the
    // list of open orders, where a newer order with the same reference may stand.
    if (order && !order->Deleted && !order->Closed) {
      FillIdentity(*order, t.Guid, t.Visit, t.OrderIdent);
      return std::optional<rk7::Order>(std::move(*order));
    }
    // Any error but a refusal leaves the order's state unknown, and searching on could end in
    // "none" for an order that exists.
    if (!order && !Refused(order.error())) return Fail(order.error());
    // Refused, voided or closed: the record is stale; RK7's own list decides.
  }
  return findOpenOrderByRef(std::move(st), ref);
}

Result<bool> OrderCommands::listedAsLive(std::stop_token st, std::string_view guid,
                                         std::string_view visit, std::string_view orderIdent) {
  TAVRIX_ASSIGN_OR_RETURN(auto listed,
                          rk7::GetOrderList(std::move(st), deps_.RK7, /*onlyOpened=*/false));
  // The first entry with the same identity decides. A closed order counts as live, since the list
  // is asked for with closed orders included; a deleted or unlisted one does not. A failed listing
  // is returned as an error and never as false.
  for (const rk7::OrderSummary& s : listed) {
    const bool same =
        !guid.empty() ? s.Guid == guid : s.Visit == visit && s.OrderIdent == orderIdent;
    if (same) return !s.Deleted;
  }
  return false;
}

// ---- CREATE_ORDER ----

void OrderCommands::placePercent(std::stop_token st, const rk7::Order& order,
                                 const wire::createOrderPayload& p) {
  // Without a placer this does nothing. There is no result to return, so the discount cannot
  // change the command's answer. execCreateOrder calls it on every path that answers with an
  // order, found or new; settleCreateOrder does not.
  if (deps_.Placer == nullptr) return;
  deps_.Placer->PlacePercent(std::move(st), order.Guid, p.pos_reserve_ref, p.reservation_code);
}

void OrderCommands::mirrorTerms(const wire::createOrderPayload& p, discount::Terms terms) {
  // `terms` is a copy, so the reference can be filled in from the command without changing the
  // payload.
  if (terms.PosReserveRef.empty()) terms.PosReserveRef = p.pos_reserve_ref;
  auto kept = deps_.State.PutTerms(terms);
  // PutTerms has three results: an error, true when the terms were stored, and false when the
  // mirror already holds newer ones. All three are just logged, because creating the order does
  // not depend on them.
  if (!kept) {
    deps_.Log.LogAttrs(log::kWarn, "mirroring the command's discount terms failed",
                       CommandAttrs(p, {{"error", kept.error()}}));
    return;
  }
  if (*kept) {
    deps_.Log.Info("discount terms mirrored from the create command",
                   {{"reservationCode", terms.ReservationCode},
                    {"discountEligible", terms.Eligible},
                    {"discountPercent", terms.Percent},
                    {"revision", terms.Revision}});
    return;
  }
  deps_.Log.Debug(
      "command's discount terms are older than the mirror, kept the mirror",
      {{"reservationCode", terms.ReservationCode}, {"commandRevision", terms.Revision}});
}

wire::CommandResult OrderCommands::createOrderFailure(std::string_view stage,
                                                      std::string_view outcome, const Error& err,
                                                      const wire::createOrderPayload& p) {
  deps_.Log.LogAttrs(log::kWarn, "CREATE_ORDER failed",
                     CommandAttrs(p, {{"stage", stage}, {"outcome", outcome}, {"error", err}}));
  // The text reads "<context> <stage>: <error>". The context comes from `p`, so callers write
  // resolved values into it before they report a failure.
  return Answer(outcome, fmt::format("{} {}: {}", p.context(), stage, err.text()));
}

// An empty return means go on; a value is the refusal to send back. Create and settle both start
// here, so they turn down the same payloads.
std::optional<wire::CommandResult> OrderCommands::readCreateOrder(const wire::Command& cmd,
                                                                  wire::createOrderPayload* out) {
  auto parsed = wire::parseCreateOrderPayload(cmd.payload);
  if (!parsed) return BadPayload(parsed.error());
  // `p` refers to the caller's payload and not to a local copy, so `out` is filled even when a
  // check below refuses the command.
  wire::createOrderPayload& p = *out = std::move(*parsed);

  if (p.pos_reserve_ref.empty() || p.table_ident.empty()) {
    return createOrderFailure(kStageValidate, checkin::kOutcomeFailed,
                              Error("payload requires posReserveRef and tableIdent"), p);
  }
  // Both are stamped on the order; one the till cannot store would make every stamp fail.
  for (const auto& [name, value] :
       {std::pair<std::string_view, std::string_view>{"posReserveRef", p.pos_reserve_ref},
        {"reservationCode", p.reservation_code}}) {
    // Just a trial: the encoded bytes are dropped. These values are refused and not cleaned up as
    // the holder is, because the lookups compare the reference for equality and a shortened one
    // would no longer match.
    if (auto encoded = cp1251::Encode(value); !encoded) {
      return createOrderFailure(
          kStageValidate, checkin::kOutcomeFailed,
          Errorf("{} cannot be stored by RK7 (windows-1251): {}", name, encoded.error().text()), p);
    }
  }
  // Bad discount terms do not stop the order; it is created without them.
  if (!p.discount_terms_error.empty()) {
    deps_.Log.LogAttrs(log::kWarn, "CREATE_ORDER discountTerms unreadable, treated as absent",
                       CommandAttrs(p, {{"error", p.discount_terms_error}}));
  }
  return std::nullopt;
}

wire::CommandResult OrderCommands::execCreateOrder(std::stop_token st, const wire::Command& cmd) {
  // The context of a failure shows the table code and guests as far as they are resolved, so
  // the resolved values are written back into `p`.
  wire::createOrderPayload p;
  if (auto refused = readCreateOrder(cmd, &p)) return std::move(*refused);

  // Done before the lookups, so the terms are kept even when a later step fails or the order
  // already exists.
  if (p.discount_terms) mirrorTerms(p, *p.discount_terms);

  if (p.table_code.empty()) {
    auto code = resolveTableCode(st, p.table_ident);
    if (!code)
      return createOrderFailure(kStageResolveTable, checkin::outcomeFor(code.error()), code.error(),
                                p);
    // FAILED, unlike a failed read of the reference just above, where outcomeFor picks the outcome
    // from the error.
    if (code->empty()) {
      return createOrderFailure(
          kStageResolveTable, checkin::kOutcomeFailed,
          Errorf("table ident {} not found in RK7 Tables reference", p.table_ident), p);
    }
    p.table_code = std::move(*code);
  }

  // Makes a repeated command answer with the order it created earlier instead of creating a second
  // one. A failed probe ends the command, since going on without an answer would risk that
  // duplicate.
  auto found = findExistingOrder(st, p.pos_reserve_ref);
  if (!found)
    return createOrderFailure(kStageProbe, checkin::outcomeFor(found.error()), found.error(), p);
  if (*found) {
    placePercent(st, **found, p);
    return Created(p, **found);
  }

  // Read once, so that the creation, the stamp and the rollback void all name the same station
  // even if the configuration changes meanwhile.
  const config::RK7Defaults defaults = deps_.Cfg.Defaults();
  if (p.guests < 1) p.guests = defaults.Guests;
  // The holder is free text that nothing here searches by, so losing a few characters is better
  // than refusing the order.
  auto [holder, dropped] = rk7::SanitizeText(p.holder);
  if (dropped > 0) {
    deps_.Log.LogAttrs(log::kWarn,
                       "holder carried characters the RK7 charset cannot represent, dropped them",
                       CommandAttrs(p, {{"droppedRunes", dropped}}));
  }

  rk7::NewOrder req;
  req.TableIdent = p.table_ident;
  req.TableCode = p.table_code;
  req.StationCode = defaults.StationCode;
  req.CreatorCode = defaults.CreatorCode;
  req.Guests = p.guests;
  req.OpenTime = p.open_time;
  req.Duration = rk7Duration(p.duration_minutes);
  req.Holder = std::move(holder);
  // Once sent, RK7 creates the order whether or not the agent waits for the answer: a stop
  // may hold the request back, never cut it off. The creation, the stamp and the rollback
  // void each run under a deadline of their own without the command's token.
  if (st.stop_requested()) {
    return createOrderFailure(kStageCreate, checkin::kOutcomeRetryable,
                              Error("the agent is stopping; CreateOrder not sent"), p);
  }
  // The deadline lives inside the lambda for exactly as long as the call that uses its token, so
  // time spent creating is not taken from the stamp or the rollback.
  auto created = [&] {
    Deadline deadline(deps_.Clock, kAfterCreateDeadline);
    return rk7::CreateOrder(deadline.token(), deps_.RK7, req);
  }();
  if (!created) {
    // The search is made for this kind alone. With any other error the command fails with the
    // creation's own error.
    if (rk7::KindOf(created.error()) == rk7::ErrKind::kUnreachable) {
      // The request may have reached RK7 and only the reply been lost: what RK7 holds now
      // decides before a retry creates anything.
      auto again = findOpenOrderByRef(st, p.pos_reserve_ref);
      // A failed search and an empty one both fall through to the failure below, which reports the
      // creation's error and not the search's.
      if (again && *again) {
        deps_.Log.Info("CreateOrder reply lost, the reservation's order is on RK7",
                       {{"posReserveRef", p.pos_reserve_ref}, {"guid", (*again)->Guid}});
        placePercent(st, **again, p);
        return Created(p, **again);
      }
    }
    return createOrderFailure(kStageCreate, checkin::outcomeFor(created.error()), created.error(),
                              p);
  }

  std::map<std::string, std::string> props{{std::string(rk7::kPosReserveRef), p.pos_reserve_ref}};
  // An empty code is left off and not stamped as an empty property.
  if (!p.reservation_code.empty()) props.emplace(rk7::kReservationCode, p.reservation_code);
  Status stamped = [&] {
    Deadline deadline(deps_.Clock, kAfterCreateDeadline);
    return rk7::UpdateOrderExternalProps(deadline.token(), deps_.RK7, created->Guid,
                                         defaults.StationCode, props);
  }();
  // An order without its reference must not stay: a retry searches by that reference, would not
  // find this order and would create another one.
  if (!stamped) {
    deps_.Log.LogAttrs(log::kWarn, "stamping external props failed, voiding fresh order",
                       CommandAttrs(p, {{"guid", created->Guid},
                                        {"visit", created->Visit},
                                        {"orderIdent", created->OrderIdent},
                                        {"error", stamped.error()}}));
    Status voided = [&] {
      Deadline deadline(deps_.Clock, kAfterCreateDeadline);
      return rk7::VoidOrder(deadline.token(), deps_.RK7, created->Visit, created->OrderIdent,
                            defaults.StationCode, defaults.ManagerCode, defaults.DeleteReasonCode);
    }();
    if (voided) {
      // The unstamped order is gone, so a retry starts from a clean state and may succeed.
      return createOrderFailure(
          kStageStampRolledBack, checkin::kOutcomeRetryable,
          Wrapf(stamped.error(), "stamping external props failed: {}", stamped.error().text()), p);
    }
    // Not retryable: the order may still be on RK7 without its reference, and a retry could not
    // find it and would add a second. The text carries the guid and both errors for whoever cleans
    // up by hand.
    return createOrderFailure(
        kStageStamp, checkin::kOutcomeFailed,
        Errorf("order {} created but stamping failed ({}) and rollback void failed ({}) — "
               "manual cleanup needed",
               created->Guid, stamped.error().text(), voided.error().text()),
        p);
  }

  deps_.Log.Info("order created for reservation", {{"posReserveRef", p.pos_reserve_ref},
                                                   {"guid", created->Guid},
                                                   {"visit", created->Visit},
                                                   {"orderIdent", created->OrderIdent},
                                                   {"reserve", !p.open_time.empty()}});
  // The percent is placed after the stamp has held, so it does not go on an order that is about to
  // be rolled back.
  placePercent(st, *created, p);
  return Created(p, *created);
}

wire::CommandResult OrderCommands::settleCreateOrder(std::stop_token st, const wire::Command& cmd) {
  wire::createOrderPayload p;
  if (auto refused = readCreateOrder(cmd, &p)) return std::move(*refused);
  // The same lookup as in execCreateOrder, but nothing is created here whatever it finds. Discount
  // terms are not mirrored either.
  auto found = findExistingOrder(st, p.pos_reserve_ref);
  if (!found)
    return createOrderFailure(kStageSettle, checkin::outcomeFor(found.error()), found.error(), p);
  // Final, because the command is being settled: with no order on RK7 there is nothing to answer
  // with.
  if (!*found) {
    return createOrderFailure(kStageSettle, checkin::kOutcomeFailed,
                              Error("no order on RK7 carries the reservation reference"), p);
  }
  deps_.Log.Info("CREATE_ORDER settled with the reservation's order on RK7",
                 {{"posReserveRef", p.pos_reserve_ref}, {"guid", (*found)->Guid}});
  return Created(p, **found);
}

// ---- VOID_ORDER ----

Result<OrderCommands::VoidTarget> OrderCommands::resolveVoidTarget(std::stop_token st,
                                                                   std::string_view ref,
                                                                   std::string_view guid) {
  // RK7 refuses a read for other reasons than a missing order too (rights, a lock, a busy
  // server): only the full order list proves the order gone.
  auto goneOrRetry = [&](const Error& refusal, std::string_view g, std::string_view visit,
                         std::string_view ident) -> Result<VoidTarget> {
    // The macro returns from the lambda, so a failed listing becomes the lookup's own error and
    // the order is not taken for gone.
    TAVRIX_ASSIGN_OR_RETURN(bool live, listedAsLive(st, g, visit, ident));
    // An empty target stands for "already gone", which execVoidOrder answers with OK.
    if (!live) return VoidTarget{};
    // Just the text of the refusal is carried over, so the caller's outcomeFor judges this new
    // error and not the refusal it came from.
    return Fail(Errorf("RK7 refused to read an order it still lists: {}", refusal.text()));
  };
  // A guid names the order outright, and the reference is then not looked at. Without a guid the
  // tracked record is tried first, then the list of open orders.
  if (!guid.empty()) {
    auto order = rk7::GetOrderByGuid(st, deps_.RK7, guid);
    if (!order) {
      if (Refused(order.error())) return goneOrRetry(order.error(), guid, {}, {});
      return Fail(order.error());
    }
    // Taken before the order is moved from on the next line.
    std::string key = order->Key();
    return VoidTarget{std::move(*order), std::move(key)};
  }

  // A store failure counts as no record.
  if (auto tracked = deps_.State.FindByReserveRef(ref); tracked && *tracked) {
    const state::Tracked& t = **tracked;
    auto order = fetchOrder(st, t.Guid, t.Visit, t.OrderIdent);
    if (!order) {
      if (Refused(order.error())) return goneOrRetry(order.error(), t.Guid, t.Visit, t.OrderIdent);
      return Fail(order.error());
    }
    // The record's own key is passed on, since that is the entry execVoidOrder deletes afterwards.
    return VoidTarget{std::move(*order), t.Key};
  }

  // The reference cannot be empty here: execVoidOrder refuses a payload with neither reference nor
  // guid, and a guid has returned above. An empty one would match orders that carry no reference.
  TAVRIX_ASSIGN_OR_RETURN(auto found, findOpenOrderByRef(st, ref));
  if (!found) return VoidTarget{};
  std::string key = found->Key();
  return VoidTarget{std::move(found), std::move(key)};
}

wire::CommandResult OrderCommands::voidOrderFailure(const wire::voidOrderPayload& p,
                                                    std::string_view stage,
                                                    std::string_view outcome, const Error& err) {
  deps_.Log.Warn("VOID_ORDER failed", {{"posReserveRef", p.pos_reserve_ref},
                                       {"orderGuid", p.order_guid},
                                       {"stage", stage},
                                       {"outcome", outcome},
                                       {"error", err}});
  // The same text layout as in createOrderFailure. Refusals such as ORDER_ALREADY_CLOSED do not
  // pass through here, so they reach the receiver as the bare code with no context around it.
  return Answer(outcome, fmt::format("{} {}: {}", p.context(), stage, err.text()));
}

wire::CommandResult OrderCommands::execVoidOrder(std::stop_token st, const wire::Command& cmd) {
  auto parsed = wire::parseVoidOrderPayload(cmd.payload);
  if (!parsed) return BadPayload(parsed.error());
  wire::voidOrderPayload p = std::move(*parsed);
  if (p.pos_reserve_ref.empty() && p.order_guid.empty()) {
    return Answer(checkin::kOutcomeFailed, "payload requires posReserveRef or orderGuid");
  }

  auto target = resolveVoidTarget(st, p.pos_reserve_ref, p.order_guid);
  if (!target) {
    return voidOrderFailure(p, kStageResolveVoid, checkin::outcomeFor(target.error()),
                            target.error());
  }
  // An order that is gone counts as success, so a repeated void gets OK as well.
  if (!target->Order || target->Order->Deleted) {
    return Answer(checkin::kOutcomeOK, {});  // already gone
  }
  // A reference into `target`, which must stay unmoved until the last log line below.
  const rk7::Order& order = *target->Order;

  // Tested before the payment: a closed order that was paid must answer ORDER_ALREADY_CLOSED and
  // not ORDER_NOT_EMPTY.
  if (order.Closed) {
    deps_.Log.LogAttrs(log::kWarn, "VOID_ORDER refused: the order is already paid and closed",
                       RefusalAttrs(p, order, {{"orderSum", Rubles(order.OrderSum)}}));
    return Answer(checkin::kOutcomeFailed, std::string(kOrderAlreadyClosed));
  }
  // A prepayment on an order without dishes: voiding it would lose track of the money.
  if (order.Paid()) {
    deps_.Log.LogAttrs(
        log::kWarn, "VOID_ORDER refused: the order already carries a payment",
        RefusalAttrs(p, order,
                     {{"paidSum", Rubles(order.PaidSum)}, {"orderSum", Rubles(order.OrderSum)}}));
    return Answer(checkin::kOutcomeFailed, std::string(kOrderNotEmpty));
  }
  if (order.HasDishes()) {
    deps_.Log.LogAttrs(
        log::kWarn, "VOID_ORDER refused: the order already carries dishes",
        RefusalAttrs(p, order,
                     {{"dishes", order.Dishes.size()}, {"orderSum", Rubles(order.OrderSum)}}));
    return Answer(checkin::kOutcomeFailed, std::string(kOrderNotEmpty));
  }

  const config::RK7Defaults defaults = deps_.Cfg.Defaults();
  if (Status voided =
          rk7::VoidOrder(st, deps_.RK7, order.Visit, order.OrderIdent, defaults.StationCode,
                         defaults.ManagerCode, defaults.DeleteReasonCode);
      !voided) {
    // A copy, so that the failure can name the guid found by the reference while `p` keeps what
    // the command sent.
    wire::voidOrderPayload named = p;
    if (named.order_guid.empty()) named.order_guid = order.Guid;
    return voidOrderFailure(named, kStageVoid, checkin::outcomeFor(voided.error()), voided.error());
  }
  // Reached just when RK7 accepted the void. After a failure the record stays, and a retry can
  // still find the order through it.
  if (!target->Key.empty()) {
    // A record left behind is dropped by the poller once RK7 no longer lists the order.
    (void)deps_.State.DeleteTracked(target->Key);
  }
  deps_.Log.Info("order voided", {{"guid", order.Guid}, {"posReserveRef", p.pos_reserve_ref}});
  return Answer(checkin::kOutcomeOK, {});
}

// ---- RECONCILE ----

wire::CommandResult OrderCommands::execReconcile(std::stop_token st, const wire::Command& cmd) {
  auto parsed = wire::parseReconcilePayload(cmd.payload);
  if (!parsed) return BadPayload(parsed.error());

  // Closed and deleted orders are asked for too; without them a paid or voided order would be
  // reported as vanished.
  auto listed = rk7::GetOrderList(st, deps_.RK7, /*onlyOpened=*/false);
  if (!listed) return Answer(checkin::outcomeFor(listed.error()), listed.error().text());

  // Only the orders of the asked references are read: the list holds the whole day.
  const std::set<std::string, std::less<>> asked(parsed->pos_reserve_refs.begin(),
                                                 parsed->pos_reserve_refs.end());
  std::map<std::string, rk7::Order, std::less<>> byRef;  // a later listed order wins
  std::set<std::string, std::less<>> skipped;
  for (const rk7::OrderSummary& s : *listed) {
    std::string ref = s.PosReserveRef();
    if (ref.empty() || !asked.contains(ref)) continue;
    auto order = fetchOrder(st, s.Guid, s.Visit, s.OrderIdent);
    if (!order) {
      // One order that cannot be reached ends the whole report, because leaving it out would show
      // its reference as gone.
      if (!Refused(order.error())) return Answer(checkin::kOutcomeRetryable, order.error().text());
      deps_.Log.Warn("reconcile: GetOrder rejected for listed order, skipping ref",
                     {{"ref", ref}, {"key", s.Key()}, {"error", order.error()}});
      // Remembered so that the reference gets no event at all: RK7 still lists the order, and
      // reporting it as gone would be false.
      skipped.insert(std::move(ref));
      continue;
    }
    FillIdentity(*order, s.Guid, s.Visit, s.OrderIdent);
    // Replaces an earlier order with the same reference, where emplace would have kept the first.
    byRef.insert_or_assign(std::move(ref), std::move(*order));
  }

  const SysTime now = deps_.Clock.Now();
  wire::OrderEventsRequest report;
  // Creates the list up front, so the report carries one even when every reference is skipped.
  report.events.emplace();
  // Walks the payload's list and not the set, so events keep the asked order and a reference named
  // twice gives two events with the same dedup key.
  for (const std::string& ref : parsed->pos_reserve_refs) {
    // One refused order silences its reference even if another order with the same reference was
    // read.
    if (skipped.contains(ref)) continue;
    wire::OrderEvent ev;
    ev.occurred_at = now;
    ev.pos_reserve_ref = ref;
    auto it = byRef.find(ref);
    if (it == byRef.end() || it->second.Deleted) {
      ev.type = wire::kOrderGone;
      // Keyed by the reference, since there may be no order to take a guid from: for "R1" the key
      // is "R1:" and the event type.
      ev.dedup_key = ref + ":" + ev.type;
      // The default. It becomes voided just when RK7 returned the order as deleted and no payment
      // is on it; a deleted order with a payment keeps this reason and is logged.
      ev.reason = wire::kReasonVanished;
      if (it != byRef.end()) {
        if (it->second.Paid()) {
          deps_.Log.Warn(
              "reconcile: rk7 deleted an already-paid order, reporting VANISHED rather than a "
              "confirmed void",
              {{"ref", ref}, {"key", it->second.Key()}});
        } else {
          ev.reason = wire::kReasonVoided;
        }
      }
    } else {
      const rk7::Order& o = it->second;
      // Closed is tested first because a closed order may have printed checks too. Closed with one
      // check gives kOrderClosed, open with one gives kBillPrinted, and open with none gives
      // kOrderOpened.
      ev.type = o.Closed            ? wire::kOrderClosed
                : o.PrintChecks > 0 ? wire::kBillPrinted
                                    : wire::kOrderOpened;
      // Keyed by the order and its state, so reconciling again without a change gives the same
      // key, while a new order under the same reference gets its own.
      ev.dedup_key = o.Guid + ":" + ev.type;
      ev.order_guid = o.Guid;
      ev.sum = o.OrderSum;
      ev.paid_sum = o.PaidSum;
    }
    report.events->push_back(std::move(ev));
  }
  return checkin::okWithPayload(wire::ToJSON(report));
}

}  // namespace tavrix::commands
