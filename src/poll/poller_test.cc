#include "poll/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/clock_testing.h"
#include "base/log.h"
#include "base/log_testing.h"
#include "base/temp_dir_testing.h"
#include "base/wait_testing.h"
#include "config/bootstrap.h"
#include "config/remote.h"
#include "config/runtime.h"
#include "discount/terms.h"
#include "platform/testing/fault_fs.h"
#include "rk7/errors.h"
#include "sim/rk7/doer_testing.h"
#include "sim/rk7/restaurant.h"
#include "spool/spool.h"
#include "state/fault_vfs_testing.h"
#include "state/store.h"

namespace tavrix::poll {
namespace {

using sim::rk7::SimDoer;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class FakeStatus : public StatusSink {
 public:
  void RK7Error(const Error& err) override {
    std::lock_guard lock(Mu);
    Errors.push_back(rk7::KindOf(err));
  }
  void RK7OK() override {
    std::lock_guard lock(Mu);
    ++Oks;
  }
  void SetLastPoll(SysTime at) override {
    std::lock_guard lock(Mu);
    LastPoll = at;
  }
  void SetOpenOrders(int64_t count) override {
    std::lock_guard lock(Mu);
    OpenOrders = count;
  }
  void LocalFault(std::string_view, const Error&, bool full) override {
    std::lock_guard lock(Mu);
    ++Faults;
    DiskFull = full;
  }
  void LocalOK() override {
    std::lock_guard lock(Mu);
    ++OksLocal;
  }
  void SpoolFull(const Error& err, bool floor) override {
    std::lock_guard lock(Mu);
    SpoolFullError = err.text();
    SpoolFloor = floor;
  }
  void SpoolRoom() override {
    std::lock_guard lock(Mu);
    SpoolFullError.reset();
    ++SpoolRooms;
  }

  std::mutex Mu;
  std::vector<rk7::ErrKind> Errors;
  int Oks = 0;
  std::optional<SysTime> LastPoll;
  std::optional<int64_t> OpenOrders;
  int Faults = 0, OksLocal = 0;
  bool DiskFull = false;
  std::optional<std::string> SpoolFullError;
  bool SpoolFloor = false;
  int SpoolRooms = 0;
};

class FakeHolds : public OrderListSink {
 public:
  void Offer(const std::vector<rk7::OrderSummary>& rows) override { Offers.push_back(rows.size()); }
  std::vector<size_t> Offers;
};

const ::tavrix::Error kRefused = rk7::MakeError(rk7::ErrKind::kCommand, "Order not found", "3");
const ::tavrix::Error kDown = rk7::MakeError(rk7::ErrKind::kUnreachable, "connection refused");

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(state::Store::Open(tmp_.path() / "state.db")).value();
    spool_ = std::move(spool::Spool::Open(tmp_.path() / "spool", clock_, fsys_)).value();
    poller_ = std::make_unique<Poller>(Poller::Deps{.RK7 = rk7_,
                                                    .State = *store_,
                                                    .Spool = *spool_,
                                                    .Cfg = cfg_,
                                                    .Status = status_,
                                                    .Clock = clock_,
                                                    .Log = log::Logger(logs_),
                                                    .Holds = &holds_});
  }

  // Opens an order on table 3 for four guests, stamped with a reservation; its guid.
  std::string OpenStamped(std::string ref = "R-77", std::string code = "RC-77") {
    return rk7_.With([&](sim::rk7::Restaurant& r) {
      std::string guid = r.OpenOrder("3", 4);
      if (!ref.empty()) r.SetExtProp(guid, "posReserveRef", ref);
      if (!code.empty()) r.SetExtProp(guid, "reservationCode", code);
      return guid;
    });
  }
  std::string KeyOf(const std::string& guid) {
    return rk7_.With([&](sim::rk7::Restaurant& r) {
      for (const auto& v : r.visits) {
        for (const auto& o : v.orders) {
          if (o.guid == guid) return rk7::orderKey(std::to_string(v.id), std::to_string(o.ident));
        }
      }
      return std::string();
    });
  }
  // The simulator names an order "<visit>.<ident>".
  std::string NameOf(const std::string& guid) {
    std::string key = KeyOf(guid);  // "v<visit>:o<ident>"
    size_t colon = key.find(':');
    return key.substr(1, colon - 1) + "." + key.substr(colon + 2);
  }
  // Pending spool items by id: their payloads.
  std::map<std::string, std::string> Pending() {
    std::map<std::string, std::string> out;
    auto items = spool_->Pending();
    EXPECT_TRUE(items) << items.error().text();
    if (items) {
      for (const spool::Item& item : *items) out[item.ID] = item.Payload;
    }
    return out;
  }
  std::vector<std::string> PendingIDs() {
    std::vector<std::string> ids;
    for (const auto& [id, payload] : Pending()) ids.push_back(id);
    return ids;
  }
  std::map<std::string, state::Tracked> Tracked() { return store_->TrackedOrders().value(); }
  size_t Logged(std::string_view msg) { return logs_->WithMessage(msg).size(); }
  std::string Attr(std::string_view msg, std::string_view key, size_t i = 0) {
    auto records = logs_->WithMessage(msg);
    if (i >= records.size()) return "<no record>";
    const log::Value* v = log::FindAttr(records[i], key);
    return v == nullptr ? "<no attr>" : v->Text();
  }

