// Pieces of the RK7 client that only client.cc uses, here so that its tests can reach them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrix::rk7 {

// The most of a request or reply body that an exchange trace shows.
inline constexpr size_t kMaxTraceBytes = 65536;

// The rk7::Error for a failed transfer: a PinError anywhere in the chain gives TLS_ERROR
// "certificate pin mismatch"; a text holding "tls:", "x509:" or "certificate" (exact case)
// TLS_ERROR "TLS handshake"; anything else UNREACHABLE "transport".
::tavrix::Error classifyTransportError(::tavrix::Error failure);

// Whether any text along the chain holds "tls:", "x509:" or "certificate" (case-sensitive).
bool isTLSHandshakeError(const ::tavrix::Error& err);

// The first CMD="..." value of a request document, or empty text.
std::string commandName(std::string_view request);

// A request or reply body as loggable UTF-8: at most kMaxTraceBytes, decoded from the
// declared code page, invalid sequences replaced by U+FFFD, and a " …[truncated: N of M
// bytes]" note when it was longer.
std::string traceText(std::string_view bytes);

// `s` cut to `max` bytes with "..." appended when it was longer.
std::string truncate(std::string_view s, size_t max);

}  // namespace tavrix::rk7
