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

std::string ProxyForDisplay(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.substr(start, end == std::string_view::npos ? end : end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

net::ProxySettings BackendProxy(const Bootstrap& bootstrap, const Secrets& secrets) {
  return BackendProxy(bootstrap, secrets, platform::SystemProxy());
}

}  // namespace tavrix::config
