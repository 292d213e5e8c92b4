// Money: a signed count of kopecks (hundredths of a rouble), its RK7 text forms and its JSON
// form.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrix {

using Kopecks = int64_t;

// Reads an RK7 money value. After trimming: empty text is 0; a base-10 integer is taken as
// kopecks unscaled ("15000" is 150.00 roubles); otherwise a decimal number of roubles,
// rounded half away from zero to kopecks ("150.5" is 15050). Fails with
// "rk7: bad money value %q: <reason>" (a decimal comma is not a number).
Result<Kopecks> ParseKopecks(std::string_view text);

// "%d.%02d" over the magnitude, "-" in front when negative: 123456 -> "1234.56".
std::string Rubles(Kopecks k);

// The JSON form: a bare number with exactly two decimals (the Rubles text).
std::string MarshalKopecksJSON(Kopecks k);
// Reads a JSON token (number or string) of roubles: surrounding double quotes are removed,
// the rest is a decimal number rounded half away from zero. Fails with
// "rk7: bad ruble amount %q: <reason>", also for null, infinities and values beyond the
// 64-bit range.
Result<Kopecks> UnmarshalKopecksJSON(std::string_view token);

}  // namespace tavrix
