// Changing this process's environment (seen by std::getenv and by libraries that read the
// system's copy, such as libcurl's proxy settings).
#pragma once

#include <string>

namespace tavrix::platform {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

}  // namespace tavrix::platform
