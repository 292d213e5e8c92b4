#include <stdlib.h>

#include "platform/env.h"

namespace tavrix::platform {

// _putenv_s changes the C library's copy and the system's one; an empty value removes the
// variable.
void SetEnv(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

void UnsetEnv(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

}  // namespace tavrix::platform