  TempDir tmp_{"tavrix-poll"};
  RecordingClock clock_{SysTime(seconds(1'780'000'000))};  // 2026-05-28T20:26:40Z
  platform::FaultFs fsys_;
  SimDoer rk7_;
  config::Runtime cfg_{config::Bootstrap{}, config::Remote{}};
  FakeStatus status_;
  FakeHolds holds_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<spool::Spool> spool_;
  std::unique_ptr<Poller> poller_;
  std::stop_source stop_;
};

TEST_F(PollerTest, StampedOrderLifeQueuesEachEventOnceAndTheClosedCheck) {
  const std::string guid = OpenStamped();
  const std::string key = KeyOf(guid);
  const std::string at = "2026-05-28T20:26:40Z";

  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(Pending()["orders:" + guid + ":ORDER_OPENED"],
            R"({"events":[{"dedupKey":")" + guid +
                R"(:ORDER_OPENED","type":"ORDER_OPENED",)"
                R"("orderGuid":")" +
                guid +
                R"(","posReserveRef":"R-77","sum":0.00,"paidSum":0.00,)"
                R"("occurredAt":")" +
                at +
                R"(","order":{"reservationCode":"RC-77","tableCode":"3",)"
                R"("guests":4,"orderName":")" +
                NameOf(guid) +
                R"("},"operator":{"code":"2","name":"Иванова Анна","station":"Касса 1"}}]})");
  // The seeded open order is tracked too, but unstamped: nothing queued for it.
  EXPECT_EQ(Tracked().size(), 2u);
  EXPECT_EQ(status_.OpenOrders, 2);
  EXPECT_EQ(status_.LastPoll, clock_.Now());
  EXPECT_EQ(status_.Oks, 1);
  EXPECT_THAT(holds_.Offers, ElementsAre(2u));

  rk7_.With([&](auto& r) { return r.AddDish(guid, "101", 2000); });  // two portions of 450.00
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) { return r.PrintBill(guid); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  // Nothing changed: no full reads, nothing new.
  rk7_.TakeRequests();
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(rk7_.TakeRequests(), ElementsAre("GetOrderList(open)"));

  clock_.manual.Advance(seconds(65));
  rk7_.With([&](auto& r) { return r.Pay(guid, "Visa", 30000) && r.CloseOrder(guid); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));

  const std::string closed_at = "2026-05-28T20:27:45Z";
  auto pending = Pending();
  EXPECT_THAT(PendingIDs(),
              ElementsAre("check:" + guid, "orders:" + guid + ":BILL_PRINTED",
                          "orders:" + guid + ":ORDER_CLOSED", "orders:" + guid + ":ORDER_OPENED",
                          "orders:" + guid + ":ORDER_OPENED:ACTIVE"));
  EXPECT_NE(pending["orders:" + guid + ":ORDER_OPENED:ACTIVE"].find(
                R"("dedupKey":")" + guid + R"(:ORDER_OPENED:ACTIVE","type":"ORDER_OPENED")"),
            std::string::npos);
  EXPECT_EQ(pending["orders:" + guid + ":ORDER_CLOSED"],
            R"({"events":[{"dedupKey":")" + guid +
                R"(:ORDER_CLOSED","type":"ORDER_CLOSED",)"
                R"("orderGuid":")" +
                guid +
                R"(","posReserveRef":"R-77","sum":900.00,)"
                R"("paidSum":900.00,"occurredAt":")" +
                closed_at +
                R"(","order":{"reservationCode":"RC-77","tableCode":"3","guests":4,"orderName":")" +
                NameOf(guid) +
                R"("},"operator":{"code":"2","name":"Иванова Анна","station":"Касса 1"}}]})");
  EXPECT_EQ(pending["check:" + guid],
            R"({"posReserveRef":"R-77","amount":900.00,"grossAmount":900.00,"externalRef":")" +
                guid +
                R"(","payments":[{"amount":300.00,"typeName":"Visa"},)"
                R"({"amount":600.00,"typeName":"Наличные"}],)"
                R"("operator":{"code":"2","name":"Иванова Анна","station":"Касса 1"}})");
  EXPECT_EQ(Attr("closed check spooled", "amount"), "900.00");
  EXPECT_EQ(Attr("closed check spooled", "operator"), "Иванова_Анна#2@Касса 1");
  EXPECT_EQ(Logged("order event"), 4u);
  EXPECT_EQ(Tracked().size(), 1u) << "the closed order is no longer tracked";
}

TEST_F(PollerTest, UnstampedOrdersQueueNothingWhateverHappens) {
  const std::string guid = OpenStamped("", "");
  rk7_.With([&](auto& r) { return r.AddDish(guid, "103") && r.PrintBill(guid); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) { return r.CloseOrder(guid); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  poller_->sweep(stop_.get_token());
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_GE(Logged("skipping event for unaddressable order (no reservation stamp)"), 2u);
}

TEST_F(PollerTest, RefusedReadOfAnOpenOrderLeavesItToItsRowUntilTheNextPoll) {
  const std::string guid = OpenStamped();
  const std::string key = KeyOf(guid);
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(PendingIDs(), ElementsAre("orders:" + guid + ":ORDER_OPENED"));

  const std::string second = OpenStamped("R-78", "RC-78");
  rk7_.FailNext("GetOrder", kRefused);
  rk7_.TakeRequests();
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(Logged("rk7 GetOrder rejected for open order"), 1u);
  EXPECT_EQ(Attr("rk7 GetOrder rejected for open order", "key"), KeyOf(second));
  EXPECT_EQ(Tracked().at(KeyOf(second)).PosReserveRef, "R-78") << "known from its row";
  EXPECT_EQ(Tracked().at(KeyOf(second)).SummaryHash, 0u);
  EXPECT_THAT(status_.Errors, IsEmpty());

  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(rk7_.TakeRequests(),
              ElementsAre("GetOrderList(open)", "GetOrder", "GetOrderList(open)", "GetOrder"));
  EXPECT_THAT(PendingIDs(), ElementsAre("orders:" + guid + ":ORDER_OPENED",
                                        "orders:" + second + ":ORDER_OPENED"));
}

TEST_F(PollerTest, UnreachableRK7AbandonsThePollBeforeAnythingIsQueuedOrStored) {
  OpenStamped();
  struct Case {
    std::string Name;
    std::string Cmd;
    ::tavrix::Error Err;
    rk7::ErrKind Reported;
  };
  const std::vector<Case> cases = {
      {"listing down", "GetOrderList(open)", kDown, rk7::ErrKind::kUnreachable},
      // Both open orders' reads fail: one failure is that order's, a second is RK7's.
      {"reads down", "GetOrder", kDown, rk7::ErrKind::kUnreachable},
      {"reads not an rk7 error", "GetOrder", Error("socket closed"), rk7::ErrKind::kUnreachable},
      {"reads auth", "GetOrder", rk7::MakeError(rk7::ErrKind::kAuthFailed, "HTTP 401"),
       rk7::ErrKind::kAuthFailed},
      {"listing not ready", "GetOrderList(open)",
       rk7::MakeError(rk7::ErrKind::kNotReady, "shift too long"), rk7::ErrKind::kNotReady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    status_.Errors.clear();
    const size_t offered = holds_.Offers.size();
    rk7_.FailNext(c.Cmd, c.Err, c.Cmd == "GetOrder" ? 2 : 1);
    Status polled = poller_->pollOnce(stop_.get_token());
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().text(), c.Err.text());
    EXPECT_THAT(status_.Errors, ElementsAre(c.Reported));
    EXPECT_THAT(Pending(), IsEmpty());
    EXPECT_THAT(Tracked(), IsEmpty());
    EXPECT_FALSE(status_.LastPoll);
    if (c.Cmd.starts_with("GetOrderList")) {
      EXPECT_EQ(holds_.Offers.size(), offered) << "a failed list reached the holds reporter";
    }
  }
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(Pending().size(), 1u);
}

// A till with no open orders, before and after, gives the store nothing to write: such a poll
// leaves the database's files as they were.
TEST_F(PollerTest, EmptyPollsLeaveTheDatabaseUntouched) {
  auto files = [&] {
    std::vector<std::pair<uintmax_t, std::filesystem::file_time_type>> out;
    for (const char* name : {"state.db", "state.db-wal"}) {
      std::error_code ec;
      auto path = tmp_.path() / name;
      out.emplace_back(std::filesystem::file_size(path, ec),
                       std::filesystem::last_write_time(path, ec));
    }
    return out;
  };
  rk7_.With([](sim::rk7::Restaurant& r) {
    std::vector<std::string> seeded;
    for (const auto& v : r.visits) {
      for (const auto& o : v.orders) seeded.push_back(o.guid);
    }
    for (const auto& guid : seeded) r.RemoveOrder(guid);
  });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  ASSERT_THAT(Tracked(), IsEmpty());
  const auto before = files();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a coarse file clock moves
    ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  }
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(status_.LastPoll);

  // The first order is stored, and its leaving is stored too.
  std::string guid = OpenStamped();
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(Tracked().size(), 1u);
  rk7_.With([&](sim::rk7::Restaurant& r) { r.DeleteOrder(guid); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(Tracked(), IsEmpty());
}

TEST_F(PollerTest, TrackedOrderThatLeftTheListIsResolved) {
  const std::string kept = OpenStamped("R-1", "");
  const std::string gone = OpenStamped("R-2", "");
  const std::string kept_key = KeyOf(kept);
  ASSERT_LT(kept_key, KeyOf(gone)) << "resolved in key order, so the fault hits the first";
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) { return r.RemoveOrder(kept) && r.RemoveOrder(gone); });

  // RK7 cannot be asked about the first: it stays tracked. It refuses the second: gone.
  rk7_.FailNext("GetOrder", kDown);
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(Logged("rk7 resolve of vanished order failed, keeping tracked"), 1u);
  EXPECT_EQ(Attr("rk7 resolve of vanished order failed, keeping tracked", "key"), kept_key);
  EXPECT_TRUE(Tracked().contains(kept_key));
  EXPECT_EQ(Pending()["orders:" + gone + ":ORDER_GONE"],
            R"({"events":[{"dedupKey":")" + gone +
                R"(:ORDER_GONE","type":"ORDER_GONE",)"
                R"("orderGuid":")" +
                gone +
                R"(","posReserveRef":"R-2",)"
                R"("occurredAt":"2026-05-28T20:26:40Z","reason":"VANISHED",)"
                R"("operator":{"code":"2"}}]})");

  // Refused again at the next poll: now the first is gone as well.
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(Tracked().size(), 1u) << "only the seeded open order is left";
  EXPECT_TRUE(Pending().contains("orders:" + kept + ":ORDER_GONE"));
}

