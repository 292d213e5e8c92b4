/*
 * Runs CREATE_ORDER, VOID_ORDER and RECONCILE against a simulated till and a real state store in a
 * temporary directory. A typical test arranges orders directly on the simulated restaurant,
 * optionally queues a fault or a hook on the requests, sends a JSON payload through one of the
 * fixture's wrappers, and then checks the command's answer, the requests that reached RK7, the
 * till's orders and the log. Till, store, log and placer live as long as one test, so cases looped
 * inside a test share them. That is why loops use a different reference for each case or clear the
 * recorded requests, faults and logs between cases.
 */
#include "commands/orders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock_testing.h"
#include "base/log_testing.h"
#include "base/temp_dir_testing.h"
#include "rk7/errors.h"
#include "rk7/xml.h"
#include "sim/rk7/doer_testing.h"
#include "sim/rk7/restaurant.h"
#include "sim/rk7/xml_doc.h"

namespace tavrix::commands {
namespace {

using sim::rk7::SimDoer;
using json = nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// 1,800,000,000 seconds after the Unix epoch is 2027-01-15T08:00:00Z, the text the RECONCILE test
// expects in "occurredAt". The manual clock stays there until a test advances it, so times can be
// compared exactly.
const SysTime kStart = SysTime(std::chrono::seconds(1'800'000'000));

// Stands for an RK7 that answered and said no. For CreateOrder and GetOrderList the tests expect
// FAILED from this, while a refused GetOrder is not proof of anything and is handled case by case:
// skipped by the probe and by RECONCILE, checked against the order list by VOID_ORDER.
Error Refused(std::string msg, std::string code = "3") {
  return rk7::MakeError(rk7::ErrKind::kCommand, std::move(msg), std::move(code));
}
// Stands for an exchange with no answer, which leaves it unknown what RK7 holds. Where it ends a
// command, the tests expect RETRYABLE, so that the same command can come again; the exception is a
// fresh order that could be neither stamped nor voided.
Error Unreachable() { return rk7::MakeError(rk7::ErrKind::kUnreachable, "connection refused"); }

// Only records what it is asked for and sends nothing to RK7. The exact request lists the tests
// compare therefore contain the commands' own requests and none for the discount.
class RecordingPlacer : public PercentPlacer {
 public:
  struct Call {
    std::string Guid, Ref, Code;
    bool operator==(const Call&) const = default;
  };
  void PlacePercent(std::stop_token, std::string_view guid, std::string_view posReserveRef,
                    std::string_view reservationCode) override {
    // The arguments are views that need only be valid during the call, and the tests read the list
    // after the command has returned, so the text is copied.
    Calls.push_back({std::string(guid), std::string(posReserveRef), std::string(reservationCode)});
  }
  std::vector<Call> Calls;
};

// A missing attribute yields a visible marker instead of a null dereference, and the marker keeps
// "not logged" apart from "logged as an empty text" in the failure message.
std::string AttrText(const log::Record& r, std::string_view key) {
  const log::Value* v = log::FindAttr(r, key);
  return v == nullptr ? "<absent>" : v->Text();
}

// These codes reappear in the checks of the requests sent: station and creator in CreateOrder,
// manager and delete reason in VoidOrder. The guest count is used when a payload gives none, which
// is why error texts written after the creation say guests=2 for payloads without guests.
config::RK7Defaults SimDefaults(int guests = 2) {
  config::RK7Defaults d;
  d.StationCode = "1";
  d.CreatorCode = "9999";
  d.ManagerCode = "1";
  d.DeleteReasonCode = "1";  // the seeded reason that voids orders
  d.Guests = guests;
  return d;
}

// Declaration order matters here. `orders_` keeps references to the till, store, runtime and clock
// and a pointer to the placer, so it comes last and is destroyed first. `dir_` comes first, so the
// directory is still there when the store in it is closed.
class OrdersTest : public ::testing::Test {
 protected:
  // The store has to be open before UseDefaults runs, because that dereferences `store_`. A failed
  // open ends SetUp at the assertion, before the dereference.
  void SetUp() override {
    auto s = state::Store::Open(dir_.path() / "state.db");
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    UseDefaults(SimDefaults());
  }

  // Deps holds the runtime by reference, so new defaults need a new OrderCommands as well. The
  // previous one still refers to the runtime replaced a line earlier, so no command may run
  // between the two assignments. Till, store, logs and recorded placer calls carry over, which
  // lets a test change the defaults between cases.
  void UseDefaults(config::RK7Defaults d) {
    config::Bootstrap b;
    b.RK7Defaults = std::move(d);
    runtime_ = std::make_unique<config::Runtime>(std::move(b), config::Remote{});
    orders_ = std::make_unique<OrderCommands>(
        OrderCommands::Deps{rk7_, *store_, *runtime_, log::Logger(logs_), &placer_, clock_});
  }

  // Id and timestamp are the same for every command, so the type and the payload are all that
  // tells two commands apart, and a redelivery is simply the same payload sent again.
  wire::Command Cmd(std::string type, std::string payload) {
    return wire::Command{"c-1", std::move(type), "2026-12-15T10:00:00Z", std::move(payload)};
  }
  // Calls the command directly, without a dispatcher, so nothing outside OrderCommands can answer
  // a repeated command. The default stop token has no stop source behind it and can never report a
  // stop.
  wire::CommandResult Create(std::string payload, std::stop_token st = {}) {
    return orders_->execCreateOrder(st, Cmd("CREATE_ORDER", std::move(payload)));
  }
  wire::CommandResult Void(std::string payload) {
    return orders_->execVoidOrder({}, Cmd("VOID_ORDER", std::move(payload)));
  }
  wire::CommandResult Reconcile(std::string payload) {
    return orders_->execReconcile({}, Cmd("RECONCILE", std::move(payload)));
  }

  // Opens an order on a table (by code) as a waiter would, optionally stamped with `ref`.
  std::string Open(std::string table_code, std::string ref = "") {
    // Works on the restaurant itself and not through the Doer, so neither the opening nor the
    // stamp shows up among the recorded requests. A test can call this first and still compare the
    // complete list of what the command sent.
    std::string guid = rk7_.restaurant.OpenOrder(table_code, 2);
    if (!ref.empty()) rk7_.restaurant.SetExtProp(guid, "posReserveRef", ref);
    return guid;
  }
  // Returns the till's own object, not a copy. A test may take the reference before running a
  // command and read the outcome, such as `deleted`, through it afterwards.
  sim::rk7::SimOrder& Order(std::string_view guid) {
    sim::rk7::SimOrder* o = rk7_.restaurant.FindOrder(guid);
    EXPECT_NE(o, nullptr) << guid;
    return *o;
  }
  // The order created by the last CreateOrder, from the command's answer.
  static std::string GuidOf(const wire::CommandResult& r) {
    // Needs a successful answer. Failed commands carry an empty payload, which json::parse rejects
    // with an exception, so check the outcome before calling this.
    return json::parse(r.payload)["orderGuid"].get<std::string>();
  }
  // Counts requests since the test began or since `sent` was last cleared, including those
  // answered with an error: a CreateOrder whose reply was lost still counts as one.
  int Sent(std::string_view cmd) const {
    int n = 0;
    for (const auto& s : rk7_.sent) n += s.cmd == cmd ? 1 : 0;
    return n;
  }
  // ReplaceTracked writes the whole set, so the records already there are read and written back
  // together with the new one; otherwise a second call would drop the first record. Reusing a key
  // overwrites its record.
  void Track(std::string key, std::string guid, std::string visit, std::string ident,
             std::string ref) {
    std::map<std::string, state::Tracked> all;
    if (auto have = store_->TrackedOrders(); have) all = *have;
    state::Tracked t;
    t.Key = key;
    t.Guid = std::move(guid);
    t.Visit = std::move(visit);
    t.OrderIdent = std::move(ident);
    t.PosReserveRef = std::move(ref);
    all[key] = t;
    ASSERT_TRUE(store_->ReplaceTracked(all));
  }
  std::vector<log::Record> Logged(std::string_view msg) const { return logs_->WithMessage(msg); }

  TempDir dir_{"orders-test"};
  ManualClock clock_{kStart};
  SimDoer rk7_;
  RecordingPlacer placer_;
  // Each OrderCommands built by the fixture logs here, so records from before and after a change
  // of defaults end up in one list. Tests that count messages per case have to clear it first.
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<config::Runtime> runtime_;
  std::unique_ptr<OrderCommands> orders_;
};

// ---- Helpers ----

TEST(RK7DurationTest, HoursAndMinutes) {
  // 90 minutes split into 1 hour and 30 minutes. 1500 minutes are exactly 25 hours and stay "T25",
  // because hours are not carried over into days. 5 minutes keep a zero hour field. Zero and
  // negative values give an empty text.
  const std::pair<int64_t, std::string> cases[] = {
      {90, "T01:30:00"}, {1500, "T25:00:00"}, {5, "T00:05:00"}, {0, ""}, {-30, ""}};
  for (const auto& [minutes, want] : cases) EXPECT_EQ(rk7Duration(minutes), want) << minutes;
}

// ---- CREATE_ORDER ----

TEST_F(OrdersTest, CreatesAStampedReservationOrder) {
  wire::CommandResult r = Create(R"({"posReserveRef":"res-9","tableIdent":"2006","guests":4,
      "reservationCode":"R-17","openTime":"2026-12-15T19:00:00","durationMinutes":90,
      "holder":"Анна Петрова"})");
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  // The payload has no table code, so the Tables reference is read first to turn ident 2006 into
  // code 12. The probe for an existing order must come before the creation, and the stamp can only
  // follow it because it needs the created order.
  EXPECT_EQ(rk7_.Names(),
            (std::vector<std::string>{"Tables", "GetOrderList", "CreateOrder", "UpdateOrder"}));

  const std::string guid = GuidOf(r);
  const sim::rk7::SimOrder& o = Order(guid);
  // The expected visit id is the number of orders the till holds after the creation, so the check
  // relies on the simulator giving the new order's visit exactly that number.
  EXPECT_EQ(json::parse(r.payload), json::parse(fmt::format(
                                        R"({{"posReserveRef":"res-9","orderGuid":"{}",
                                            "visitId":"{}","orderIdent":"1"}})",
                                        guid, rk7_.restaurant.Orders().size())));
  EXPECT_EQ(o.table_ident, "2006");
  EXPECT_EQ(o.guests, 4);
  EXPECT_EQ(o.holder, "Анна Петрова");
  EXPECT_TRUE(o.reserve);
  EXPECT_EQ(o.create_time, "2026-12-15T19:00:00");
  // Compared as an ordered list: the reservation reference comes first, then the code, and any
  // further property would fail the check.
  EXPECT_EQ(o.ext_props, (std::vector<std::pair<std::string, std::string>>{
                             {"posReserveRef", "res-9"}, {"reservationCode", "R-17"}}));
  const sim::rk7::XElem* sent = rk7_.Last("CreateOrder");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->Child("Table")->At("code"), "12");  // resolved from the Tables reference
  EXPECT_EQ(sent->Child("Station")->At("code"), "1");
  EXPECT_EQ(sent->Child("Creator")->At("code"), "9999");
  EXPECT_EQ(sent->At("duration"), "T01:30:00");

  // Exactly one request for the discount, made with the GUID RK7 returned for the new order and
  // the reference and code from the command.
  EXPECT_EQ(placer_.Calls, (std::vector<RecordingPlacer::Call>{{guid, "res-9", "R-17"}}));
  auto info = Logged("order created for reservation");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(AttrText(info[0], "guid"), guid);
  EXPECT_EQ(AttrText(info[0], "reserve"), "true");
}

