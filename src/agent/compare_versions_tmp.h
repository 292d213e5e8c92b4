// Stand-in for update::CompareVersions until the update component provides it.
#pragma once

#include <string_view>

namespace tavrix::update {

// -1 when version `a` is older than `b`, 0 when equal, 1 when newer. Surrounding white space,
// one leading "v" and any "-..." or "+..." suffix are ignored; dot-separated numbers compare
// one by one, a missing or non-numeric part counting as 0.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace tavrix::update
