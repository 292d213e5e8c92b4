// The machine's own proxy setting for outbound HTTP, for a process that has no proxy
// environment (a Windows service runs as SYSTEM with none).
#pragma once

#include <string>
#include <string_view>

namespace tavrix::platform {

// On Windows the WinHTTP default proxy (what `netsh winhttp set proxy` stores), as a proxy
// URL for libcurl; empty when the machine sets none, and always empty elsewhere (there the
// usual proxy variables apply).
std::string SystemProxy();

// The proxy URL for HTTPS requests from a WinHTTP proxy list: entries separated by ';' or
// white space, each "[<scheme>=][<scheme>://]<host>[:<port>]". An "https=" entry wins, then one
// without a scheme, then "http="; a URL without a scheme gets "http://". Empty when none fits.
std::string ProxyFromWinHttpList(std::string_view list);

}  // namespace tavrix::platform
