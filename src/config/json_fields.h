// Strict readers of JSON object members, shared by the remote configuration and the secrets
// decoder. Internal to the config library.
//
// Error texts name the key and the JSON type found, never the value, so a secret can't leak
// through them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrix::config::internal {

// Parses `raw` as JSON that must be an object. With `describe_fault` false the error gives only
// the byte offset of the fault; otherwise the parser's description, minus the input it quotes.
Result<nlohmann::json> ParseObject(std::string_view raw, bool describe_fault);

// Reads `obj[key]` into `out` when present and not null.
Status ReadInt(const nlohmann::json& obj, const char* key, int64_t& out);
Status ReadText(const nlohmann::json& obj, const char* key, std::string& out);

}  // namespace tavrix::config::internal
