// This process's arguments. Tests change its environment with platform/env_testing.h.
#pragma once

#include <string>
#include <vector>

namespace tavrix::platform {

// The program's arguments after its own name, as UTF-8 (`argc` and `argv` are main's). On
// Windows the C runtime's argv is in the ANSI code page, where a letter outside it (a
// Cyrillic password on a machine set to another language, any on a UTF-8 one) is lost; the
// arguments are read from the wide command line instead.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace tavrix::platform