TEST_F(PollerTest, PaidOrderDeletedIsReportedVanishedWithAWarning) {
  const std::string guid = OpenStamped();
  rk7_.With([&](auto& r) { return r.AddDish(guid, "103") && r.Pay(guid, "Visa", 5000); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) {
    r.FindOrder(guid)->deleted = true;
    return true;
  });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  const std::string payload = Pending()["orders:" + guid + ":ORDER_GONE"];
  EXPECT_NE(payload.find(R"("reason":"VANISHED")"), std::string::npos) << payload;
  EXPECT_EQ(payload.find(R"("sum")"), std::string::npos) << "a gone event carries no sums";
  EXPECT_EQ(Logged("rk7 deleted an already-paid order, reporting VANISHED rather than a "
                   "confirmed void"),
            1u);
}

TEST_F(PollerTest, ClosedOrderCheckAmounts) {
  struct Case {
    std::string Name;
    std::function<void(sim::rk7::SimOrder&)> Close;
    std::optional<std::string> Amount;  // nullopt: no check
  };
  const std::vector<Case> cases = {
      {"nothing charged", [](sim::rk7::SimOrder& o) { o.finished = true; }, std::nullopt},
      {"sum zero but paid 5.00",
       [](sim::rk7::SimOrder& o) {
         o.payments.push_back({"Наличные", 500});
         o.finished = true;
       },
       "5.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string guid = OpenStamped();
    const std::string key = KeyOf(guid);
    ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
    rk7_.With([&](sim::rk7::Restaurant& r) {
      c.Close(*r.FindOrder(guid));
      return true;
    });
    logs_->Clear();
    ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
    EXPECT_TRUE(Pending().contains("orders:" + guid + ":ORDER_CLOSED"));
    if (c.Amount) {
      EXPECT_NE(Pending()["check:" + guid].find(R"("amount":)" + *c.Amount + ","),
                std::string::npos);
    } else {
      EXPECT_FALSE(Pending().contains("check:" + guid));
      EXPECT_EQ(Attr("closed order has no positive sum, skipping check push", "key"), key);
    }
  }
}

TEST_F(PollerTest, SweepQueuesAMissedCheckOnceAndLooksAtUnstampedRowsNoMore) {
  // Opened, served and closed between two polls: the polls never saw it.
  const std::string guid = OpenStamped("R-9", "");
  const std::string key = KeyOf(guid);
  rk7_.With([&](auto& r) { return r.AddDish(guid, "102") && r.CloseOrder(guid); });

  poller_->sweep(stop_.get_token());
  EXPECT_THAT(PendingIDs(), ElementsAre("check:" + guid, "orders:" + guid + ":ORDER_CLOSED"));
  EXPECT_EQ(Attr("sweep: found missed closed check", "key"), key);
  EXPECT_NE(Pending()["check:" + guid].find(R"("amount":520.00,)"), std::string::npos);
  // Only the stamped finished order was read: the seeded closed one carries no stamp.
  EXPECT_THAT(rk7_.TakeRequests(), ElementsAre("GetOrderList(all)", "GetOrder"));

  poller_->sweep(stop_.get_token());
  EXPECT_THAT(rk7_.TakeRequests(), ElementsAre("GetOrderList(all)"));
  EXPECT_EQ(Logged("sweep: found missed closed check"), 1u);
}

// A closed check lost to a damaged spool file is queued again while RK7 still has the order.
TEST_F(PollerTest, SweepRebuildsACheckWhoseSpoolFileWasDamaged) {
  const std::string guid = OpenStamped();
  const std::string key = KeyOf(guid);
  rk7_.With([&](auto& r) { return r.AddDish(guid, "102") && r.CloseOrder(guid); });
  poller_->sweep(stop_.get_token());
  const std::string check = "check:" + guid;
  ASSERT_TRUE(Pending().contains(check));
  const std::string payload = Pending()[check];

  const std::filesystem::path file =
      spool_->DirPath(spool::Spool::Dir::kPending) / spool::FileNameFor(check);
  ASSERT_TRUE(platform::WriteFileAtomic(fsys_, file, "{\"id\": \"check:"));
  ASSERT_FALSE(Pending().contains(check)) << "the damaged file was set aside";
  EXPECT_EQ(spool_->Counts().Dead, 1);

  poller_->sweep(stop_.get_token());
  EXPECT_EQ(Pending()[check], payload);
  EXPECT_EQ(Logged("closed check spooled"), 2u);
}

TEST_F(PollerTest, SweepRemembersAStampedClosedOrderWithNothingToCharge) {
  const std::string guid = OpenStamped();
  rk7_.With([&](auto& r) { return r.CloseOrder(guid); });
  poller_->sweep(stop_.get_token());
  EXPECT_THAT(PendingIDs(), ElementsAre("orders:" + guid + ":ORDER_CLOSED"));
  EXPECT_EQ(Logged("closed order has no positive sum, skipping check push"), 1u);
  rk7_.TakeRequests();

  poller_->sweep(stop_.get_token());
  poller_->sweep(stop_.get_token());
  EXPECT_THAT(rk7_.TakeRequests(), ElementsAre("GetOrderList(all)", "GetOrderList(all)"));
  EXPECT_EQ(Logged("closed order has no positive sum, skipping check push"), 1u);
}

TEST_F(PollerTest, SweepFailuresAreLoggedAndRetriedAtTheNextSweep) {
  const std::string guid = OpenStamped();
  rk7_.With([&](auto& r) { return r.AddDish(guid, "101") && r.CloseOrder(guid); });
  rk7_.FailNext("GetOrderList(all)", kDown);
  poller_->sweep(stop_.get_token());
  EXPECT_EQ(Logged("sweep: GetOrderList failed"), 1u);
  rk7_.FailNext("GetOrder", kDown);
  poller_->sweep(stop_.get_token());
  EXPECT_EQ(Logged("sweep: GetOrder failed"), 1u);
  EXPECT_THAT(Pending(), IsEmpty());
  poller_->sweep(stop_.get_token());
  EXPECT_EQ(Pending().size(), 2u);
}

// A full disk loses nothing: an order that opens, bills and closes while no spool file can be
// written yields every event and its check, each once and in order, as soon as there is space,
// and the fault is named once (not as an RK7 failure) and cleared once.
TEST_F(PollerTest, FullSpoolHoldsEveryEventInOrderUntilThereIsSpace) {
  fsys_.FailPath(platform::FsOp::kCreate, "pending", ENOSPC);
  const std::string guid = OpenStamped();
  const std::string key = KeyOf(guid);
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) { return r.AddDish(guid, "101") && r.PrintBill(guid); });
  clock_.manual.Advance(seconds(7));
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) { return r.CloseOrder(guid); });
  clock_.manual.Advance(seconds(7));
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));

  EXPECT_THAT(PendingIDs(), IsEmpty());
  EXPECT_FALSE(Tracked().contains(key)) << "the diff advanced although nothing was queued";
  size_t errors = 0;
  for (const log::Record& r : logs_->Records()) errors += r.level == log::kError ? 1 : 0;
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(
      Attr("the data folder is full: events are held in memory until there is space", "folder"),
      (tmp_.path() / "spool" / "pending").string());
  EXPECT_TRUE(status_.Errors.empty()) << "no RK7 failure";
  EXPECT_EQ(status_.Faults, 1);
  EXPECT_TRUE(status_.DiskFull);

  fsys_.ClearFaults();
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  std::vector<std::string> in_order;
  auto items = spool_->Pending();
  ASSERT_TRUE(items);
  for (const spool::Item& item : *items) in_order.push_back(item.ID);
  EXPECT_THAT(in_order, ElementsAre("orders:" + guid + ":ORDER_OPENED",
                                    "orders:" + guid + ":ORDER_OPENED:ACTIVE",
                                    "orders:" + guid + ":BILL_PRINTED",
                                    "orders:" + guid + ":ORDER_CLOSED", "check:" + guid));
  EXPECT_EQ(Logged("order event"), 4u);
  EXPECT_EQ(Logged("closed check spooled"), 1u);
  EXPECT_EQ(Logged("writing to the data folder works again"), 1u);
  EXPECT_EQ(status_.OksLocal, 1);

  // The sweep finds the check already queued: nothing twice.
  poller_->sweep(stop_.get_token());
  EXPECT_EQ(Logged("closed check spooled"), 1u);
}