TEST_F(OrdersTest, GuestsAndDurationSentToRK7) {
  struct Case {
    const char* Name;
    int DefaultGuests;
    std::string PayloadExtra;
    std::string WantGuests;
    std::optional<std::string> WantDuration;  // nullopt: no duration attribute
  };
  // The guest count falls back in two steps. A payload with 0 takes the configured default, here
  // 2, and when that is 0 as well, 1 is sent, so RK7 is not asked for an order without guests.
  const Case cases[] = {
      {"no guests: the configured default", 2, R"("guests":0)", "2", std::nullopt},
      {"no guests and no default: one guest", 0, R"("guests":0)", "1", std::nullopt},
      {"guests given", 2, R"("guests":5,"durationMinutes":0)", "5", std::nullopt},
      {"duration beyond a day", 2, R"("openTime":"2026-12-15T19:00:00","durationMinutes":1500)",
       "2", "T25:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UseDefaults(SimDefaults(c.DefaultGuests));
    // The case name is part of the reference. With a shared reference the probe would find the
    // order of the previous case and answer with it, and no new CreateOrder would be sent to
    // inspect.
    wire::CommandResult r =
        Create(fmt::format(R"({{"posReserveRef":"g-{}","tableIdent":"2001","tableCode":"1",{}}})",
                           c.Name, c.PayloadExtra));
    ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
    const sim::rk7::XElem* sent = rk7_.Last("CreateOrder");
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->Child("Guests")->At("count"), c.WantGuests);
    // Presence is checked separately from the value, because a payload with 0 minutes must leave
    // the attribute out, not send it empty.
    EXPECT_EQ(sent->Has("duration"), c.WantDuration.has_value());
    if (c.WantDuration) {
      EXPECT_EQ(sent->At("duration"), *c.WantDuration);
    }
  }
}

TEST_F(OrdersTest, DropsHolderCharactersRK7CannotCarry) {
  wire::CommandResult r = Create(
      R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1","holder":"Иван 🎉 Ким 🎉"})");
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  // Each emoji is removed but the spaces around the first one stay, which leaves two spaces
  // between the names. The space before the last emoji ends up at the end of the text and is gone
  // from the stored holder.
  EXPECT_EQ(Order(GuidOf(r)).holder, "Иван  Ким");
  auto warned = Logged("holder carried characters the RK7 charset cannot represent, dropped them");
  ASSERT_EQ(warned.size(), 1u);
  // Counts characters, not bytes: the two emoji take eight bytes in UTF-8 but are reported as 2.
  EXPECT_EQ(AttrText(warned[0], "droppedRunes"), "2");
  EXPECT_EQ(AttrText(warned[0], "tableCode"), "1");
}

