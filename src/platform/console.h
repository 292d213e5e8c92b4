// The operator's console: text out, lines in, a secret line (a password) in.
//
// Texts are UTF-8. On Windows a console gets and gives them through the wide console API,
// so em dashes and Cyrillic read right whatever the console's code page; a stream that is
// redirected (a file, a pipe) carries the UTF-8 bytes as they are.
//
// Not thread-safe: one reader of a stream at a time; one writer of a stream at a time.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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

// Writes `text` to `stream` and flushes it; what `stream` had buffered goes out first. On a
// Windows console through WriteConsoleW, otherwise byte for byte.
Status WriteText(std::FILE* stream, std::string_view text);

// Reads one line from `in` with echo, its "\n" or "\r\n" removed: on a Windows console
// through ReadConsoleW (what the operator types arrives as UTF-8), otherwise through the C
// library's stream. A last line without a line feed counts; end of input before any
// character is an error.
Result<std::string> ReadLine(std::FILE* in = stdin);

// Whether `stream` is a console (Windows) or a terminal (elsewhere).
bool IsConsole(std::FILE* stream);

}  // namespace tavrix::platform
