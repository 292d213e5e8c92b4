// The `probe` verb: a field check of an RK7 cash server before (or after) enrollment.
//
// Talks to RK7 with the given login, or, when no RK7 flag is given, with the enrolled
// installation's (host and port from tavrix.yaml, login and password from secrets.bin;
// nothing is written), and prints what the agent depends on: the server's identity, certificate
// fingerprint and clock skew; open and finished orders with their raw attributes; hall plans and
// the tables' hall linkage. With -write it also runs one CreateOrder -> ExternalProps stamp ->
// readback -> VoidOrder cycle on a single empty test order and reports what came back. Each check
// ends in a "FINDING [<name>]: <text>" line, and the run in one "summary: ..." line. When RK7 does
// not know an employee code the write cycle used, the codes it lists are shown with the flag that
// takes one.
//
// Flags: --rk7-host, --rk7-port, --rk7-login, --rk7-password, --write, --station, --creator,
// --manager, --reason, --table-ident, --table-code.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "ops/cli.h"
#include "ops/env.h"
#include "rk7/xml.h"

namespace tavrix::ops {

inline constexpr char kProbeAbout[] =
    "Check the RK7 cash server the agent depends on and print a finding for each behaviour. "
    "Without RK7 flags it uses the enrolled installation's host, port and login. Reads only, "
    "unless --write.";

struct ProbeFlags {
  std::string host = "127.0.0.1";
  int port = 15151;
  std::string login, password;
  bool rk7_given = false;  // set when any of the four RK7 flags was given
  bool write = false;
  std::string station = "1", creator = "4", manager = "2", reason = "2";
  std::string table_ident, table_code;
};
// Declares the verb's flags on `app`, bound to *f (which must outlive the parse).
void AddProbeFlags(CLI::App& app, ProbeFlags* f);

// How long the whole probe may take, and one RK7 exchange.
inline constexpr Duration kProbeDeadline = std::chrono::minutes(3);
inline constexpr Duration kProbeExchangeLimit = std::chrono::seconds(20);

// Runs the verb, writing the report to `out`. The error text is what follows "probe failed: ".
// `installation` (its folder and sealer) gives the RK7 connection when `f` names none; null:
// the flags must. `clock` times the deadline, stamps the test order and is "local now" for
// the skew; null: the system clock.
Status probe(const ProbeFlags& f, std::FILE* out, const VerbEnv* installation = nullptr,
             Clock* clock = nullptr);
// The same from the arguments after the verb; help or a flag problem goes to `out` and is
// returned as an error carrying FlagStop.
Status probe(std::span<const std::string> args, std::FILE* out, Clock* clock = nullptr,
             const VerbEnv* installation = nullptr);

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