// There are two levels of rejection. Text that does not parse gives a bare "bad payload", as there
// are no fields yet to describe the command with. A parsed payload that breaks a rule gets the
// bracketed context and the "validate payload" stage. Both are FAILED, since sending the same
// payload again cannot help.
TEST_F(OrdersTest, RejectsBadOrIncompletePayloadsWithoutAskingRK7) {
  struct Case {
    const char* Name;
    std::string Payload;
    std::string WantError;
  };
  const Case cases[] = {
      {"not JSON", "{", "bad payload: "},
      {"wrong type", R"({"posReserveRef":"res-9","tableIdent":2006})", "bad payload: "},
      {"no table", R"({"posReserveRef":"res-9","reservationCode":"R-17",
          "discountTerms":{"reservationCode":"R-17","discountPercent":10,"revision":1}})",
       "[R-17 ref=res-9 table=/ guests=0 immediate] validate payload: "
       "payload requires posReserveRef and tableIdent"},
      {"no reference", R"({"tableIdent":"2006"})",
       "[(no code) ref= table=2006/ guests=0 immediate] validate payload: "
       "payload requires posReserveRef and tableIdent"},
      // The till could never store these: every stamp would fail and void the order again.
      {"reference the till cannot store", R"({"posReserveRef":"res-✓","tableIdent":"2006"})",
       "[(no code) ref=res-✓ table=2006/ guests=0 immediate] validate payload: "
       "posReserveRef cannot be stored by RK7 (windows-1251): "},
      {"code the till cannot store",
       R"({"posReserveRef":"res-9","tableIdent":"2006","reservationCode":"R-😀"})",
       "[R-😀 ref=res-9 table=2006/ guests=0 immediate] validate payload: "
       "reservationCode cannot be stored by RK7 (windows-1251): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    wire::CommandResult r = Create(c.Payload);
    EXPECT_EQ(r.outcome, checkin::kOutcomeFailed);
    EXPECT_THAT(r.error, StartsWith(c.WantError));
    EXPECT_EQ(r.payload, "");
  }
  // Cyrillic and the code page's other characters are stored as they are.
  ASSERT_TRUE(rk7_.sent.empty());
  wire::CommandResult ok =
      Create(R"({"posReserveRef":"бронь-№5","tableIdent":"2006","reservationCode":"Р-17€"})");
  ASSERT_EQ(ok.outcome, checkin::kOutcomeOK) << ok.error;
  EXPECT_EQ(rk7_.restaurant.Orders().back()->ext_props,
            (std::vector<std::pair<std::string, std::string>>{{"posReserveRef", "бронь-№5"},
                                                              {"reservationCode", "Р-17€"}}));
  rk7_.sent.clear();
  EXPECT_TRUE(rk7_.sent.empty());
  // The "no table" case is the one that carries discount terms, and they are well formed.
  // Mirroring them before the validation would raise this count to 1.
  EXPECT_EQ(store_->TermsCount(), 0);  // a payload that fails validation mirrors nothing
  EXPECT_EQ(Logged("CREATE_ORDER failed").size(), 4u);  // the four validation failures
}

TEST_F(OrdersTest, FailureTextsNameContextStageAndCause) {
  struct Case {
    const char* Name;
    std::string Payload;
    std::function<void(SimDoer&)> Arrange;
    std::string Outcome;
    std::string Want;  // the whole error text, or its start when it ends in "…"
  };
  // The part after the slash is the table code. It is filled in once the Tables lookup has
  // succeeded, so failures at that stage read "table=2006/" and later ones "table=2006/12".
  const std::string ctx = "[R-17 ref=res-9 table=2006/12 guests=4 immediate]";
  const std::string payload =
      R"({"posReserveRef":"res-9","tableIdent":"2006","guests":4,"reservationCode":"R-17"})";
  // The same stage can end either way: a refusal is FAILED, an unreachable RK7 is RETRYABLE. For
  // an unreachable CreateOrder the command looks once more for a stamped order before answering,
  // and here it finds none because the injected fault created nothing.
  const Case cases[] = {
      {"RK7 refuses the creation", payload,
       [](SimDoer& d) { d.FailNext("CreateOrder", Refused("Table is busy", "21")); }, "FAILED",
       ctx + " RK7 CreateOrder: " + Refused("Table is busy", "21").text()},
      {"RK7 unreachable at creation", payload,
       [](SimDoer& d) { d.FailNext("CreateOrder", Unreachable()); }, "RETRYABLE",
       ctx + " RK7 CreateOrder: " + Unreachable().text()},
      {"unknown table", R"({"posReserveRef":"res-9","tableIdent":"7777"})", nullptr, "FAILED",
       "[(no code) ref=res-9 table=7777/ guests=0 immediate] resolve table code: "
       "table ident 7777 not found in RK7 Tables reference"},
      {"Tables unreadable", payload, [](SimDoer& d) { d.FailNext("Tables", Unreachable()); },
       "RETRYABLE",
       "[R-17 ref=res-9 table=2006/ guests=4 immediate] resolve table code: " +
           Unreachable().text()},
      {"order list unreadable", payload,
       [](SimDoer& d) { d.FailNext("GetOrderList", Unreachable()); }, "RETRYABLE",
       ctx + " probe RK7 for an already-stamped order: " + Unreachable().text()},
      {"order list refused", payload,
       [](SimDoer& d) { d.FailNext("GetOrderList", Refused("busy")); }, "FAILED",
       ctx + " probe RK7 for an already-stamped order: " + Refused("busy").text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fault that a case queued but did not use up would otherwise hit the next case, and
    // leftover log records would break the check for exactly one warning.
    rk7_.faults.clear();
    logs_->Clear();
    if (c.Arrange) c.Arrange(rk7_);
    const size_t orders_before = rk7_.restaurant.Orders().size();
    wire::CommandResult r = Create(c.Payload);
    EXPECT_EQ(r.outcome, c.Outcome);
    // The whole text is compared, so a change to the context, the stage name or the cause shows up
    // here.
    EXPECT_EQ(r.error, c.Want);
    EXPECT_EQ(r.payload, "");
    EXPECT_EQ(rk7_.restaurant.Orders().size(), orders_before);
    auto warned = Logged("CREATE_ORDER failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(AttrText(warned[0], "outcome"), c.Outcome);
    EXPECT_EQ(AttrText(warned[0], "posReserveRef"), "res-9");
  }
  // No discount may be asked for when there is no order to put it on.
  EXPECT_TRUE(placer_.Calls.empty());
}

// A tracked record is only a hint: the order is read back from RK7 and used because it is still
// open. One GetOrder then answers the command, and the order list is not needed.
TEST_F(OrdersTest, RedeliveryIsAnsweredFromTheTrackedOrder) {
  const std::string guid = Open("1", "res-9");
  const sim::rk7::SimOrder& o = Order(guid);
  Track("v3:o1", guid, "3", "1", "res-9");
  ASSERT_EQ(o.table_ident, "2001");
  const size_t orders_before = rk7_.restaurant.Orders().size();

  wire::CommandResult r = Create(
      R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1","reservationCode":"R-17"})");
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  EXPECT_EQ(json::parse(r.payload), json::parse(fmt::format(
                                        R"({{"posReserveRef":"res-9","orderGuid":"{}",
                                            "visitId":"3","orderIdent":"1"}})",
                                        guid)));
  // Only the tracked order is read back; no list, no reference, no creation.
  EXPECT_EQ(rk7_.Names(), (std::vector<std::string>{"GetOrder"}));
  EXPECT_EQ(rk7_.restaurant.Orders().size(), orders_before);
  // The discount is asked for on a redelivery too, with the same GUID. A placer therefore has to
  // cope with being asked more than once for one order.
  EXPECT_EQ(placer_.Calls, (std::vector<RecordingPlacer::Call>{{guid, "res-9", "R-17"}}));
}

