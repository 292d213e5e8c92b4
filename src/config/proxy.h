// The proxy the agent's backend and release requests go through. The RK7 cash server is on
// the venue's own network and never goes through it (the RK7 client connects directly).
#pragma once

#include <string>
#include <string_view>

#include "config/bootstrap.h"
#include "config/secrets.h"
#include "net/http.h"

namespace tavrix::config {

// tavrix.yaml's backend.proxy with the user and password of the sealed secrets; without one,
// the machine's proxy (`system_proxy`, platform::SystemProxy(): on Windows the WinHTTP
// setting) without credentials; without that, none (libcurl's proxy variables then apply).
net::ProxySettings BackendProxy(const Bootstrap& bootstrap, const Secrets& secrets,
                                const std::string& system_proxy);

// `url` without a user and password written into it ("http://u:p@host:3128" gives
// "http://host:3128"), for logs and the console.
std::string ProxyForDisplay(std::string_view url);

// BackendProxy with the machine's proxy.
net::ProxySettings BackendProxy(const Bootstrap& bootstrap, const Secrets& secrets);

}  // namespace tavrix::config
