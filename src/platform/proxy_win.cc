#include "platform/proxy.h"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include "platform/win_util_win.h"

namespace tavrix::platform {

std::string SystemProxy() {
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetDefaultProxyConfiguration(&info)) return "";
  std::string list;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
    list = win::Utf8(info.lpszProxy);
  }
  if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
  return ProxyFromWinHttpList(list);
}

}  // namespace tavrix::platform