// Whatever made the record stale, the command reads the tracked order, rejects it, searches the
// open orders by reference and only then creates and stamps a new one. The references differ by
// case, so the open order left by one case is not found by the next.
TEST_F(OrdersTest, StaleTrackedOrderFallsThroughToRK7) {
  struct Case {
    const char* Name;
    std::function<void(sim::rk7::Restaurant&, const std::string&)> Spoil;
  };
  const Case cases[] = {
      {"voided since", [](auto& r, const auto& g) { r.DeleteOrder(g); }},
      {"closed since", [](auto& r, const auto& g) { r.CloseOrder(g); }},
      {"RK7 no longer returns it", [](auto& r, const auto& g) { r.RemoveOrder(g); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string ref = std::string("res-") + c.Name;
    const std::string stale = Open("1", ref);
    // The fixed key makes each case overwrite the record of the one before, so the store holds a
    // single tracked order at a time.
    Track("stale", stale, "0", "1", ref);
    c.Spoil(rk7_.restaurant, stale);
    rk7_.sent.clear();

    wire::CommandResult r =
        Create(R"({"posReserveRef":")" + ref + R"(","tableIdent":"2001","tableCode":"1"})");
    ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
    EXPECT_NE(GuidOf(r), stale);
    EXPECT_EQ(rk7_.Names(),
              (std::vector<std::string>{"GetOrder", "GetOrderList", "CreateOrder", "UpdateOrder"}));
  }
}

// Failing to reach RK7 says nothing about whether the tracked order still exists. Going on to
// create would risk a second order for the same reservation, so the command stops with RETRYABLE
// and sends no CreateOrder.
TEST_F(OrdersTest, TrackedOrderUnreadableFailsTheProbe) {
  const std::string guid = Open("1", "res-9");
  Track("v3:o1", guid, "3", "1", "res-9");
  rk7_.FailNext("GetOrder", Unreachable());
  wire::CommandResult r =
      Create(R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1"})");
  EXPECT_EQ(r.outcome, checkin::kOutcomeRetryable);
  EXPECT_EQ(r.error,
            "[(no code) ref=res-9 table=2001/1 guests=0 immediate] probe RK7 for an "
            "already-stamped order: " +
                Unreachable().text());
  EXPECT_EQ(Sent("CreateOrder"), 0);
}

// The order found stands on table code 4 while the command asks for code 1. The reference alone
// decides the match, so the existing order is returned and none is opened on the requested table.
TEST_F(OrdersTest, RK7ProbeFindsAStampedUntrackedOrder) {
  Open("3", "res-other");
  const std::string guid = Open("4", "res-9");
  wire::CommandResult r = Create(
      R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1","reservationCode":"R-17"})");
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  EXPECT_EQ(GuidOf(r), guid);
  EXPECT_EQ(Sent("CreateOrder"), 0);
  EXPECT_EQ(placer_.Calls, (std::vector<RecordingPlacer::Call>{{guid, "res-9", "R-17"}}));
}

TEST_F(OrdersTest, RK7ProbeSkipsAnOrderRK7WillNotReturn) {
  const std::string refused = Open("3", "res-9");
  // Sees each request before the till answers it. A returned error takes the place of the answer
  // and nullopt lets the simulator handle the request. The lambda refers to locals of this test,
  // so it must not be called after the test body ends.
  rk7_.intercept = [&](const std::string& cmd, const sim::rk7::XElem& e) -> std::optional<Error> {
    if (cmd == "GetOrder" && e.Child("Order")->At("guid") == refused) {
      return Refused("Order is locked");
    }
    return std::nullopt;
  };

  // With a second stamped order the probe answers that one.
  const std::string other = Open("4", "res-9");
  wire::CommandResult r =
      Create(R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1"})");
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  EXPECT_EQ(GuidOf(r), other);
  EXPECT_EQ(Sent("CreateOrder"), 0);

  // Without one, a new order is created.
  rk7_.restaurant.DeleteOrder(other);
  // The refused order still carries the reference but cannot be read, so it does not count as
  // found and the reservation gets a second order.
  r = Create(R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1"})");
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  EXPECT_NE(GuidOf(r), refused);
  EXPECT_EQ(Sent("CreateOrder"), 1);

  // Any other failure to read it ends the probe.
  rk7_.intercept = nullptr;
  // Two open orders now carry the reference, the formerly refused one and the new one. The fault
  // hits the first read of the probe, whichever order that is, and unlike a refusal it is not
  // skipped.
  rk7_.FailNext("GetOrder", Unreachable());
  r = Create(R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1"})");
  EXPECT_EQ(r.outcome, checkin::kOutcomeRetryable);
  EXPECT_THAT(r.error, HasSubstr("probe RK7 for an already-stamped order: "));
  EXPECT_EQ(Sent("CreateOrder"), 1);
}

// RK7 refuses the stamp, yet the answer is RETRYABLE and not FAILED: the void has removed the
// unstamped order, so a repeated command starts from a clean till and may succeed.
TEST_F(OrdersTest, StampFailureVoidsTheFreshOrderAndAsksForARetry) {
  const std::string payload =
      R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1","reservationCode":"R-17"})";
  const Error stamp_err = Refused("Order is locked by another station", "55");
  rk7_.FailNext("UpdateOrder", stamp_err);
  wire::CommandResult r = Create(payload);
  EXPECT_EQ(r.outcome, checkin::kOutcomeRetryable);
  EXPECT_EQ(r.error,
            "[R-17 ref=res-9 table=2001/1 guests=2 immediate] stamp external props "
            "(order rolled back): stamping external props failed: " +
                stamp_err.text());
  EXPECT_TRUE(placer_.Calls.empty());
  ASSERT_EQ(Sent("VoidOrder"), 1);
  const sim::rk7::SimOrder* first = rk7_.restaurant.Orders().back();
  // Copied before the next delivery changes the till's orders, since the text is compared again
  // after it.
  const std::string first_guid = first->guid;
  EXPECT_TRUE(first->deleted);
  EXPECT_TRUE(first->ext_props.empty());
  auto warned = Logged("stamping external props failed, voiding fresh order");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(AttrText(warned[0], "guid"), first_guid);

  // The next delivery finds nothing stamped and creates a fresh order.
  r = Create(payload);
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  EXPECT_NE(GuidOf(r), first_guid);
  EXPECT_EQ(Order(GuidOf(r)).ext_props.size(), 2u);
}

// An unstamped order that could not be voided is invisible to the probe, so a retry would open
// another one beside it. The answer is therefore FAILED even though the stamp failed for a
// retryable reason, and the text carries the GUID, the way left to find the order.
TEST_F(OrdersTest, StampAndVoidFailingNameTheOrderForManualCleanup) {
  const Error stamp_err = Unreachable();
  const Error void_err = Refused("Order is locked", "41");
  rk7_.FailNext("UpdateOrder", stamp_err);
  rk7_.FailNext("VoidOrder", void_err);
  wire::CommandResult r =
      Create(R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1"})");
  EXPECT_EQ(r.outcome, checkin::kOutcomeFailed);
  const std::string guid = rk7_.restaurant.Orders().back()->guid;
  EXPECT_EQ(r.error, fmt::format("[(no code) ref=res-9 table=2001/1 guests=2 immediate] stamp "
                                 "external props: order {} created but stamping failed ({}) and "
                                 "rollback void failed ({}) — manual cleanup needed",
                                 guid, stamp_err.text(), void_err.text()));
}

// The first two cases stop the agent during the stamp, once with the stamp succeeding and once
// with it failing, so that the void runs after the stop as well. The third stops it during
// CreateOrder itself, whose reply must still be read for the order to be stamped.
TEST_F(OrdersTest, StopAfterCreationDoesNotCutStampingOrRollbackShort) {
  // The stop arrives while the request after CreateOrder is on its way, as a shutdown during
  // the creation would.
  struct Case {
    const char* Name;
    bool StampFails;
    const char* StopAt = "UpdateOrder";
  };
  const size_t before = rk7_.restaurant.Orders().size();
  for (const Case c : {Case{"stamped", false}, Case{"rolled back", true},
                       Case{"stop while RK7 creates", false, "CreateOrder"}}) {
    SCOPED_TRACE(c.Name);
    std::stop_source stop;
    // Fires while the named request is under way, so the stop falls between sending it and
    // receiving its answer.
    rk7_.BeforeAnswer([&stop, &c](const std::string& cmd) {
      if (cmd == c.StopAt) stop.request_stop();
    });
    if (c.StampFails) rk7_.FailNext("UpdateOrder", Unreachable());
    const std::string ref = std::string("res-") + c.Name;
    wire::CommandResult r =
        Create(R"({"posReserveRef":")" + ref + R"(","tableIdent":"2001","tableCode":"1"})",
               stop.get_token());
    const sim::rk7::SimOrder* created = rk7_.restaurant.Orders().back();
    if (c.StampFails) {
      EXPECT_EQ(r.outcome, checkin::kOutcomeRetryable) << r.error;
      EXPECT_THAT(r.error, HasSubstr("(order rolled back)"));
      EXPECT_TRUE(created->deleted);
    } else {
      ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
      EXPECT_EQ(created->ext_props,
                (std::vector<std::pair<std::string, std::string>>{{"posReserveRef", ref}}));
    }
  }
  // One new order per case. The rolled-back one still counts, because a voided order stays in the
  // till's list marked as deleted.
  EXPECT_EQ(rk7_.restaurant.Orders().size(), before + 3);
}

// CreateOrder and what follows it ignore a stop once started, so the last chance to honour one is
// just before sending. Here the stop arrives during the probe, whose answer is still used, and the
// command ends with RETRYABLE without touching the till.
TEST_F(OrdersTest, AStopBeforeCreateOrderSendsNothing) {
  const size_t before = rk7_.restaurant.Orders().size();
  std::stop_source stop;
  rk7_.intercept = [&stop](const std::string& cmd, const sim::rk7::XElem&) -> std::optional<Error> {
    if (cmd == "GetOrderList") stop.request_stop();  // the probe's answer still arrives
    return std::nullopt;
  };
  wire::CommandResult r =
      Create(R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1"})", stop.get_token());
  EXPECT_EQ(r.outcome, checkin::kOutcomeRetryable);
  EXPECT_THAT(r.error, HasSubstr("RK7 CreateOrder: the agent is stopping; CreateOrder not sent"));
  EXPECT_EQ(Sent("CreateOrder"), 0);
  EXPECT_EQ(rk7_.restaurant.Orders().size(), before);
}

TEST_F(OrdersTest, CreateStampAndRollbackEachWaitAtLeastTheRK7TimeLimit) {
  RecordingClock clock(kStart);
  // A second set of commands over the fixture's till and store; only the clock differs, so that
  // the deadlines asked of it can be read back.
  OrderCommands orders(
      OrderCommands::Deps{rk7_, *store_, *runtime_, log::Logger(logs_), &placer_, clock});
  // Failing the stamp forces the rollback, so one run goes through all three deadlines: creation,
  // stamp and void.
  rk7_.FailNext("UpdateOrder", Unreachable());
  wire::CommandResult r = orders.execCreateOrder(
      {}, Cmd("CREATE_ORDER", R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1"})"));
  ASSERT_EQ(r.outcome, checkin::kOutcomeRetryable) << r.error;
  // One deadline each for CreateOrder, the stamp and the void; the RK7 client gives up on
  // an exchange after 20 s, and a shorter deadline would cut off a stamp that applied.
  const std::vector<Duration> waits = clock.Waits();
  ASSERT_EQ(waits.size(), 3u);
  for (Duration d : waits) EXPECT_GE(d, std::chrono::seconds(20));
}

// A lost reply leaves open whether RK7 created the order, so the command searches by reference a
// second time. An order found then answers OK; with none found the answer is RETRYABLE. The
// refusal at the end is definite, so there the list is read only once.
TEST_F(OrdersTest, ALostCreateOrderReplyIsFollowedByTheProbe) {
  struct Case {
    const char* Name;
    bool StampedOnRk7;  // what RK7 holds once the reply is lost
    std::string Outcome;
  };
  for (const Case& c :
       {Case{"found stamped", true, "OK"}, Case{"nothing stamped", false, "RETRYABLE"}}) {
    SCOPED_TRACE(c.Name);
    const std::string ref = std::string("res-") + c.Name;
    std::string made;
    rk7_.intercept = [&](const std::string& cmd, const sim::rk7::XElem&) -> std::optional<Error> {
      if (cmd != "CreateOrder") return std::nullopt;
      // Plays an RK7 that did the work before the reply was lost: the stamped order is already on
      // the till when the error goes back to the command.
      if (c.StampedOnRk7) made = Open("1", ref);
      return rk7::MakeError(rk7::ErrKind::kUnreachable, "read reply: timed out");
    };
    rk7_.sent.clear();
    wire::CommandResult r =
        Create(R"({"posReserveRef":")" + ref + R"(","tableIdent":"2001","tableCode":"1"})");
    EXPECT_EQ(r.outcome, c.Outcome) << r.error;
    EXPECT_EQ(Sent("CreateOrder"), 1);
    // The order found already carries the reference, so there is nothing to stamp, and in the
    // other case there is no order to stamp.
    EXPECT_EQ(Sent("UpdateOrder"), 0);
    EXPECT_EQ(Sent("GetOrderList"), 2) << "probed before and after the lost reply";
    if (c.StampedOnRk7) {
      EXPECT_EQ(GuidOf(r), made);
    }
  }
  // An RK7 refusal creates nothing: no second probe.
  rk7_.intercept = nullptr;
  rk7_.sent.clear();
  rk7_.FailNext("CreateOrder", Refused("Table is busy", "7"));
  EXPECT_EQ(Create(R"({"posReserveRef":"res-x","tableIdent":"2001","tableCode":"1"})").outcome,
            checkin::kOutcomeFailed);
  EXPECT_EQ(Sent("GetOrderList"), 1);
}

TEST_F(OrdersTest, SettlingAGuardedCreateOnlyProbes) {
  const std::string stamped = Open("3", "res-on-rk7");
  // Opened without a stamp, so that only the tracked record added below ties it to "res-tracked".
  // The local half of the probe has to find it.
  const std::string tracked = Open("1");
  std::string visit;
  for (const auto& v : rk7_.restaurant.visits) {
    for (const auto& x : v.orders) {
      if (x.guid == tracked) visit = std::to_string(v.id);
    }
  }
  Track("v" + visit + ":o1", tracked, visit, "1", "res-tracked");
  struct Case {
    const char* Ref;
    std::string Outcome, Guid, ErrorPart;
    bool Rk7Down = false;
  };
  // FAILED needs a readable order list that shows no such order; without the list the answer stays
  // RETRYABLE. The case with RK7 down comes last because the loop never takes its failure back.
  const Case cases[] = {
      {"res-on-rk7", "OK", stamped, ""},
      {"res-tracked", "OK", tracked, ""},
      {"res-none", "FAILED", "",
       "settle after repeated aborts: no order on RK7 carries the reservation reference"},
      {"res-none", "RETRYABLE", "", "settle after repeated aborts: ", true},
  };
  const size_t orders_before = rk7_.restaurant.Orders().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ref);
    if (c.Rk7Down) rk7_.failures.emplace("GetOrderList", Unreachable());
    // Goes through the handler a dispatcher would hold, so the handler's link to the settling code
    // is covered as well.
    wire::CommandResult r = orders_->CreateOrderSettleHandler()(
        {}, Cmd("CREATE_ORDER", std::string(R"({"posReserveRef":")") + c.Ref +
                                    R"(","tableIdent":"2001","reservationCode":"R-1"})"));
    EXPECT_EQ(r.outcome, c.Outcome) << r.error;
    if (!c.Guid.empty()) {
      EXPECT_EQ(GuidOf(r), c.Guid);
    }
    if (!c.ErrorPart.empty()) {
      EXPECT_THAT(r.error, HasSubstr(c.ErrorPart));
    }
  }
  EXPECT_EQ(rk7_.restaurant.Orders().size(), orders_before);
  EXPECT_EQ(Sent("CreateOrder"), 0);
  // The payload has a table ident but no code. Settling creates nothing, so it has no use for the
  // code and must not ask for it.
  EXPECT_EQ(Sent("Tables"), 0);
  EXPECT_TRUE(placer_.Calls.empty()) << "the percent step is what hung";
}

