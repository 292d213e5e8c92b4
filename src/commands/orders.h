// The reservation commands on the till: CREATE_ORDER opens (once) the order of a reservation
// and stamps it with the reservation, VOID_ORDER cancels an order that is still an empty shell,
// RECONCILE reports what RK7 knows now of each reservation's order.
//
// CREATE_ORDER may be delivered again after its answer was lost, after a restart or with the
// state database gone: before creating anything it looks for an order already stamped with the
// reservation reference (among the tracked orders, each read back from RK7 to make sure it is
// still there and open, then among RK7's open orders). Once RK7 has created an order, stamping
// it and, when stamping fails, voiding it again run under a deadline of their own that a stop
// of the agent does not cut short, so a shutdown never leaves an unstamped order behind.
//
// Registration (run wiring):
//
//   OrderCommands orders({.RK7 = client, .State = store, .Cfg = runtime,
//                                .Log = log, .Placer = &placer, .Clock = clock});
//   dispatcher.Register("CREATE_ORDER", orders.CreateOrderHandler(), checkin::Keep::kResult,
//                       orders.CreateOrderSettleHandler());
//   dispatcher.Register("VOID_ORDER", orders.VoidOrderHandler());
//   dispatcher.Register("RECONCILE", orders.ReconcileHandler());
//
// Thread-safety: the commands keep no state; they run on the check-in loop's thread. The
// objects in Deps are shared with other loops and must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "checkin/dispatch.h"
#include "config/runtime.h"
#include "discount/terms.h"
#include "rk7/doer.h"
#include "rk7/order.h"
#include "state/store.h"
#include "wire/commands.h"
#include "wire/wire.h"

namespace tavrix::commands {

// Asks for the booked percent discount on an order CREATE_ORDER opened or found.
// Thread-safety: called on the check-in loop's thread while the poller runs.
class PercentPlacer {
 public:
  virtual ~PercentPlacer() = default;
  virtual void PlacePercent(std::stop_token st, std::string_view guid,
                            std::string_view posReserveRef, std::string_view reservationCode) = 0;
};

// How long CreateOrder itself, then stamping the created order, and again voiding it when
// stamping failed, may each take; a stop of the agent does not shorten any of them. A little
// longer than the RK7 client's own 20-second exchange limit, so that limit is what ends a
// slow exchange and a reply on its way is still read.
inline constexpr Duration kAfterCreateDeadline = std::chrono::seconds(25);

// "T%02d:%02d:00" of whole hours and the remaining minutes; empty for 0 or less.
std::string rk7Duration(int64_t minutes);

class OrderCommands {
 public:
  struct Deps {
    rk7::Doer& RK7;
    state::Store& State;
    config::Runtime& Cfg;  // Defaults(): station, creator, manager, delete reason, guests
    log::Logger Log;
    PercentPlacer* Placer = nullptr;  // null: no percent discount is asked for
    ::tavrix::Clock& Clock;           // RECONCILE's "occurredAt" and the after-create deadline
  };

  explicit OrderCommands(Deps deps);

  // The dispatcher's handlers; they hold `this`, which must outlive them.
  checkin::CommandHandler CreateOrderHandler();
  // CREATE_ORDER once it has aborted the agent repeatedly (checkin::Dispatcher's settle handler):
  // only the local and RK7 probes run. "OK" with the order they find, "FAILED" when they find none,
  // "RETRYABLE" when RK7 could not be asked; nothing is created or placed.
  checkin::CommandHandler CreateOrderSettleHandler();
  checkin::CommandHandler VoidOrderHandler();
  checkin::CommandHandler ReconcileHandler();

  wire::CommandResult execCreateOrder(std::stop_token st, const wire::Command& cmd);
  wire::CommandResult settleCreateOrder(std::stop_token st, const wire::Command& cmd);
  wire::CommandResult execVoidOrder(std::stop_token st, const wire::Command& cmd);
  wire::CommandResult execReconcile(std::stop_token st, const wire::Command& cmd);

  // The code of the first "Tables" reference entry whose identifier is `tableIdent`; empty
  // when none matches.
  Result<std::string> resolveTableCode(std::stop_token st, std::string_view tableIdent);
  // The first open RK7 order stamped with `ref` whose full read succeeds; RK7 refusing to read
  // one skips it.
  Result<std::optional<rk7::Order>> findOpenOrderByRef(std::stop_token st, std::string_view ref);
  // The order already made for `ref`: the tracked one when RK7 still has it open, else the
  // one findOpenOrderByRef finds.
  Result<std::optional<rk7::Order>> findExistingOrder(std::stop_token st, std::string_view ref);
  // By GUID when given, else by visit and order ident.
  Result<rk7::Order> fetchOrder(std::stop_token st, std::string_view guid, std::string_view visit,
                                std::string_view orderIdent);

  struct VoidTarget {
    std::optional<rk7::Order> Order;  // none: the order is gone
    std::string Key;                  // tracked-order key to drop after the void; may be empty
  };
  Result<VoidTarget> resolveVoidTarget(std::stop_token st, std::string_view ref,
                                       std::string_view guid);

 private:
  void mirrorTerms(const wire::createOrderPayload& p, discount::Terms terms);
  // Parses and validates the payload; an answer when the command cannot go ahead.
  std::optional<wire::CommandResult> readCreateOrder(const wire::Command& cmd,
                                                     wire::createOrderPayload* p);
  // Whether RK7 lists the order (by GUID, else by visit and ident) as still there: false when
  // the full order list shows it voided or does not show it at all.
  Result<bool> listedAsLive(std::stop_token st, std::string_view guid, std::string_view visit,
                            std::string_view orderIdent);
  wire::CommandResult createOrderFailure(std::string_view stage, std::string_view outcome,
                                         const Error& err, const wire::createOrderPayload& p);
  wire::CommandResult voidOrderFailure(const wire::voidOrderPayload& p, std::string_view stage,
                                       std::string_view outcome, const Error& err);
  void placePercent(std::stop_token st, const rk7::Order& order, const wire::createOrderPayload& p);

  Deps deps_;
};

}  // namespace tavrix::commands
