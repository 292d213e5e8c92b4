#include "config/proxy.h"

#include "platform/proxy.h"

namespace tavrix::config {

net::ProxySettings BackendProxy(const Bootstrap& bootstrap, const Secrets& secrets,
                                const std::string& system_proxy) {
  if (!bootstrap.Backend.Proxy.empty()) {
    return {bootstrap.Backend.Proxy, secrets.ProxyUser, secrets.ProxyPassword};
  }
  // The machine's proxy was set for every program, so this installation's credentials are
  // not sent to it.
  return {system_proxy, "", ""};
}

net::ProxySettings BackendProxy(const Bootstrap& bootstrap, const Secrets& secrets) {
  return BackendProxy(bootstrap, secrets, platform::SystemProxy());
}

}  // namespace tavrix::config