// A percent of 12.5 makes the terms unreadable, and the logged error names that field. The order
// is still created and no terms are stored, the same result as for a command without terms.
TEST_F(OrdersTest, UnreadableDiscountTermsDoNotHoldUpTheBooking) {
  wire::CommandResult r = Create(R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1",
      "reservationCode":"R-17","discountTerms":{"reservationCode":"R-17","discountPercent":12.5}})");
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  EXPECT_FALSE(store_->TermsFor("res-9", "R-17"));
  auto warned = Logged("CREATE_ORDER discountTerms unreadable, treated as absent");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(AttrText(warned[0], "error"), HasSubstr("discountPercent"));
}

TEST_F(OrdersTest, MirrorsTheCommandsDiscountTerms) {
  // The terms name the reservation code but no till reference. The command's own reference is
  // filled in before they are stored.
  const std::string terms_rev3 =
      R"({"reservationCode":"R-17","discountEligible":true,"discountPercent":10,"revision":3})";
  wire::CommandResult r = Create(
      R"({"posReserveRef":"res-9","tableIdent":"2001","tableCode":"1","reservationCode":"R-17",
          "discountTerms":)" +
      terms_rev3 + "}");
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  std::optional<discount::Terms> got = store_->TermsFor("res-9", "R-17");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->PosReserveRef, "res-9");  // filled in from the command
  EXPECT_EQ(got->Percent, 10);
  auto info = Logged("discount terms mirrored from the create command");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(AttrText(info[0], "discountPercent"), "10");
  EXPECT_EQ(AttrText(info[0], "revision"), "3");

  // A newer mirror is kept over an older command.
  discount::Terms newer = *got;
  // The mirror now holds revision 5 with 15 percent. The next command brings revision 3 with 10
  // percent, so the mirror must win and 15 must remain.
  newer.Revision = 5;
  newer.Percent = 15;
  ASSERT_TRUE(store_->PutTerms(newer));
  // Another order reference, but terms for the same reservation code R-17. They still meet the
  // stored revision 5, and the lookup below finds that entry by code with an empty reference.
  r = Create(R"({"posReserveRef":"res-10","tableIdent":"2002","tableCode":"2",
                 "discountTerms":)" +
             terms_rev3 + "}");
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  EXPECT_EQ(store_->TermsFor("", "R-17")->Percent, 15);
  auto kept = Logged("command's discount terms are older than the mirror, kept the mirror");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].level, log::kDebug);
  EXPECT_EQ(AttrText(kept[0], "commandRevision"), "3");
}

