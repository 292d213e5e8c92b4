#include "poll/terms_sync.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"

namespace tavrix::poll {

TermSync::TermSync(Deps deps)
    : backend_(deps.Backend),
      state_(deps.State),
      cfg_(deps.Cfg),
      log_(std::move(deps.Log)),
      clock_(deps.Clock),
      wait_("discount terms", log_) {}

void TermSync::Run(std::stop_token st) {
  syncOnce(st);
  while (clock_.Wait(st, std::max(cfg_.TermsSyncInterval(), wait_.Remaining(clock_.Monotonic()))) !=
         WaitResult::kCancelled) {
    syncOnce(st);
  }
}

int64_t TermSync::parseCursor(std::string_view text) {
  int64_t v = 0;
  if (!text::ParseInt64(text::TrimSpace(text), &v) || v < 0) return 0;
  return v;
}

int64_t TermSync::cursor() { return parseCursor(state_.GetMeta(kCursorKey)); }

void TermSync::putCursor(int64_t revision) {
  if (auto put = state_.PutMeta(kCursorKey, std::to_string(revision)); !put) {
    log_.Warn("persisting discount cursor failed", {{"error", put.error()}});
  }
}

void TermSync::syncOnce(std::stop_token st) {
  int64_t cur = cursor();
  int64_t pulled = 0;
  for (int page_no = 0; page_no < kMaxPagesPerPass; ++page_no) {
    auto page = backend_.FetchReservationTerms(st, cur, kPageLimit);
    if (!page) {
      if (st.stop_requested()) return;
      wait_.Note(clock_.Monotonic(), RetryAfterOf(page.error()));
      log_.Warn("discount terms sync failed, keeping the existing mirror",
                {{"cursor", cur}, {"mirrored", state_.TermsCount()}, {"error", page.error()}});
      return;
    }
    wait_.Note(clock_.Monotonic(), std::nullopt, /*ok=*/true);
    for (const std::string& why : page->skipped) {
      // The page's revision still moves the cursor past it: one record the mirror cannot read
      // must not hold back every later one.
      log_.Warn("discount terms record unreadable, skipped", {{"cursor", cur}, {"error", why}});
    }
    if (auto stored = state_.PutTermsBatch(page->full_resync, page->terms); !stored) {
      // The cursor stays, so the page comes again next time.
      log_.Error("persisting discount terms failed", {{"error", stored.error()}});
      return;
    }
    // A full resynchronisation restarts the revision count from its own page: the old cursor
    // may come from before a reset or from another backend and be higher than anything the
    // backend has now.
    if (page->full_resync || page->revision > cur) {
      putCursor(page->revision);
      cur = page->revision;
    }
    pulled += static_cast<int64_t>(page->terms.size());
    if (!page->has_more) break;
  }
  if (pulled > 0) {
    log_.Info("discount mirror updated",
              {{"pulled", pulled}, {"cursor", cur}, {"mirrored", state_.TermsCount()}});
  }
}

}  // namespace tavrix::poll
