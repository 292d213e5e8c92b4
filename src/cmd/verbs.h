// The command line: verb dispatch, usage text and the fatal exit.
#pragma once

#include <fmt/format.h>

#include <stop_token>
#include <string>
#include <vector>

namespace tavrix::cmd {

// Dispatches the first argument and returns the process exit code.
int Main(const std::vector<std::string>& args);

// Writes the message and a line end to standard error and ends the process with exit code 1
// at once; no shutdown step runs.
[[noreturn]] void FatalText(const std::string& msg);
template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  FatalText(fmt::format(f, std::forward<Args>(args)...));
}

// The agent itself: runs until `st` is stopped, then shuts down. Every start-up failure is
// fatal. `interactive` copies the log to standard output.
void RunTavrix(std::stop_token st, bool interactive);

}  // namespace tavrix::cmd