// ---- VOID_ORDER ----

TEST_F(OrdersTest, VoidOrderOutcomes) {
  // An order that is already gone counts as success without a VoidOrder, so a repeated command
  // ends well. A live order is voided only when it is an empty shell; dishes, a payment or a
  // closed state each refuse it with a fixed error text and a warning of their own.
  struct Case {
    const char* Name;
    // Sets the till up; returns the payload.
    std::function<std::string()> Arrange;
    std::string Outcome, Error;
    bool VoidSent;
    std::string Warning;  // "" for none
  };
  auto byGuid = [](const std::string& guid) { return R"({"orderGuid":")" + guid + R"("})"; };
  const Case cases[] = {
      {"unknown GUID: already gone",
       [&] { return byGuid("{00000000-0000-0000-0000-000000000000}"); }, "OK", "", false, ""},
      {"deleted: already gone",
       [&] {
         std::string g = Open("1");
         rk7_.restaurant.DeleteOrder(g);
         return byGuid(g);
       },
       "OK", "", false, ""},
      {"empty shell is voided", [&] { return byGuid(Open("1")); }, "OK", "", true, ""},
      {"closed",
       [&] {
         std::string g = Open("1");
         rk7_.restaurant.AddDish(g, "101");
         rk7_.restaurant.CloseOrder(g);
         return byGuid(g);
       },
       "FAILED", "ORDER_ALREADY_CLOSED", false,
       "VOID_ORDER refused: the order is already paid and closed"},
      {"only dish deleted",
       [&] {
         std::string g = Open("1");
         rk7_.restaurant.AddDish(g, "101");
         // The dish is deleted but its trace stays on the order. An order that ever had a dish is
         // therefore not an empty shell and is refused.
         rk7_.restaurant.DeleteDish(g, 0);
         return byGuid(g);
       },
       "FAILED", "ORDER_NOT_EMPTY", false, "VOID_ORDER refused: the order already carries dishes"},
      {"prepaid without dishes",
       [&] {
         std::string g = Open("1");
         rk7_.restaurant.Pay(g, "Наличные", 150000);
         return byGuid(g);
       },
       "FAILED", "ORDER_NOT_EMPTY", false,
       "VOID_ORDER refused: the order already carries a payment"},
      {"stamped and untracked, found by reference",
       [&] {
         Open("3", "res-9");
         return std::string(R"({"posReserveRef":"res-9"})");
       },
       "OK", "", true, ""},
      {"reference nobody carries", [&] { return std::string(R"({"posReserveRef":"res-0"})"); },
       "OK", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Cleared before Arrange runs, so the counts below belong to this case alone although the till
    // keeps the orders of earlier cases.
    rk7_.sent.clear();
    logs_->Clear();
    wire::CommandResult r = Void(c.Arrange());
    EXPECT_EQ(r.outcome, c.Outcome);
    EXPECT_EQ(r.error, c.Error);
    EXPECT_EQ(r.payload, "");
    EXPECT_EQ(Sent("VoidOrder"), c.VoidSent ? 1 : 0);
    if (c.VoidSent) {
      EXPECT_EQ(Logged("order voided").size(), 1u);
      const sim::rk7::XElem* sent = rk7_.Last("VoidOrder");
      EXPECT_EQ(sent->Child("Manager")->At("code"), "1");
      EXPECT_EQ(sent->Child("DeleteReason")->At("code"), "1");
    }
    if (!c.Warning.empty()) {
      EXPECT_EQ(Logged(c.Warning).size(), 1u);
    }
  }
}

TEST_F(OrdersTest, VoidOrderRefusalsLogTheOrder) {
  const std::string g = Open("1");
  rk7_.restaurant.Pay(g, "Наличные", 150000);
  ASSERT_EQ(Void(R"({"orderGuid":")" + g + R"("})").error, "ORDER_NOT_EMPTY");
  auto warned = Logged("VOID_ORDER refused: the order already carries a payment");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(AttrText(warned[0], "guid"), g);
  // The payment was given as 150000 hundredths and is logged as 1500.00. The order sum stays 0.00
  // because there are no dishes.
  EXPECT_EQ(AttrText(warned[0], "paidSum"), "1500.00");
  EXPECT_EQ(AttrText(warned[0], "orderSum"), "0.00");
  EXPECT_FALSE(Order(g).deleted);

  const std::string d = Open("2");
  rk7_.restaurant.AddDish(d, "101");
  rk7_.restaurant.AddDish(d, "103");
  ASSERT_EQ(Void(R"({"orderGuid":")" + d + R"("})").error, "ORDER_NOT_EMPTY");
  warned = Logged("VOID_ORDER refused: the order already carries dishes");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(AttrText(warned[0], "dishes"), "2");
  // Dish 101 costs 450.00 and dish 103 costs 150.00, the same sums the RECONCILE test expects,
  // which makes 600.00 for the two.
  EXPECT_EQ(AttrText(warned[0], "orderSum"), "600.00");
}

TEST_F(OrdersTest, VoidsTheTrackedOrderByVisitAndDropsItsRecord) {
  const std::string guid = Open("1");  // stamped nowhere: only the record ties it to res-9
  const sim::rk7::SimOrder& o = Order(guid);
  std::string visit;
  for (const auto& v : rk7_.restaurant.visits) {
    for (const auto& x : v.orders) {
      if (x.guid == guid) visit = std::to_string(v.id);
    }
  }
  // The record has no GUID, so both the read and the void have to address the order by visit and
  // ident. The second record belongs to another reservation and must survive.
  Track("v" + visit + ":o1", "", visit, "1", "res-9");
  Track("v99:o1", "", "99", "1", "res-other");

  wire::CommandResult r = Void(R"({"posReserveRef":"res-9"})");
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  EXPECT_TRUE(o.deleted);
  // The record leads straight to the order, so the order list is not searched by reference.
  EXPECT_EQ(rk7_.Names(), (std::vector<std::string>{"GetOrder", "VoidOrder"}));
  const sim::rk7::XElem* sent = rk7_.Last("VoidOrder");
  EXPECT_EQ(sent->Child("Order")->At("visit"), visit);
  EXPECT_EQ(sent->Child("Order")->At("orderIdent"), "1");
  auto tracked = store_->TrackedOrders();
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->size(), 1u);
  EXPECT_TRUE(tracked->contains("v99:o1"));
}

