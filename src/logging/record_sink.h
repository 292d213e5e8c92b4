// RecordSink: where the shipping handler hands log records for delivery to the backend.
#pragma once

#include <map>
#include <string>

#include "base/clock.h"

namespace tavrix::logging {

// Implemented by the log shipper. Both methods are called from every logging thread at
// once, so an implementation must be safe for concurrent use, and must not log through a
// logger that ships (it would feed its own records back to itself).
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Whether a record of `level` is wanted.
  virtual bool Enabled(int level) const = 0;
  // Takes one record. `fields` maps each attribute key (groups flattened as "group.key")
  // to the value's text.
  virtual void Ship(SysTime time, int level, const std::string& message,
                    const std::string& logger_name, std::map<std::string, std::string> fields) = 0;
};

}  // namespace tavrix::logging