// At the spool's cap nothing queued is touched and the tracked set is not stored; what does
// not fit in memory either comes again from the stored tracked set once there is room, and
// the checks of orders that opened and closed in between come from the sweep.
TEST_F(PollerTest, AtTheSpoolCapRefusedEventsComeAgainWithRoomAndTheSweepFindsTheRest) {
  Poller poller({.RK7 = rk7_,
                 .State = *store_,
                 .Spool = *spool_,
                 .Cfg = cfg_,
                 .Status = status_,
                 .Clock = clock_,
                 .Log = log::Logger(logs_),
                 .MaxHeldItems = 1});
  spool::Limits limits;
  spool_->SetLimits([&] { return limits; });
  const std::string a = OpenStamped("R-1");
  ASSERT_TRUE(poller.pollOnce(stop_.get_token()));
  const auto before = PendingIDs();
  const auto tracked_before = Tracked();
  ASSERT_TRUE(tracked_before.contains(KeyOf(a)));
  limits.MaxPendingBytes = spool_->PendingBytes();

  // While full: a's bill and close, b opens and closes, c opens and stays.
  rk7_.With([&](auto& r) { return r.AddDish(a, "101") && r.PrintBill(a); });
  ASSERT_TRUE(poller.pollOnce(stop_.get_token()));
  const std::string b = OpenStamped("R-2"), c = OpenStamped("R-3");
  rk7_.With([&](auto& r) { return r.AddDish(b, "101"); });
  ASSERT_TRUE(poller.pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) { return r.CloseOrder(a) && r.CloseOrder(b); });
  ASSERT_TRUE(poller.pollOnce(stop_.get_token()));
  poller.sweep(stop_.get_token());

  EXPECT_EQ(PendingIDs(), before) << "nothing new fits and nothing queued is dropped";
  EXPECT_LE(spool_->PendingBytes(), limits.MaxPendingBytes);
  EXPECT_EQ(Tracked(), tracked_before) << "the tracked set is not stored while full";
  const std::string full = "the spool is full: new events are held in memory until there is room";
  EXPECT_EQ(Logged(full), 1u);
  EXPECT_EQ(Attr(full, "limit"), "CAP");
  EXPECT_EQ(Logged("the data folder is full: events are held in memory until there is space"), 0u);
  ASSERT_TRUE(status_.SpoolFullError);
  EXPECT_THAT(*status_.SpoolFullError, ::testing::StartsWith("spool: full: "));
  EXPECT_FALSE(status_.SpoolFloor);
  EXPECT_EQ(status_.Faults, 0);

  limits.MaxPendingBytes = 0;  // the backend took the queue
  ASSERT_TRUE(poller.pollOnce(stop_.get_token()));
  EXPECT_EQ(Logged("the spool has room again"), 1u);
  EXPECT_FALSE(status_.SpoolFullError);
  EXPECT_EQ(status_.SpoolRooms, 1);
  auto ids = PendingIDs();
  EXPECT_THAT(ids, Contains("orders:" + a + ":ORDER_CLOSED"));
  EXPECT_THAT(ids, Contains("check:" + a));
  EXPECT_THAT(ids, Contains("orders:" + c + ":ORDER_OPENED"));
  EXPECT_THAT(ids, Not(Contains("check:" + b))) << "b never was tracked: the sweep's to find";
  EXPECT_FALSE(Tracked().contains(KeyOf(a)));
  EXPECT_TRUE(Tracked().contains(KeyOf(c)));

  poller.sweep(stop_.get_token());
  ids = PendingIDs();
  EXPECT_THAT(ids, Contains("check:" + b));
  EXPECT_THAT(ids, Contains("orders:" + b + ":ORDER_CLOSED"));
  EXPECT_EQ(Logged("closed check spooled"), 2u) << "each check once";
}

// Items beyond the bound are left to later polls, the bound logged once; those held are all
// queued later.
TEST_F(PollerTest, HeldItemsAreBoundedAndTheBoundIsLoggedOnce) {
  Poller poller({.RK7 = rk7_,
                 .State = *store_,
                 .Spool = *spool_,
                 .Cfg = cfg_,
                 .Status = status_,
                 .Clock = clock_,
                 .Log = log::Logger(logs_),
                 .MaxHeldItems = 2});
  fsys_.FailPath(platform::FsOp::kCreate, "pending", ENOSPC);
  const std::string a = OpenStamped("R-1"), b = OpenStamped("R-2"), c = OpenStamped("R-3");
  ASSERT_TRUE(poller.pollOnce(stop_.get_token()));
  ASSERT_TRUE(poller.pollOnce(stop_.get_token()));
  const std::string bound =
      "too many events held in memory, leaving new ones to later polls until the spool can be "
      "written";
  EXPECT_EQ(Logged(bound), 1u);
  EXPECT_EQ(Attr(bound, "limit"), "2");

  // The held ones are queued first; the one beyond the bound comes again from its order.
  fsys_.ClearFaults();
  ASSERT_TRUE(poller.pollOnce(stop_.get_token()));
  EXPECT_THAT(PendingIDs(),
              UnorderedElementsAre("orders:" + a + ":ORDER_OPENED", "orders:" + b + ":ORDER_OPENED",
                                   "orders:" + c + ":ORDER_OPENED"));
}

