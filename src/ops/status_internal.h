// The pieces of the status verb, reached by its tests.
#pragma once

#include <string>

#include "ops/status.h"

namespace tavrix::ops::status::internal {

// Reads everything and works out the findings.
Report Gather(const Inputs& in);

// "OK" or "ATTENTION: <finding>; <finding>".
std::string Verdict(const Report& r);
// kExitOK without findings, kExitAttention with.
int ExitCode(const Report& r);

// The verdict line, then aligned "label: value" lines, then the log's problems one a line.
std::string FormatText(const Report& r);
// One JSON object (and a line feed) with the same facts, "verdict" and "attention".
std::string FormatJSON(const Report& r);

}  // namespace tavrix::ops::status::internal
