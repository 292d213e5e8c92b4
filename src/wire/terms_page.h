// One page of the reservation discount terms the agent mirrors from the backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "discount/terms.h"

namespace tavrix::wire {

struct ReservationTermsPage {
  int64_t revision = 0;  // the highest revision the page covers
  bool full_resync = false;
  bool has_more = false;
  std::vector<discount::Terms> terms;
  // Why each element of "terms" that could not be read was left out, in page order.
  std::vector<std::string> skipped;
};

// Reads a page; like the other answer readers it ignores unknown keys and reads null as
// not given. A null element of "terms" reads as empty terms; an element that cannot be read
// is left out and noted in `skipped`, so the rest of the page (and its revision) still count.
Status FromJSON(std::string_view text, ReservationTermsPage* out);

}  // namespace tavrix::wire
