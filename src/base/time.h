// RFC 3339 time text.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavrix {

// "2006-01-02T15:04:05Z": UTC, whole seconds (the backend wire form).
std::string FormatRFC3339(SysTime t);
// UTC with nanoseconds, trailing zeros of the fraction dropped (and the dot when the
// fraction is zero): "2006-01-02T15:04:05.5Z".
std::string FormatRFC3339Nano(SysTime t);
// Local time with milliseconds and the zone offset: "2006-01-02T18:04:05.123+03:00".
std::string FormatRFC3339LocalMillis(SysTime t);

// Parses RFC 3339 text with an optional fraction (up to nanoseconds) and a "Z" or
// "+hh:mm"/"-hh:mm" offset.
Result<SysTime> ParseRFC3339(std::string_view s);

// Compact Go-style duration text: "5s", "1m30s", "2h0m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace tavrix
