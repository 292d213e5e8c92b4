#include "wire/terms_page.h"

#include "base/json.h"
#include "wire/wire_internal.h"

namespace tavrix::wire {

Status FromJSON(std::string_view text, ReservationTermsPage* out) {
  return json::ForEachMember(text, [&](const std::string& key, std::string_view raw) -> Status {
    if (key == "revision") return json::ReadInt(key, raw, &out->revision);
    if (key == "fullResync") return json::ReadBool(key, raw, &out->full_resync);
    if (key == "hasMore") return json::ReadBool(key, raw, &out->has_more);
    if (key == "terms") {
      return internal::ReadList(raw, &out->terms,
                                [](std::string_view item, discount::Terms* t) -> Status {
                                  if (json::IsNull(item)) return Ok();
                                  TAVRIX_ASSIGN_OR_RETURN(*t, discount::ParseTerms(item));
                                  return Ok();
                                });
    }
    return Ok();
  });
}

}  // namespace tavrix::wire
