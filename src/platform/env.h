// This process's environment: changing its variables (seen by std::getenv and by libraries
// that read the system's copy, such as libcurl's proxy settings), and reading its arguments.
#pragma once

#include <string>
#include <vector>

namespace tavrix::platform {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The program's arguments after its own name, as UTF-8 (`argc` and `argv` are main's). On
// Windows the C runtime's argv is in the ANSI code page, where a letter outside it (a
// Cyrillic password on a machine set to another language, any on a UTF-8 one) is lost; the
// arguments are read from the wide command line instead.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace tavrix::platform
