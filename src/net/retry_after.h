// Reading the Retry-After header of an HTTP answer.
//
// Thread-safety: a pure function.
#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"

namespace tavrix::net {

// The pause a Retry-After value asks for, as of `now`: delta-seconds ("120") or an HTTP date
// (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", or the obsolete RFC 850 and asctime forms).
// A date in the past asks for no pause (zero). White space around the value is allowed; any
// other text, a negative or fractional number, an impossible date: none. Not capped here (a
// huge delta-seconds value saturates at about 68 years); callers cap it.
std::optional<Duration> ParseRetryAfter(std::string_view value, SysTime now);

}  // namespace tavrix::net
