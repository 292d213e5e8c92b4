// The `probe` verb: a field check of an RK7 cash server before (or after) enrollment.
//
// Talks to RK7 with the given login only (no file of the installation is read or written)
// and prints what the agent depends on: the server's identity, certificate fingerprint and
// clock skew; open and finished orders with their raw attributes; hall plans and the tables'
// hall linkage. With -write it also runs one CreateOrder -> ExternalProps stamp -> readback ->
// VoidOrder cycle on a single empty test order and reports what came back. Each check ends
// in a "FINDING [<name>]: <text>" line.
//
// Flags: -rk7-host, -rk7-port, -rk7-login, -rk7-password, -write, -station, -creator,
// -manager, -reason, -table-ident, -table-code.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "rk7/xml.h"

namespace tavrix::ops {

// How long the whole probe may take, and one RK7 exchange.
inline constexpr Duration kProbeDeadline = std::chrono::minutes(3);
inline constexpr Duration kProbeExchangeLimit = std::chrono::seconds(20);

// Runs the verb on `args` (the arguments after the verb), writing the report (and the usage
// after a flag error) to `out`. The error text is what follows "probe failed: ". `clock`
// times the deadline, stamps the test order and is "local now" for the skew; null: the
// system clock.
Status probe(std::span<const std::string> args, std::FILE* out, Clock* clock = nullptr);

// An element's attributes for the report: lower-cased names in ascending byte order, each
// name=<quoted value>, a value over 48 bytes cut to 48 bytes and "..." before quoting, joined
// by single spaces.
std::string attrDump(const rk7::Node& node);

// `s` escaped for a double- or single-quoted XML attribute value (& < > " ', tab and line
// ends as character references); another control character is an error.
Result<std::string> escapeAttr(std::string_view s);

// Local time minus the server's wall clock "YYYY-MM-DDThh:mm:ss" (read in the local zone),
// rounded to whole seconds, as compact duration text ("0s", "-1m5s", "2h0m0s"); empty when
// the text is not a valid wall-clock time.
std::string clockSkew(std::string_view serverWallClock, SysTime localNow);

}  // namespace tavrix::ops
