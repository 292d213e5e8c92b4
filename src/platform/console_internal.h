// What the console readers of both systems share.
#pragma once

#include <cstdio>
#include <string>

#include "base/error.h"

namespace tavrix::platform::internal {

// One line of `in` through the C library's stream, the line end removed; a last line
// without a line feed counts; end of input before any character is an error.
Result<std::string> ReadStreamLine(std::FILE* in);

}  // namespace tavrix::platform::internal
