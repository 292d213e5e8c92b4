// Pieces of the release-signature code shared with the generated key list and its tests.
#pragma once

#include <string_view>
#include <vector>

namespace tavrix::update::internal {

// The keys of a CMake list ("k1;k2"), empty entries left out; the views point into `list`.
std::vector<std::string_view> SplitKeyList(std::string_view list);

}  // namespace tavrix::update::internal