// When RK7 refuses to return an order, the full order list decides. Listed as live gives
// RETRYABLE, listed as voided or not listed gives OK, and in no case is a VoidOrder sent. Treating
// the refusal itself as "gone" would report a live order as voided.
TEST_F(OrdersTest, ARefusedLookupIsNotProofTheOrderIsGone) {
  const std::string live = Open("1", "res-live");
  const std::string voided = Open("2", "res-voided");
  rk7_.restaurant.DeleteOrder(voided);
  struct Case {
    const char* Name;
    std::string Payload;
    std::string Outcome;
  };
  const Case cases[] = {
      {"busy, still listed", R"({"orderGuid":")" + live + R"("})", "RETRYABLE"},
      {"refused, listed as voided", R"({"orderGuid":")" + voided + R"("})", "OK"},
      {"refused, not listed", R"({"orderGuid":"{00000000-0000-0000-0000-0000000000aa}"})", "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    rk7_.sent.clear();
    // Queued anew for each case, because a fault applies to one request only.
    rk7_.FailNext("GetOrder", Refused("Server busy", "1"));
    wire::CommandResult r = Void(c.Payload);
    EXPECT_EQ(r.outcome, c.Outcome) << r.error;
    EXPECT_EQ(Sent("GetOrderList"), 1);
    EXPECT_EQ(Sent("VoidOrder"), 0);
  }
  EXPECT_FALSE(Order(live).deleted);

  // The same for a tracked order, and when the list cannot be read either.
  std::string visit;
  for (const auto& v : rk7_.restaurant.visits) {
    for (const auto& x : v.orders) {
      if (x.guid == live) visit = std::to_string(v.id);
    }
  }
  // Without a GUID in the record, the lookup in the order list has to match by visit and ident.
  Track("v" + visit + ":o1", "", visit, "1", "res-live");
  rk7_.FailNext("GetOrder", Refused("Server busy", "1"));
  wire::CommandResult r = Void(R"({"posReserveRef":"res-live"})");
  EXPECT_EQ(r.outcome, checkin::kOutcomeRetryable);
  EXPECT_THAT(r.error, HasSubstr("RK7 refused to read an order it still lists: "));
  rk7_.FailNext("GetOrder", Refused("Server busy", "1"));
  // With both the read and the list failing there is no evidence either way, so the order may not
  // be reported as gone.
  rk7_.FailNext("GetOrderList", Unreachable());
  EXPECT_EQ(Void(R"({"posReserveRef":"res-live"})").outcome, checkin::kOutcomeRetryable);
  EXPECT_FALSE(Order(live).deleted);
}

TEST_F(OrdersTest, VoidOrderFailures) {
  EXPECT_EQ(Void("{}").error, "payload requires posReserveRef or orderGuid");
  EXPECT_THAT(Void("[1]").error, StartsWith("bad payload: "));

  const std::string g = Open("1", "res-9");
  rk7_.FailNext("GetOrder", Unreachable());
  wire::CommandResult r = Void(R"({"orderGuid":")" + g + R"("})");
  EXPECT_EQ(r.outcome, checkin::kOutcomeRetryable);
  // The context repeats what the payload gave, so the reference is empty here even though the
  // order on the till is stamped with res-9.
  EXPECT_EQ(r.error, "[ref= guid=" + g + "] resolve the order to void: " + Unreachable().text());

  // Without a GUID in the payload the failure names the order's.
  rk7_.FailNext("VoidOrder", Refused("Shift is closed", "12"));
  r = Void(R"({"posReserveRef":"res-9"})");
  EXPECT_EQ(r.outcome, checkin::kOutcomeFailed);
  EXPECT_EQ(r.error,
            "[ref=res-9 guid=" + g + "] RK7 VoidOrder: " + Refused("Shift is closed", "12").text());
  auto warned = Logged("VOID_ORDER failed");
  // The two payloads rejected at the top do not log this message. Index 1 is therefore the refused
  // VoidOrder and index 0 the unreachable read before it.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(AttrText(warned[1], "stage"), "RK7 VoidOrder");
  EXPECT_EQ(AttrText(warned[1], "orderGuid"), g);
}

// ---- RECONCILE ----

TEST_F(OrdersTest, ReconcileReportsEachReference) {
  // With deleted orders in the list, "d" can be told from "f", which no order carries: the first
  // is reported as VOIDED, the second as VANISHED.
  rk7_.restaurant.shape.list_deleted = true;
  auto& till = rk7_.restaurant;
  const std::string open = Open("1", "a");
  till.AddDish(open, "103");
  const std::string billed = Open("2", "b");
  till.AddDish(billed, "101");
  till.PrintBill(billed);
  const std::string closed = Open("3", "c");
  till.AddDish(closed, "102");
  // Closing settles the order in full: dish 102 gives 520.00 both as the sum and as the paid sum
  // in the expected event. The billed order before it still shows 0.00 paid.
  till.CloseOrder(closed);
  till.DeleteOrder(Open("4", "d"));
  const std::string paid_deleted = Open("11", "e");
  // Money was taken on this order before it was deleted, so it must not be reported as an ordinary
  // void. The event says VANISHED and a warning names the reference.
  till.Pay(paid_deleted, "Наличные", 5000);
  till.DeleteOrder(paid_deleted);
  // Two orders carry "g"; RK7 refuses to return the later one, so "g" is left out.
  Open("12", "g");
  const std::string refused = Open("12", "g");
  rk7_.intercept = [&](const std::string& cmd, const sim::rk7::XElem& e) -> std::optional<Error> {
    if (cmd == "GetOrder" && e.Child("Order")->At("guid") == refused) return Refused("locked");
    return std::nullopt;
  };

  // Events follow the order of the request, and "a" is asked twice and answered twice. "f" matches
  // no order at all, while "g" gets no event because its order exists but cannot be read.
  wire::CommandResult r = Reconcile(R"({"posReserveRefs":["a","b","c","d","e","f","g","a"]})");
  ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
  const std::string at = "2027-01-15T08:00:00Z";  // kStart
  auto found = [&](const std::string& guid, const std::string& ref, const std::string& type,
                   const std::string& sum, const std::string& paid) {
    // An order that exists is keyed by its GUID and event type. The form for a missing order below
    // has no GUID to use and is keyed by the reference instead.
    return fmt::format(R"({{"dedupKey":"{0}:{2}","type":"{2}","orderGuid":"{0}",
        "posReserveRef":"{1}","sum":{3},"paidSum":{4},"occurredAt":"{5}"}})",
                       guid, ref, type, sum, paid, at);
  };
  auto gone = [&](const std::string& ref, const std::string& reason) {
    return fmt::format(R"({{"dedupKey":"{0}:ORDER_GONE","type":"ORDER_GONE","posReserveRef":"{0}",
        "occurredAt":"{1}","reason":"{2}"}})",
                       ref, at, reason);
  };
  const std::string want = "{\"events\":[" + found(open, "a", "ORDER_OPENED", "150.00", "0.00") +
                           "," + found(billed, "b", "BILL_PRINTED", "450.00", "0.00") + "," +
                           found(closed, "c", "ORDER_CLOSED", "520.00", "520.00") + "," +
                           gone("d", "VOIDED") + "," + gone("e", "VANISHED") + "," +
                           gone("f", "VANISHED") + "," +
                           found(open, "a", "ORDER_OPENED", "150.00", "0.00") + "]}";
  // Both sides are parsed, so spacing, key order and number formatting do not matter. The order of
  // the events in the array still does.
  EXPECT_EQ(json::parse(r.payload), json::parse(want));

  auto vanished = Logged(
      "reconcile: rk7 deleted an already-paid order, reporting VANISHED rather than a confirmed "
      "void");
  ASSERT_EQ(vanished.size(), 1u);
  EXPECT_EQ(AttrText(vanished[0], "ref"), "e");
  auto skipped = Logged("reconcile: GetOrder rejected for listed order, skipping ref");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(AttrText(skipped[0], "ref"), "g");
}

