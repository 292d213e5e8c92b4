// Questions to the operator at the console.
//
// Thread-safety: none; one verb owns its console.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tavrix::ops {

// Where a verb reads answers and writes prompts and reports. Prompts and answers go through
// platform/console.h: the wide console API on a Windows console, the C library's buffering
// of `in` otherwise, so line reads and the no-echo password read mix.
struct Console {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
};

// `value` when non-empty, without asking. Otherwise prints "<label> [<def>]: " (or
// "<label>: " without a default), reads one line, and returns it trimmed, or `def` when the
// trimmed answer is empty. End of input gives what was read; a read error an empty answer.
std::string promptIfEmpty(Console& c, std::string_view value, std::string_view label,
                          std::string_view def);

// Asks with the default shown in brackets (even 0) and returns the decimal integer at the
// start of the answer; `def` when there is none or it is not above 0.
int promptInt(Console& c, std::string_view label, int def);

// Prints "<label>: " and reads one line without echo when `in` is a terminal. The answer is
// returned as typed (untrimmed: a password may hold spaces); end of input gives "".
std::string promptSecret(Console& c, std::string_view label);

}  // namespace tavrix::ops
