// Changing this process's environment, for tests: the variables are seen by std::getenv and
// by libraries that read the system's copy, such as libcurl's proxy settings.
#pragma once

#include <stdlib.h>

#include <string>

namespace tavrix::platform {

#ifdef _WIN32
// _putenv_s changes the C library's copy and the system's one; an empty value removes the
// variable.
inline void SetEnv(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}
inline void UnsetEnv(const std::string& name) { ::_putenv_s(name.c_str(), ""); }
#else
inline void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
inline void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }
#endif

}  // namespace tavrix::platform
