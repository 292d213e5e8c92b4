#include <windows.h>

#include <string>

#include "platform/sysinfo.h"
#include "platform/win_util_win.h"

namespace tavrix::platform {

std::filesystem::path ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A full buffer may hold a cut-off path; try again with more room.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path ExecutableDir() {
  auto p = ExecutablePath();
  if (p.empty() || !p.has_parent_path()) return ".";
  return p.parent_path();
}

std::string HostName() {
  // The DNS host name (what `hostname` prints), else the NetBIOS computer name.
  for (auto format : {ComputerNameDnsHostname, ComputerNameNetBIOS}) {
    DWORD size = 0;
    ::GetComputerNameExW(format, nullptr, &size);
    if (size == 0) continue;
    std::wstring buf(size, L'\0');
    if (::GetComputerNameExW(format, buf.data(), &size) && size > 0) {
      buf.resize(size);
      return win::Utf8(buf);
    }
  }
  return "";
}

std::string OsName() { return "windows"; }

}  // namespace tavrix::platform
