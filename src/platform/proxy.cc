#include "platform/proxy.h"

#include <vector>

namespace tavrix::platform {

std::string ProxyFromWinHttpList(std::string_view list) {
  std::string https, plain, http;
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find_first_of("; \t\r\n", at);
    std::string_view entry = list.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (plain.empty()) plain = entry;
      continue;
    }
    const std::string_view scheme = entry.substr(0, eq);
    const std::string_view value = entry.substr(eq + 1);
    if (value.empty()) continue;
    if (scheme == "https" && https.empty()) https = value;
    if (scheme == "http" && http.empty()) http = value;
  }
  std::string chosen = !https.empty() ? https : !plain.empty() ? plain : http;
  if (!chosen.empty() && chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
  return chosen;
}

}  // namespace tavrix::platform