// The discount applier looks at the orders each poll read, also while the spool is full.
TEST_F(PollerTest, DiscountApplierLooksAtTheOrdersOfAStoredPollOnly) {
  class Mirror : public TermsSource {
   public:
    std::optional<discount::Terms> TermsFor(std::string_view, std::string_view code) override {
      if (code != "RC-77") return std::nullopt;
      discount::Terms t;
      t.ReservationCode = "RC-77";
      t.Eligible = true;
      t.Percent = 10;
      return t;
    }
  } mirror;
  config::Remote remote;
  remote.DiscountCode = "10";
  cfg_.SetRemote(remote);
  DiscountApplier applier({.RK7 = rk7_, .Terms = mirror, .Cfg = cfg_, .Log = log::Logger(logs_)});
  Poller poller({.RK7 = rk7_,
                 .State = *store_,
                 .Spool = *spool_,
                 .Cfg = cfg_,
                 .Status = status_,
                 .Clock = clock_,
                 .Log = log::Logger(logs_),
                 .Discount = &applier});
  const std::string guid = OpenStamped();
  rk7_.With([&](auto& r) { return r.AddDish(guid, "101"); });  // 450.00

  // A spool that cannot be written does not keep the discount from the guest.
  fsys_.FailPath(platform::FsOp::kWrite, "ORDER_OPENED", ENOSPC);
  ASSERT_TRUE(poller.pollOnce(stop_.get_token()));
  EXPECT_THAT(rk7_.TakeRequests(), Contains("SaveOrder"));
  rk7_.With([&](sim::rk7::Restaurant& r) {
    const auto& lines = r.FindOrder(guid)->discounts;
    EXPECT_EQ(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].amount, 4500);
    }
    return true;
  });
  EXPECT_EQ(Logged("discount applied to order"), 1u);
}

// A mirror that books 10 % for every reservation code.
class TenPercent : public TermsSource {
 public:
  std::optional<discount::Terms> TermsFor(std::string_view, std::string_view code) override {
    discount::Terms t;
    t.ReservationCode = std::string(code);
    t.Eligible = true;
    t.Percent = 10;
    return t;
  }
};

class PollerWithApplierTest : public PollerTest {
 protected:
  void SetUp() override {
    PollerTest::SetUp();
    config::Remote remote;
    remote.DiscountCode = "10";
    cfg_.SetRemote(remote);
    applier_ = std::make_unique<DiscountApplier>(DiscountApplier::Deps{
        .RK7 = rk7_, .Terms = mirror_, .Cfg = cfg_, .Log = log::Logger(logs_)});
    poller_ = std::make_unique<Poller>(Poller::Deps{.RK7 = rk7_,
                                                    .State = *store_,
                                                    .Spool = *spool_,
                                                    .Cfg = cfg_,
                                                    .Status = status_,
                                                    .Clock = clock_,
                                                    .Log = log::Logger(logs_),
                                                    .Discount = applier_.get()});
  }
  std::vector<Kopecks> Lines(const std::string& guid) {
    return rk7_.With([&](sim::rk7::Restaurant& r) {
      std::vector<Kopecks> out;
      for (const auto& l : r.FindOrder(guid)->discounts) out.push_back(l.amount);
      return out;
    });
  }
  size_t Count(const std::vector<std::string>& requests, std::string_view cmd) {
    return static_cast<size_t>(std::ranges::count(requests, cmd));
  }

  TenPercent mirror_;
  std::unique_ptr<DiscountApplier> applier_;
};

// gross - discounts + markups = amount, with each line where the backend expects it: the
// service charge among the markups, bonus points among the payments.
TEST_F(PollerTest, TheClosedCheckAddsUpWithMarkupsAndBonusPayments) {
  const std::string guid = OpenStamped();
  rk7_.With([&](sim::rk7::Restaurant& r) {
    return r.AddDish(guid, "101") && r.AddDiscount(guid, "12", 1000) &&
           r.AddDiscount(guid, "10", 4500) && r.AddDiscount(guid, "15", 5000);
  });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) { return r.CloseOrder(guid); });  // 400.00 in cash
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(Pending()["check:" + guid],
            R"({"posReserveRef":"R-77","amount":450.00,"grossAmount":450.00,"externalRef":")" +
                guid +
                R"(","payments":[{"amount":400.00,"typeName":"Наличные"},)"
                R"({"amount":50.00,"typeName":"Оплата бонусами"}],)"
                R"("discounts":[{"amount":45.00,"typeName":"Бронь: сумма","typeCode":"10"}],)"
                R"("markups":[{"amount":45.00,"typeName":"Обслуживание 10%","typeCode":"12"}],)"
                R"("operator":{"code":"2","name":"Иванова Анна","station":"Касса 1"}})");
}

// A deposit covering the running total is not the end of the order: the till's finished flag
// is, and the check is the real one.
TEST_F(PollerTest, ADepositCoveringTheRunningTotalDoesNotCloseTheOrder) {
  const std::string guid = OpenStamped();
  rk7_.With([&](auto& r) { return r.AddDish(guid, "101") && r.Pay(guid, "Депозит", 50000); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) { return r.AddDish(guid, "103"); });  // 600.00 now
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_FALSE(Pending().contains("orders:" + guid + ":ORDER_CLOSED"));
  EXPECT_TRUE(Tracked().contains(KeyOf(guid)));

  rk7_.With([&](auto& r) { return r.CloseOrder(guid); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(Pending()["check:" + guid],
              ::testing::HasSubstr(R"("amount":600.00,"grossAmount":600.00,)"
                                   R"("externalRef":")" +
                                   guid +
                                   R"(","payments":[{"amount":500.00,"typeName":"Депозит"},)"
                                   R"({"amount":100.00,"typeName":"Наличные"}])"));
  EXPECT_EQ(Logged("closed check spooled"), 1u);
}

// One order, one check: an order moved to another visit keeps its check, and a visit number
// the till hands out again drops no other order's check.
TEST_F(PollerTest, AMovedOrderAndARepeatedVisitNumberEachKeepTheirOneCheck) {
  const std::string moved = OpenStamped("R-1", "");
  const std::string old_key = KeyOf(moved);
  rk7_.With([&](auto& r) { return r.AddDish(moved, "101"); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) { return r.MoveOrder(moved); });
  const std::string new_key = KeyOf(moved);
  ASSERT_NE(new_key, old_key);
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_FALSE(Tracked().contains(old_key)) << "dropped, without an event";
  EXPECT_TRUE(Tracked().contains(new_key));
  EXPECT_THAT(PendingIDs(), ElementsAre("orders:" + moved + ":ORDER_OPENED"));
  rk7_.With([&](auto& r) { return r.CloseOrder(moved); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));

  // Another order under the very same key (the till numbered visits from 1 again).
  const std::string again = OpenStamped("R-2", "");
  rk7_.With([&](sim::rk7::Restaurant& r) {
    r.visits.back().id = std::stoll(new_key.substr(1, new_key.find(':') - 1));
    return r.AddDish(again, "103");
  });
  ASSERT_EQ(KeyOf(again), new_key);
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) { return r.CloseOrder(again); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));

  auto pending = Pending();
  EXPECT_THAT(pending["check:" + moved], ::testing::HasSubstr(R"("amount":450.00,)"));
  EXPECT_THAT(pending["check:" + again], ::testing::HasSubstr(R"("amount":150.00,)"));
  EXPECT_EQ(Logged("closed check spooled"), 2u);
  EXPECT_FALSE(pending.contains("orders:" + moved + ":ORDER_GONE"));
}

