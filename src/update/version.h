// Version comparison shared by the version check and the updater.
//
// A version text is read as a list of decimal numbers: surrounding white space is trimmed,
// one leading lower-case "v" is dropped, everything from the first "-" or "+" on (pre-release
// and build suffixes) is ignored, and the rest is split at every "."; a piece that is not a
// valid decimal integer (empty, letters, out of range) counts as 0. Lists are compared
// number by number, a missing number counting as 0, so "0.8" equals "0.8.0".
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrix::update {

// -1 when `a` is older than `b`, 0 when they are equal, 1 when `a` is newer.
int CompareVersions(std::string_view a, std::string_view b);

// The numbers a version text reads as (see above); "" gives an empty list.
std::vector<int64_t> versionParts(std::string_view v);

}  // namespace tavrix::update
