// Strict readers of JSON object members, shared by the remote configuration and the secrets
// decoder. Internal to the config library.
//
// Error texts name the key and the JSON type found, never the value, so a secret can't leak
// through them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrix::config::internal {

// The members of one JSON object as spans of the text it was read from; a key given twice
// keeps its last value. Valid only while that text lives.
using Object = std::map<std::string, std::string_view, std::less<>>;

// Parses `raw` (one JSON value in valid UTF-8, optionally after a byte-order mark) as an object.
// With `describe_fault` false the error says only that the text is not JSON; otherwise it
// describes the fault, quoting at most the one character found.
Result<Object> ParseObject(std::string_view raw, bool describe_fault);

// Reads `obj[key]` into `out` when present and not null.
Status ReadInt(const Object& obj, const char* key, int64_t& out);
Status ReadText(const Object& obj, const char* key, std::string& out);

}  // namespace tavrix::config::internal
