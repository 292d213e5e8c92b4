#include "wire/terms_page.h"

#include "base/json.h"

namespace tavrix::wire {

Status FromJSON(std::string_view text, ReservationTermsPage* out) {
  return json::ForEachMember(text, [&](const std::string& key, std::string_view raw) -> Status {
    if (key == "revision") return json::ReadInt(key, raw, &out->revision);
    if (key == "fullResync") return json::ReadBool(key, raw, &out->full_resync);
    if (key == "hasMore") return json::ReadBool(key, raw, &out->has_more);
    if (key == "terms") {
      if (json::IsNull(raw)) return Ok();
      std::vector<discount::Terms> terms;
      std::vector<std::string> skipped;
      TAVRIX_RETURN_IF_ERROR(json::ForEachElement(raw, [&](std::string_view item) -> Status {
        if (json::IsNull(item)) {
          terms.emplace_back();
          return Ok();
        }
        auto t = discount::ParseTerms(item);
        if (t) {
          terms.push_back(std::move(*t));
        } else {
          skipped.push_back(t.error().text());
        }
        return Ok();
      }));
      out->terms = std::move(terms);
      out->skipped = std::move(skipped);
      return Ok();
    }
    return Ok();
  });
}

}  // namespace tavrix::wire
