// Pieces of the log handlers that their tests reach.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tavrix::logging::internal {

// The JSON line (with its "\n") of a record; `prefix_attrs` are written before the
// record's own attributes.
std::string FormatJsonLine(const log::Record& record,
                           const std::vector<log::Attr>& prefix_attrs = {});

// The fields the sink receives for `record` under a handler holding `handler_attrs`:
// handler attributes then record attributes, a later key overwriting an earlier one,
// groups flattened as "group.member", every value as its text. A non-empty `group_prefix`
// is put before every top-level key the same way (loggers never open groups today).
std::map<std::string, std::string> ShipFields(const std::vector<log::Attr>& handler_attrs,
                                              const log::Record& record,
                                              std::string_view group_prefix = {});

}  // namespace tavrix::logging::internal