TEST_F(OrdersTest, ReconcileOfNothingIsAnEmptyList) {
  Open("1", "a");
  // An empty list, a missing field and a JSON null all mean that nothing is asked, and none of
  // them is an error.
  for (const char* payload : {R"({"posReserveRefs":[]})", "{}", "null"}) {
    wire::CommandResult r = Reconcile(payload);
    ASSERT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
    EXPECT_EQ(r.payload, R"({"events":[]})") << payload;
  }
  // Orders of references nobody asked about are not read.
  EXPECT_THAT(rk7_.Names(), Not(Contains("GetOrder")));
}

// The key is built from the order and its state, not from the time. Five minutes later the same
// state gives the same key, so a repeated report can be recognised, while printing the bill gives
// a new one.
TEST_F(OrdersTest, ReconcileDedupKeysFollowTheOrdersState) {
  const std::string guid = Open("1", "a");
  auto dedupKey = [&] {
    wire::CommandResult r = Reconcile(R"({"posReserveRefs":["a"]})");
    EXPECT_EQ(r.outcome, checkin::kOutcomeOK) << r.error;
    return json::parse(r.payload)["events"][0]["dedupKey"].get<std::string>();
  };
  const std::string first = dedupKey();
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(dedupKey(), first);
  rk7_.restaurant.AddDish(guid, "101");
  rk7_.restaurant.PrintBill(guid);
  EXPECT_EQ(dedupKey(), guid + ":BILL_PRINTED");
  EXPECT_NE(first, guid + ":BILL_PRINTED");
}

// One unreachable read fails the whole command with an empty payload, unlike a refused read, which
// only drops its own reference. A partial report would not show which references are missing for
// want of an answer.
TEST_F(OrdersTest, ReconcileFailures) {
  Open("1", "a");
  struct Case {
    const char* Name;
    std::string Payload;
    std::string Cmd;  // the request to fail; "" for none
    // Qualified because the struct also has a member named Error, which would otherwise clash with
    // the type name inside it.
    tavrix::Error Err;
    std::string Outcome, Error;
  };
  const Case cases[] = {
      {"bad payload", R"({"posReserveRefs":"a"})", "", Error(), "FAILED", "bad payload: "},
      {"list unreachable", R"({"posReserveRefs":["a"]})", "GetOrderList", Unreachable(),
       "RETRYABLE", Unreachable().text()},
      {"list refused", R"({"posReserveRefs":["a"]})", "GetOrderList", Refused("busy"), "FAILED",
       Refused("busy").text()},
      {"order unreachable", R"({"posReserveRefs":["a"]})", "GetOrder", Unreachable(), "RETRYABLE",
       Unreachable().text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    rk7_.faults.clear();
    if (!c.Cmd.empty()) rk7_.FailNext(c.Cmd, c.Err);
    wire::CommandResult r = Reconcile(c.Payload);
    EXPECT_EQ(r.outcome, c.Outcome);
    // Only the beginning is compared, since the text after "bad payload: " comes from the parser.
    EXPECT_THAT(r.error, StartsWith(c.Error));
    EXPECT_EQ(r.payload, "");
  }
}

}  // namespace
}  // namespace tavrix::commands
