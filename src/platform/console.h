// Reading a secret line (a password) from the operator's console.
//
// Not thread-safe: one reader of a stream at a time.
#pragma once

#include <cstdio>
#include <string>

#include "base/error.h"

namespace tavrix::platform {

// Reads one line from `in` with the terminal's echo switched off while it is typed; the
// terminal's previous mode is restored before returning, on every path. Since the line
// feed the operator typed was not shown either, a line feed is written to `out`
// afterwards. When `in` is not a terminal (a pipe, a file) the line is read plainly and
// nothing is written. `out` is flushed first, so a prompt written to it is visible.
//
// Reads through the C library's stream, so it mixes with other line reads of the same
// stream (std::getline on std::cin included). The trailing "\n" or "\r\n" is removed; a
// last line without a line feed counts; end of input before any character is an error.
// On Windows a console gives UTF-8 whatever the console's code page.
Result<std::string> ReadLineNoEcho(std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace tavrix::platform
