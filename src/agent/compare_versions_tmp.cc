#include "agent/compare_versions_tmp.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace tavrix::update {
namespace {

std::vector<int64_t> versionParts(std::string_view v) {
  v = text::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<int64_t> parts;
  while (true) {
    const size_t dot = v.find('.');
    const std::string_view piece = v.substr(0, dot);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    parts.push_back(ec == std::errc() && end == piece.data() + piece.size() ? n : 0);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a);
  const auto pb = versionParts(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0;
    const int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace tavrix::update
