#include <unistd.h>

#include <climits>
#include <system_error>

#include "platform/sysinfo.h"

namespace tavrix::platform {

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

std::filesystem::path ExecutableDir() {
  auto p = ExecutablePath();
  if (p.empty() || !p.has_parent_path()) return ".";
  return p.parent_path();
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string OsName() { return "linux"; }

}  // namespace tavrix::platform
