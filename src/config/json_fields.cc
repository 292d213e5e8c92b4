#include "config/json_fields.h"

#include <charconv>

#include "base/json.h"
#include "base/text.h"

namespace tavrix::config::internal {
namespace {

// The JSON type of one value span, by the names the errors use.
std::string_view TypeName(std::string_view raw) {
  switch (raw.empty() ? ' ' : raw[0]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

std::string_view TrimJsonSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

const std::string_view* Find(const Object& obj, const char* key) {
  auto it = obj.find(std::string_view(key));
  if (it == obj.end() || json::IsNull(it->second)) return nullptr;
  return &it->second;
}

}  // namespace

Result<Object> ParseObject(std::string_view raw, bool describe_fault) {
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  auto fault = [&](std::string_view cause) -> Error {
    if (!describe_fault) return Error("invalid JSON");
    return Errorf("parse error: {}", cause);
  };
  // The house reader mends bad UTF-8 in texts; a document of settings or secrets must not be
  // mended into something its issuer did not write.
  if (!text::ValidUtf8(raw)) return Fail(fault("invalid UTF-8"));
  if (auto st = json::Validate(raw); !st) return Fail(fault(st.error().text()));
  std::string_view value = TrimJsonSpace(raw);
  if (TypeName(value) != "object") return Failf("want a JSON object, got {}", TypeName(value));
  Object obj;
  TAVRIX_RETURN_IF_ERROR(
      json::ForEachMember(value, [&](const std::string& key, std::string_view member) -> Status {
        obj.insert_or_assign(key, member);
        return Ok();
      }));
  return obj;
}

Status ReadInt(const Object& obj, const char* key, int64_t& out) {
  const std::string_view* raw = Find(obj, key);
  if (raw == nullptr) return Ok();
  if (TypeName(*raw) != "number") {
    return Failf("\"{}\": want an integer, got {}", key, TypeName(*raw));
  }
  if (raw->find_first_of(".eE") != std::string_view::npos) {
    return Failf("\"{}\": want an integer, got a fraction", key);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  if (ec != std::errc() || end != raw->data() + raw->size()) {
    return Failf("\"{}\": number out of range", key);
  }
  out = v;
  return Ok();
}

Status ReadText(const Object& obj, const char* key, std::string& out) {
  const std::string_view* raw = Find(obj, key);
  if (raw == nullptr) return Ok();
  if (TypeName(*raw) != "string") {
    return Failf("\"{}\": want a string, got {}", key, TypeName(*raw));
  }
  return json::ReadString(key, *raw, &out);
}

}  // namespace tavrix::config::internal
