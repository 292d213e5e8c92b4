#include <windows.h>

#include <io.h>

#include <string>

#include "platform/console.h"
#include "platform/console_internal.h"
#include "platform/win_util_win.h"

namespace tavrix::platform {
namespace {

// Reads up to and including the line feed. The console's line editing stays on; a line
// that starts with Ctrl+Z is the end of input, as for the C library.
Result<std::string> ReadConsoleLine(HANDLE h) {
  std::wstring line;
  wchar_t buf[256];
  while (line.empty() || line.back() != L'\n') {
    DWORD n = 0;
    if (!::ReadConsoleW(h, buf, static_cast<DWORD>(std::size(buf)), &n, nullptr)) {
      return Failf("read console: {}", win::SystemErrorText(::GetLastError()));
    }
    if (n == 0) break;
    line.append(buf, n);
  }
  if (line.empty() || line.front() == L'\x1a') return Failf("read console: end of input");
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  return win::Utf8(line);
}

}  // namespace

Result<std::string> ReadLineNoEcho(std::FILE* in, std::FILE* out) {
  std::fflush(out);
  int fd = ::_fileno(in);
  HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD saved = 0;
  if (h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &saved)) {
    return internal::ReadStreamLine(in);
  }
  if (!::SetConsoleMode(h, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
    return Failf("switch off console echo: {}", win::SystemErrorText(::GetLastError()));
  }
  auto line = ReadConsoleLine(h);
  BOOL restored = ::SetConsoleMode(h, saved);
  DWORD restore_error = ::GetLastError();
  std::fputc('\n', out);
  std::fflush(out);
  if (!restored) return Failf("restore console echo: {}", win::SystemErrorText(restore_error));
  return line;
}

}  // namespace tavrix::platform