// Checks queued before the id was the order's guid are still known to the sweep.
TEST_F(PollerTest, ACheckQueuedUnderTheOrderKeyIsNotQueuedAgain) {
  const std::string guid = OpenStamped("R-9", "");
  const std::string key = KeyOf(guid);
  rk7_.With([&](auto& r) { return r.AddDish(guid, "102") && r.CloseOrder(guid); });
  ASSERT_TRUE(spool_->EnqueueRaw("check", "check:" + key, R"({"amount":520.00})"));
  poller_->sweep(stop_.get_token());
  EXPECT_THAT(PendingIDs(), ElementsAre("check:" + key));
}

TEST_F(PollerTest, GuestCountsBeyondTheWireRangeArePinnedToIt) {
  const std::string guid = OpenStamped();
  rk7_.With([&](sim::rk7::Restaurant& r) { return r.FindOrder(guid)->guests = 5'000'000'000; });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(Pending()["orders:" + guid + ":ORDER_OPENED"],
              ::testing::HasSubstr(R"("guests":2147483647,)"));
}

// RK7's refusal of a lookup does not say why; the whole order list settles what became of the
// order, and while that list cannot be read either the order stays tracked.
TEST_F(PollerTest, ARefusedLookupIsSettledFromTheWholeOrderList) {
  struct Case {
    std::string Name;
    std::function<void(sim::rk7::Restaurant&, const std::string&)> Arrange;
    bool FullListDown;
    std::string Expect;  // the pending event id suffix, "" for none
    std::string Reason;
  };
  const std::vector<Case> cases = {
      {"finished", [](auto& r, const std::string& g) { r.CloseOrder(g); }, false, "ORDER_CLOSED",
       ""},
      {"deleted",
       [](auto& r, const std::string& g) {
         r.shape.list_deleted = true;
         r.DeleteOrder(g);
       },
       false, "ORDER_GONE", "VOIDED"},
      {"absent", [](auto& r, const std::string& g) { r.RemoveOrder(g); }, false, "ORDER_GONE",
       "VANISHED"},
      {"full list down", [](auto& r, const std::string& g) { r.CloseOrder(g); }, true, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string ref = "R-" + std::to_string(++n);
    const std::string guid = OpenStamped(ref, "");
    const std::string key = KeyOf(guid);
    rk7_.With([&](auto& r) { return r.AddDish(guid, "101"); });
    ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
    rk7_.With([&](sim::rk7::Restaurant& r) {
      r.FindOrder(guid)->refuse_lookup = true;
      c.Arrange(r, guid);
      return true;
    });
    if (c.FullListDown) rk7_.FailNext("GetOrderList(all)", kDown);
    ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
    auto pending = Pending();
    if (c.Expect.empty()) {
      EXPECT_TRUE(Tracked().contains(key));
      EXPECT_FALSE(pending.contains("orders:" + guid + ":ORDER_CLOSED"));
      EXPECT_FALSE(pending.contains("orders:" + guid + ":ORDER_GONE"));
      // Settled at the next poll, once the list can be read.
      ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
      EXPECT_TRUE(Pending().contains("orders:" + guid + ":ORDER_CLOSED"));
    } else {
      const std::string event = pending["orders:" + guid + ":" + c.Expect];
      ASSERT_FALSE(event.empty());
      if (!c.Reason.empty()) {
        EXPECT_THAT(event, ::testing::HasSubstr(R"("reason":")" + c.Reason + "\""));
      }
      EXPECT_FALSE(pending.contains("orders:" + guid + ":ORDER_GONE") &&
                   pending.contains("orders:" + guid + ":ORDER_CLOSED"));
      EXPECT_FALSE(Tracked().contains(key));
    }
    if (c.Expect == "ORDER_CLOSED" || c.Expect.empty()) {
      EXPECT_THAT(Pending()["check:" + guid], ::testing::HasSubstr(R"("amount":450.00,)"));
    }
  }
}

// A tracked order the open list keeps showing, finished, while its lookup is refused: the row
// settles it.
TEST_F(PollerTest, ATrackedRowShownFinishedIsSettledFromTheRowWhenItsLookupIsRefused) {
  const std::string guid = OpenStamped();
  rk7_.With([&](auto& r) { return r.AddDish(guid, "101"); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](sim::rk7::Restaurant& r) {
    r.shape.finished_in_open_list = true;
    r.FindOrder(guid)->refuse_lookup = true;
    return r.CloseOrder(guid);
  });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_TRUE(Pending().contains("orders:" + guid + ":ORDER_CLOSED"));
  EXPECT_THAT(Pending()["check:" + guid], ::testing::HasSubstr(R"("amount":450.00,)"));
  EXPECT_FALSE(Tracked().contains(KeyOf(guid)));
}

// A transport failure reading one order is that order's: the others go on, and it is read
// again at the next poll.
TEST_F(PollerTest, OneUnreadableOrderDoesNotStopTheOthers) {
  const std::string first = OpenStamped("R-1", "");
  const std::string second = OpenStamped("R-2", "");
  rk7_.With([&](auto& r) { return r.CloseOrder(r.Orders().front()->guid); });  // the seeded one
  ASSERT_LT(KeyOf(first), KeyOf(second));
  rk7_.FailNext("GetOrder", kDown);
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(PendingIDs(), ElementsAre("orders:" + second + ":ORDER_OPENED"));
  EXPECT_EQ(Attr("rk7 GetOrder failed for open order, the other orders go on", "key"),
            KeyOf(first));
  EXPECT_THAT(status_.Errors, IsEmpty());
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(PendingIDs(), ElementsAre("orders:" + first + ":ORDER_OPENED",
                                        "orders:" + second + ":ORDER_OPENED"));
}

// Finished rows the open list keeps showing are the sweep's, not read at every poll.
TEST_F(PollerTest, FinishedRowsOfTheOpenListAreLeftToTheSweep) {
  const std::string guid = OpenStamped();
  rk7_.With([&](sim::rk7::Restaurant& r) {
    r.shape.finished_in_open_list = true;
    return r.AddDish(guid, "101") && r.CloseOrder(guid);
  });
  rk7_.TakeRequests();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  // Only the seeded open order is read, once.
  EXPECT_EQ(std::ranges::count(rk7_.TakeRequests(), "GetOrder"), 1);
  poller_->sweep(stop_.get_token());
  EXPECT_THAT(PendingIDs(), ElementsAre("check:" + guid, "orders:" + guid + ":ORDER_CLOSED"));
}

// The same order listed twice in one list is looked at once: one discount line, not two.
TEST_F(PollerWithApplierTest, ARowListedTwiceIsHandledOnce) {
  const std::string guid = OpenStamped();
  rk7_.With([&](sim::rk7::Restaurant& r) {
    r.FindOrder(guid)->listed_twice = true;
    return r.AddDish(guid, "101");
  });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(Lines(guid), ElementsAre(4500));
  EXPECT_EQ(Logged("order event"), 1u);
}

// A SaveOrder that failed for a passing reason is tried again at the next poll, although the
// order's row did not change.
TEST_F(PollerWithApplierTest, APassingSaveOrderFailureIsRetriedAtTheNextPoll) {
  const std::string guid = OpenStamped();
  rk7_.With([&](auto& r) { return r.AddDish(guid, "101"); });
  rk7_.FailNext("SaveOrder", kDown);
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(Lines(guid), IsEmpty());
  rk7_.TakeRequests();
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  auto requests = rk7_.TakeRequests();
  EXPECT_EQ(Count(requests, "GetOrder"), 1u);
  EXPECT_EQ(Count(requests, "SaveOrder"), 1u);
  EXPECT_THAT(Lines(guid), ElementsAre(4500));
  // Settled: no more reads of the unchanged order.
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(Count(rk7_.TakeRequests(), "GetOrder"), 1u) << "the row changed once, by the line";
}

// The tracked set of the store, one order at a time, for the tests below.
class PollerStoreTest : public PollerTest {
 protected:
  // The agent starting again on the same files: a new store and poller, the same spool.
  void Restart() {
    poller_.reset();
    store_.reset();
    store_ = std::move(state::Store::Open(tmp_.path() / "state.db")).value();
    poller_ = std::make_unique<Poller>(Poller::Deps{.RK7 = rk7_,
                                                    .State = *store_,
                                                    .Spool = *spool_,
                                                    .Cfg = cfg_,
                                                    .Status = status_,
                                                    .Clock = clock_,
                                                    .Log = log::Logger(logs_)});
  }
  SysTime SeenAt(const std::string& key) { return Tracked().at(key).LastSeenAt; }

  // Declared first: the store opens its file through it.
  state::testing_util::FaultVfs vfs_;
};

// A row whose only change is the time it was last seen is written with its next other change
// or, at the latest, five minutes after the last such write; the rest is written at once.
TEST_F(PollerStoreTest, OnlyChangedRowsAreWrittenAndLastSeenAtEveryFewMinutes) {
  const std::string a = OpenStamped("R-1", ""), b = OpenStamped("R-2", "");
  const SysTime t0 = clock_.Now();
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(SeenAt(KeyOf(a)), t0);

  vfs_.Reset();
  for (int i = 0; i < 5; ++i) {
    clock_.manual.Advance(seconds(7));
    ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  }
  EXPECT_EQ(vfs_.calls(), 0) << "unchanged polls neither read nor write the store";
  EXPECT_EQ(SeenAt(KeyOf(a)), t0);

  rk7_.With([&](auto& r) { return r.PrintBill(a); });
  clock_.manual.Advance(seconds(7));
  const SysTime t1 = clock_.Now();
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_TRUE(Tracked().at(KeyOf(a)).BillPrinted);
  EXPECT_EQ(SeenAt(KeyOf(a)), t1) << "written with the change";
  EXPECT_EQ(SeenAt(KeyOf(b)), t0);

  clock_.manual.Advance(t0 + seconds(299) - clock_.Now());
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(SeenAt(KeyOf(b)), t0);
  clock_.manual.Advance(seconds(1));
  const SysTime t2 = clock_.Now();
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(SeenAt(KeyOf(a)), t2);
  EXPECT_EQ(SeenAt(KeyOf(b)), t2);

  // A restart goes on from the stored set: nothing is queued twice or read again.
  const auto pending = PendingIDs();
  Restart();
  rk7_.TakeRequests();
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(rk7_.TakeRequests(), Not(Contains("GetOrder")));
  EXPECT_EQ(PendingIDs(), pending);
  EXPECT_EQ(Logged("order event"), 3u);
}

// While the store cannot be written the set in memory is the base of every diff, and the
// first write that works stores all that was left out.
TEST_F(PollerStoreTest, AFullStoreKeepsTheSetInMemoryAndTheNextWriteCatchesUp) {
  const std::string a = OpenStamped("R-1", "");
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  vfs_.FailWrites(SQLITE_FULL);
  const std::string b = OpenStamped("R-2", "");
  rk7_.With([&](auto& r) { return r.AddDish(a, "101") && r.PrintBill(a); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  rk7_.With([&](auto& r) { return r.CloseOrder(a); });
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(status_.Faults, 1);
  EXPECT_TRUE(status_.DiskFull);
  EXPECT_EQ(Logged("the data folder is full: events are held in memory until there is space"), 1u);
  EXPECT_EQ(
      Attr("the data folder is full: events are held in memory until there is space", "folder"),
      tmp_.path().string());
  EXPECT_TRUE(Tracked().contains(KeyOf(a))) << "the store still holds the first poll's set";
  EXPECT_FALSE(Tracked().contains(KeyOf(b)));
  EXPECT_THAT(
      PendingIDs(),
      UnorderedElementsAre("orders:" + a + ":ORDER_OPENED", "orders:" + a + ":ORDER_OPENED:ACTIVE",
                           "orders:" + a + ":BILL_PRINTED", "orders:" + a + ":ORDER_CLOSED",
                           "check:" + a, "orders:" + b + ":ORDER_OPENED"));

  vfs_.FailWrites(SQLITE_OK);
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_EQ(status_.OksLocal, 1);
  EXPECT_EQ(Logged("writing to the data folder works again"), 1u);
  auto stored = Tracked();
  EXPECT_FALSE(stored.contains(KeyOf(a)));
  ASSERT_TRUE(stored.contains(KeyOf(b)));
  EXPECT_TRUE(stored.at(KeyOf(b)).OpenedSent);
  EXPECT_EQ(Logged("order event"), 5u) << "nothing was queued twice";
}

// A record deleted from the store by another component (a voided order) leaves the set at
// the next poll, as it would have when every poll loaded the store.
TEST_F(PollerStoreTest, ARecordDeletedFromTheStoreLeavesTheSetInMemory) {
  const std::string a = OpenStamped("R-1", "");
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  ASSERT_TRUE(store_->DeleteTracked(KeyOf(a)));
  rk7_.With([&](auto& r) { return r.RemoveOrder(a); });
  rk7_.TakeRequests();
  ASSERT_TRUE(poller_->pollOnce(stop_.get_token()));
  EXPECT_THAT(rk7_.TakeRequests(), ElementsAre("GetOrderList(open)")) << "not looked up";
  EXPECT_FALSE(Pending().contains("orders:" + a + ":ORDER_GONE"));
  EXPECT_FALSE(Tracked().contains(KeyOf(a)));
  EXPECT_EQ(status_.OpenOrders, 1);
}

// The process killed, or the power cut, at each file call of the tracked set's write, one
// run per call: the events were queued before the write, and the restarted agent, diffing
// against whatever the store kept, ends with every event queued once and the same set.
TEST_F(PollerStoreTest, ACutAtEveryCallOfTheTrackedWriteLosesNoEvent) {
  int64_t writes = 0;
  for (bool power : {false, true}) {
    for (int64_t call = 1;; ++call) {
      SCOPED_TRACE(fmt::format("{} at call {}", power ? "power cut" : "kill", call));
      vfs_.Reset();
      TempDir tmp("tavrix-poll-cut");
      SimDoer rk7;
      platform::FaultFs fsys;
      auto store = std::move(state::Store::Open(tmp.path() / "state.db")).value();
      auto spool = std::move(spool::Spool::Open(tmp.path() / "spool", clock_, fsys)).value();
      auto make = [&] {
        return std::make_unique<Poller>(Poller::Deps{.RK7 = rk7,
                                                     .State = *store,
                                                     .Spool = *spool,
                                                     .Cfg = cfg_,
                                                     .Status = status_,
                                                     .Clock = clock_,
                                                     .Log = log::Logger(logs_)});
      };
      auto open = [&](const char* ref) {
        return rk7.With([&](sim::rk7::Restaurant& r) {
          std::string guid = r.OpenOrder("3", 2);
          r.SetExtProp(guid, "posReserveRef", ref);
          return guid;
        });
      };
      const std::string a = open("R-1"), b = open("R-2");
      rk7.With([&](auto& r) { return r.AddDish(b, "103"); });
      auto poller = make();
      ASSERT_TRUE(poller->pollOnce(stop_.get_token()));
      rk7.With([&](auto& r) { return r.AddDish(a, "101") && r.PrintBill(a); });
      rk7.With([&](auto& r) { return r.CloseOrder(b); });
      const std::string c = open("R-3");

      vfs_.Reset();
      vfs_.CutAt(call);
      // The spool dies with the process: nothing queued after the cut reaches it.
      vfs_.OnCut([&] { fsys.CutPowerBefore(1); });
      ASSERT_TRUE(poller->pollOnce(stop_.get_token()));
      const bool cut = vfs_.cut();
      writes = std::max(writes, vfs_.calls());
      poller.reset();
      store.reset();
      if (power) vfs_.LoseUnflushed();
      vfs_.Reset();
      fsys.PowerCut();

      store = std::move(state::Store::Open(tmp.path() / "state.db")).value();
      poller = make();
      ASSERT_TRUE(poller->pollOnce(stop_.get_token()));
      auto items = spool->Pending();
      ASSERT_TRUE(items);
      std::vector<std::string> ids;
      for (const spool::Item& item : *items) ids.push_back(item.ID);
      EXPECT_THAT(
          ids, UnorderedElementsAre(
                   "orders:" + a + ":ORDER_OPENED", "orders:" + a + ":ORDER_OPENED:ACTIVE",
                   "orders:" + a + ":BILL_PRINTED", "orders:" + b + ":ORDER_OPENED",
                   "orders:" + b + ":ORDER_CLOSED", "check:" + b, "orders:" + c + ":ORDER_OPENED"));
      auto tracked = store->TrackedOrders().value();
      std::set<std::string> refs;
      for (const auto& [key, t] : tracked) {
        if (t.PosReserveRef.empty()) continue;
        refs.insert(t.PosReserveRef);
        EXPECT_TRUE(t.OpenedSent) << key;
        EXPECT_EQ(t.BillPrinted, t.PosReserveRef == "R-1") << key;
      }
      EXPECT_THAT(refs, ElementsAre("R-1", "R-3"));
      if (!cut) break;  // the call is past the write: every call has had its cut
      ASSERT_LT(call, 200) << "the write never ends";
    }
  }
  EXPECT_GE(writes, 3) << "the write makes several file calls, each cut once";
}

// Drives Run: lets the poller reach its n-th wait, then ends that wait.
class PollerRunTest : public PollerTest {
 protected:
  void TearDown() override {
    if (runner_.joinable()) {
      runner_.request_stop();
      runner_.join();
    }
  }
  void Start() {
    runner_ = std::jthread([this](std::stop_token st) { poller_->Run(st); });
  }
  // Waits until the poller sits in its n-th wait (1-based) and returns that wait's length.
  Duration AwaitWait(size_t n) {
    bool ok = WaitUntil([&] { return clock_.Waits().size() >= n && clock_.manual.Waiters() == 1; });
    EXPECT_TRUE(ok) << "the poller never reached wait " << n;
    return ok ? clock_.Waits()[n - 1] : Duration{};
  }

  std::jthread runner_;
};

TEST_F(PollerRunTest, BacksOffWhileRK7IsDownAndReturnsToTheIntervalAfterASuccess) {
  rk7_.FailNext("GetOrderList(open)", kDown, 5);
  Start();
  std::vector<Duration> waits;
  for (size_t n = 1; n <= 7; ++n) {
    Duration d = AwaitWait(n);
    waits.push_back(d);
    if (n < 7) clock_.manual.Advance(d);
  }
  EXPECT_THAT(waits, ElementsAre(seconds(7), seconds(14), seconds(28), seconds(56), seconds(60),
                                 seconds(60), seconds(7)));
  std::vector<std::string> backoffs;
  for (size_t i = 0; i < 5; ++i) backoffs.push_back(Attr("rk7 poll failed", "backoff", i));
  EXPECT_THAT(backoffs, ElementsAre("14s", "28s", "56s", "1m0s", "1m0s"));
  EXPECT_EQ(status_.Errors.size(), 5u);
}

// A data folder that fails is no RK7 failure: polls keep their interval, and it is named once.
TEST_F(PollerRunTest, UnreadableStateDatabaseSetsOffNoBackoff) {
  ASSERT_TRUE(store_->Close());
  Start();
  std::vector<Duration> waits;
  for (size_t n = 1; n <= 4; ++n) {
    Duration d = AwaitWait(n);
    waits.push_back(d);
    if (n < 4) clock_.manual.Advance(d);
  }
  EXPECT_THAT(waits, ElementsAre(seconds(7), seconds(7), seconds(7), seconds(7)));
  EXPECT_EQ(Logged("rk7 poll failed"), 0u);
  EXPECT_EQ(Logged("cannot write to the data folder: events are held in memory until it works"),
            1u);
  EXPECT_EQ(status_.Faults, 1);
}

TEST_F(PollerRunTest, FirstPollOneIntervalAfterStartThenSweepAndAgainAfterFiveMinutes) {
  Start();
  std::vector<int> sweeps_at;  // poll number of each sweep
  for (size_t n = 1; n <= 45; ++n) {
    AwaitWait(n);
    if (n == 1) {
      EXPECT_THAT(rk7_.TakeRequests(), IsEmpty()) << "nothing before the first wait";
    }
    clock_.manual.Advance(seconds(7));
    AwaitWait(n + 1);
    for (const std::string& r : rk7_.TakeRequests()) {
      if (r == "GetOrderList(all)") sweeps_at.push_back(static_cast<int>(n));
    }
  }
  // Polls at 7 s, 14 s, ...: the sweep after the first, then after the first poll at least
  // 300 s after that one began (poll 44, at 308 s).
  EXPECT_THAT(sweeps_at, ElementsAre(1, 44));
}

// The checks of orders that opened and closed while the spool was full are the sweep's to
// find: it comes right after the first poll that finds room again, not minutes later.
TEST_F(PollerRunTest, TheSweepComesAtOnceWhenTheSpoolHasRoomAgain) {
  spool_->SetLimits([] { return spool::Limits{.MinFreeBytes = 1000}; });
  fsys_.SetFreeSpace(0);
  OpenStamped();
  Start();
  std::vector<int> sweeps_at;
  for (size_t n = 1; n <= 4; ++n) {
    AwaitWait(n);
    if (n == 3) fsys_.SetFreeSpace(std::nullopt);  // before poll 3
    clock_.manual.Advance(seconds(7));
    AwaitWait(n + 1);
    for (const std::string& r : rk7_.TakeRequests()) {
      if (r == "GetOrderList(all)") sweeps_at.push_back(static_cast<int>(n));
    }
  }
  EXPECT_THAT(sweeps_at, ElementsAre(1, 3));
  EXPECT_EQ(Logged("the spool has room again"), 1u);
  EXPECT_TRUE(status_.SpoolFloor);
}

TEST_F(PollerRunTest, ReturnsWhenCancelledWhileWaiting) {
  Start();
  AwaitWait(1);
  runner_.request_stop();
  runner_.join();
  EXPECT_THAT(rk7_.TakeRequests(), IsEmpty());
}

}  // namespace
}  // namespace tavrix::poll
