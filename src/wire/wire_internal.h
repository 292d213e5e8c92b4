// Helpers shared by the record writers and readers of this folder.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "wire/wire.h"

namespace tavrix::wire::internal {

// Writes key and text unless the text is empty.
void OptString(json::Writer& w, std::string_view key, std::string_view v);
// Writes key and number unless the number is 0.
void OptInt(json::Writer& w, std::string_view key, int64_t v);
// Writes key and raw JSON unless the raw text is empty.
void OptRaw(json::Writer& w, std::string_view key, std::string_view raw);
void OptTime(json::Writer& w, std::string_view key, const std::optional<SysTime>& t);
// Writes key and number whenever present, 0 included.
void PresentInt(json::Writer& w, std::string_view key, const std::optional<int>& v);
// Writes the text, or null when absent or empty.
void NullableString(json::Writer& w, std::string_view key, const std::optional<std::string>& v);
Status RawMember(std::string_view raw, RawJSON* out);

// An always-written list: null when absent, [] when present but empty.
template <class T, class F>
void WriteList(json::Writer& w, std::string_view key, const std::optional<std::vector<T>>& list,
               F write_item) {
  w.Key(key);
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *list) write_item(w, item);
  w.EndArray();
}

// Reads a list member (null leaves `out` as it is) with `read_item` per element.
template <class T, class F>
Status ReadList(std::string_view raw, std::vector<T>* out, F read_item) {
  if (json::IsNull(raw)) return Ok();
  std::vector<T> items;
  TAVRIX_RETURN_IF_ERROR(json::ForEachElement(raw, [&](std::string_view item) -> Status {
    T value{};
    TAVRIX_RETURN_IF_ERROR(read_item(item, &value));
    items.push_back(std::move(value));
    return Ok();
  }));
  *out = std::move(items);
  return Ok();
}

}  // namespace tavrix::wire::internal
