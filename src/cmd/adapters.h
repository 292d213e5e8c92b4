// Small adapters that join components which do not know each other: each implements one
// component's interface by calling another's. The run wiring owns the adapted objects and
// must keep them alive as long as the adapters.
#pragma once

#include <stop_token>
#include <utility>

#include "backend/client.h"
#include "checkin/health.h"
#include "commands/orders.h"
#include "logging/setup.h"
#include "logship/shipper.h"
#include "poll/applier.h"
#include "poll/holds_sender.h"
#include "poll/status_sink.h"
#include "poll/terms_sync.h"
#include "spool/pusher.h"
#include "state/store.h"

namespace tavrix::cmd {

// The poller's status sink over the shared Health record.
class HealthStatusSink : public poll::StatusSink {
 public:
  explicit HealthStatusSink(checkin::Health& health) : health_(health) {}

  void RK7Error(const Error& err) override { health_.RK7Error(err); }
  void RK7OK() override { health_.RK7OK(); }
  void SetLastPoll(SysTime at) override { health_.SetLastPoll(at); }
  void SetOpenOrders(int64_t count) override { health_.SetOpenOrders(count); }
  void LocalFault(std::string_view folder, const Error& err, bool disk_full) override {
    health_.LocalFault(folder, err, disk_full);
  }
  void LocalOK() override { health_.LocalOK(); }
  void SpoolFull(const Error& err, bool floor) override { health_.SpoolFull(err, floor); }
  void SpoolRoom() override { health_.SpoolRoom(); }

 private:
  checkin::Health& health_;
};

// The spool pusher's Sender over the backend client: a queued item's payload is posted as it
// is to the endpoint of its kind.
class BackendSpoolSender : public spool::Sender {
 public:
  explicit BackendSpoolSender(const backend::Client& client) : client_(client) {}

  spool::SendResult Send(std::stop_token st, const spool::Item& item) override {
    backend::PostResult r = client_.PostQueued(st, item.Kind, item.Payload);
    return {r.status_code, std::move(r.err), r.retry_after};
  }

 private:
  const backend::Client& client_;
};

// The holds reporter's sender over the backend client.
class BackendHoldsSender : public poll::HoldsSender {
 public:
  explicit BackendHoldsSender(const backend::Client& client) : client_(client) {}

  Status PostTableHolds(std::stop_token st, const wire::TableHoldsRequest& req) override {
    return client_.PostTableHolds(st, req);
  }

 private:
  const backend::Client& client_;
};

// The discount terms mirror's source over the backend client.
class BackendTermsSource : public poll::TermsPageSource {
 public:
  explicit BackendTermsSource(const backend::Client& client) : client_(client) {}

  Result<wire::ReservationTermsPage> FetchReservationTerms(std::stop_token st, int64_t since,
                                                           int limit) override {
    return client_.FetchReservationTerms(st, since, limit);
  }

 private:
  const backend::Client& client_;
};

// The discount applier's terms, read from the state store's mirror.
class StoreTermsSource : public poll::TermsSource {
 public:
  explicit StoreTermsSource(state::Store& store) : store_(store) {}

  std::optional<discount::Terms> TermsFor(std::string_view posReserveRef,
                                          std::string_view reservationCode) override {
    return store_.TermsFor(posReserveRef, reservationCode);
  }

 private:
  state::Store& store_;
};

// CREATE_ORDER's percent placer: the poller's discount applier.
class ApplierPercentPlacer : public commands::PercentPlacer {
 public:
  explicit ApplierPercentPlacer(poll::DiscountApplier& applier) : applier_(applier) {}

  void PlacePercent(std::stop_token st, std::string_view guid, std::string_view posReserveRef,
                    std::string_view reservationCode) override {
    applier_.PlacePercent(st, guid, posReserveRef, reservationCode);
  }

 private:
  poll::DiscountApplier& applier_;
};

// The log shipper's sender over the backend client.
class BackendLogSender : public logship::LogSender {
 public:
  explicit BackendLogSender(const backend::Client& client) : client_(client) {}

  Result<wire::LogBatchResponse> PostLogs(std::stop_token st,
                                          const wire::LogBatchRequest& req) override {
    return client_.PostLogs(st, req);
  }

 private:
  const backend::Client& client_;
};

// The log shipper's level setter: the ship level of the log set-up.
class SetupShipLevel : public logship::LevelSetter {
 public:
  explicit SetupShipLevel(logging::Setup& setup) : setup_(setup) {}

  void SetShipLevel(std::string_view text) override { setup_.SetShipLevel(text); }

 private:
  logging::Setup& setup_;
};

}  // namespace tavrix::cmd
