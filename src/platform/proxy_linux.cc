#include "platform/proxy.h"

namespace tavrix::platform {

std::string SystemProxy() { return ""; }

}  // namespace tavrix::platform
