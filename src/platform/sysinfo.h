// Facts about the running process and machine.
#pragma once

#include <filesystem>
#include <string>

namespace tavrix::platform {

// Full path of the running executable; empty when it cannot be determined.
std::filesystem::path ExecutablePath();
// Directory of the running executable; "." when the path cannot be determined.
std::filesystem::path ExecutableDir();
// The machine's host name; empty on failure.
std::string HostName();
// Operating-system name as reported on the wire ("linux" or "windows").
std::string OsName();

}  // namespace tavrix::platform
