// The "discount-sync" loop: keeps a local mirror of every reservation's discount terms, so the
// discount applier decides on an order without asking the backend.
//
// Each pass pulls pages of changes since the revision cursor (up to kMaxPagesPerPass pages of
// kPageLimit records) and writes them into the store's terms buckets; the cursor lives in the
// store's "meta" bucket under "termsCursor". A page marked as a full resynchronisation
// replaces the whole mirror (in one transaction, so readers never see it empty) and resets
// the cursor to its revision, even a lower one: the backend's revisions may have started
// again, or the agent may now talk to another backend than the one the cursor came from.
// A failed fetch or store write ends the pass and keeps the mirror as it was; the next pass
// comes after the normal interval, or after the wait a 429 or 503 asked for with Retry-After
// when that is longer (at most an hour).
//
//   TermSync sync({.Backend = terms, .State = store, .Cfg = runtime, .Log = log,
//                         .Clock = clock});
//   sync.Run(stop_token);
//
// Thread-safety: Run and syncOnce belong to one thread. The objects in Deps are shared with
// other loops and must be safe for concurrent use; they must outlive the loop.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/pacing.h"
#include "config/runtime.h"
#include "state/store.h"
#include "wire/terms_page.h"

namespace tavrix::poll {

// Where the terms come from: the backend's page of changes since a revision.
class TermsPageSource {
 public:
  virtual ~TermsPageSource() = default;
  virtual Result<wire::ReservationTermsPage> FetchReservationTerms(std::stop_token st,
                                                                   int64_t since, int limit) = 0;
};

class TermSync {
 public:
  static constexpr int kPageLimit = 200;
  static constexpr int kMaxPagesPerPass = 20;
  static constexpr std::string_view kCursorKey = "termsCursor";

  struct Deps {
    TermsPageSource& Backend;
    state::Store& State;
    config::Runtime& Cfg;  // TermsSyncInterval, read before each wait
    log::Logger Log;
    ::tavrix::Clock& Clock;
  };

  explicit TermSync(Deps deps);

  // A pass at once, then one after every TermsSyncInterval; returns when `st` is cancelled
  // during a wait.
  void Run(std::stop_token st);

  // One pass. Failures are logged (a fetch failing because `st` was cancelled is not).
  void syncOnce(std::stop_token st);

  // The stored cursor; 0 when missing or unusable.
  int64_t cursor();
  // Decimal text, white space around it allowed; empty, unparsable or negative text gives 0.
  static int64_t parseCursor(std::string_view text);

 private:
  // Stores `revision` as the cursor; a failure is logged and the pass goes on.
  void putCursor(int64_t revision);

  TermsPageSource& backend_;
  state::Store& state_;
  config::Runtime& cfg_;
  log::Logger log_;
  ::tavrix::Clock& clock_;
  ServerWait wait_;  // owned by Run's thread
};

}  // namespace tavrix::poll
