#include "config/json_fields.h"

#include <limits>

namespace tavrix::config::internal {
namespace {

// The parser's description without its "[json.exception...] " tag and without the
// "; last read: '...'" clause that quotes the input.
std::string DescribeParseError(const nlohmann::json::parse_error& e) {
  std::string_view what = e.what();
  if (auto tag_end = what.find("] ");
      what.starts_with("[json.exception") && tag_end != std::string_view::npos) {
    what.remove_prefix(tag_end + 2);
  }
  std::string out(what);
  if (auto quote = out.find("; last read: "); quote != std::string::npos) {
    auto expected = out.find("; expected ", quote);
    out.erase(quote, expected == std::string::npos ? std::string::npos : expected - quote);
  }
  return out;
}

}  // namespace

Result<nlohmann::json> ParseObject(std::string_view raw, bool describe_fault) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(raw.begin(), raw.end());
  } catch (const nlohmann::json::parse_error& e) {
    if (describe_fault) return Failf("{}", DescribeParseError(e));
    return Failf("invalid JSON at byte {}", e.byte);
  } catch (const nlohmann::json::exception&) {
    return Failf("invalid JSON");
  }
  if (!doc.is_object()) return Failf("want a JSON object, got {}", doc.type_name());
  return doc;
}

Status ReadInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Failf("\"{}\": number out of range", key);
    }
    out = static_cast<int64_t>(it->get<uint64_t>());
    return Ok();
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return Ok();
  }
  return Failf("\"{}\": want an integer, got {}", key,
               it->is_number_float() ? "a fraction" : it->type_name());
}

Status ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Failf("\"{}\": want a string, got {}", key, it->type_name());
  out = it->get<std::string>();
  return Ok();
}

}  // namespace tavrix::config::internal
