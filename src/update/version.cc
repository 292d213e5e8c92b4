#include "update/version.h"

#include <algorithm>

#include "base/text.h"

namespace tavrix::update {
namespace {

int64_t PieceValue(std::string_view piece) {
  int64_t n = 0;
  return text::ParseInt64(piece, &n) ? n : 0;
}

}  // namespace

std::vector<int64_t> versionParts(std::string_view v) {
  v = text::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<int64_t> parts;
  if (v.empty()) return parts;
  for (;;) {
    size_t dot = v.find('.');
    parts.push_back(PieceValue(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<int64_t> pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0;
    const int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace tavrix::update
