// Pieces of the error-report client that its tests reach.
#pragma once

#include <string_view>

#include "base/error.h"
#include "logging/sentry_client.h"

namespace tavrix::logging::internal {

// Errors never repeat the DSN text.
Result<Dsn> ParseDsn(std::string_view dsn);

}  // namespace tavrix::logging::internal
