/*
 * Carries the operator's text on Windows by one of two routes, chosen on each call. A console is
 * read and written in UTF-16 through its handle and converted to or from UTF-8 here; a redirected
 * stream goes through the C library as bytes.
 */
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/console_internal.h"
#include "platform/win_util_win.h"

namespace tavrix::platform {
namespace {

// The console behind `stream`, or INVALID_HANDLE_VALUE when it is redirected.
HANDLE ConsoleOf(std::FILE* stream) {
  // _fileno treats null as an invalid parameter, so null is answered here as no console.
  const int fd = stream == nullptr ? -1 : ::_fileno(stream);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  // GetConsoleMode fails on files and pipes, which is what tells them from a console.
  if (h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return INVALID_HANDLE_VALUE;
  return h;
}

// Reads up to and including the line feed. The console's line editing stays on; a line
// that starts with Ctrl+Z is the end of input, as for the C library.
Result<std::string> ReadConsoleLine(HANDLE h) {
  std::wstring line;
  wchar_t buf[256];
  // A line longer than the buffer comes in pieces: 300 characters with "\r\n" take reads of 256
  // and 46 units, and only the second ends in a line feed.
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
  // Converted only when whole, so a surrogate pair split between two reads is joined again.
  return win::Utf8(line);
}

}  // namespace

Status WriteText(std::FILE* stream, std::string_view text) {
  // WriteConsoleW bypasses the stream's buffer, so text left there would show up after this one.
  if (std::fflush(stream) != 0) return Failf("write: {}", std::strerror(errno));
  HANDLE h = ConsoleOf(stream);
  if (h == INVALID_HANDLE_VALUE) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
      return Failf("write: {}", std::strerror(errno));
    }
    if (std::fflush(stream) != 0) return Failf("write: {}", std::strerror(errno));
    return Ok();
  }
  const std::wstring wide = win::Wide(text);
  constexpr size_t kChunk = 8192;  // the console takes large writes badly on old systems
  for (size_t at = 0; at < wide.size();) {
    // 10000 units go out as 8192 and 1808, or as 8191 and 1809 when the 8192nd is a high
    // surrogate.
    size_t n = std::min(kChunk, wide.size() - at);
    // A surrogate pair stays in one write.
    if (at + n < wide.size() && n > 1 && IS_HIGH_SURROGATE(wide[at + n - 1])) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(h, wide.data() + at, static_cast<DWORD>(n), &written, nullptr)) {
      return Failf("write console: {}", win::SystemErrorText(::GetLastError()));
    }
    // Without this check a write that takes nothing would repeat forever.
    if (written == 0) return Failf("write console: nothing written");
    at += written;
  }
  return Ok();
}

Result<std::string> ReadLine(std::FILE* in) {
  HANDLE h = ConsoleOf(in);
  if (h == INVALID_HANDLE_VALUE) return internal::ReadStreamLine(in);
  return ReadConsoleLine(h);
}

bool IsConsole(std::FILE* stream) { return ConsoleOf(stream) != INVALID_HANDLE_VALUE; }

Result<std::string> ReadLineNoEcho(std::FILE* in, std::FILE* out) {
  std::fflush(out);
  int fd = ::_fileno(in);
  HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD saved = 0;
  if (h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &saved)) {
    return internal::ReadStreamLine(in);
  }
  // Only the echo bit is cleared; line input stays as it was, since ReadConsoleLine leaves erasing
  // to the console.
  if (!::SetConsoleMode(h, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
    return Failf("switch off console echo: {}", win::SystemErrorText(::GetLastError()));
  }
  auto line = ReadConsoleLine(h);
  BOOL restored = ::SetConsoleMode(h, saved);
  // Taken before the stream calls below, which may change the last error.
  DWORD restore_error = ::GetLastError();
  std::fputc('\n', out);
  std::fflush(out);
  if (!restored) return Failf("restore console echo: {}", win::SystemErrorText(restore_error));
  return line;
}

}  // namespace tavrix::platform
