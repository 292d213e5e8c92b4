// Pieces of the log shipper that its tests reach.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "wire/wire.h"

namespace tavrix::logship::internal {

// The wire level of a record: "TRACE" below DEBUG, then "DEBUG", "INFO", "WARN", "ERROR" from
// each of those levels up.
std::string_view WireLevel(int level);

// One record in wire form; "ts" is UTC RFC 3339 with up to nine fraction digits.
wire::LogRecord MakeRecord(SysTime time, int level, std::string message, std::string logger,
                           std::map<std::string, std::string> fields);

// The pause before the next post: `interval` with no failure; after consecutive failures
// `interval` doubled once per failure, and Shipper::kMaxDelay as soon as a doubled value
// reaches it.
Duration RetryDelay(Duration interval, int failures);

}  // namespace tavrix::logship::internal
