#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/console_internal.h"

namespace tavrix::platform {

Status WriteText(std::FILE* stream, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    return Failf("write: {}", std::strerror(errno));
  }
  if (std::fflush(stream) != 0) return Failf("write: {}", std::strerror(errno));
  return Ok();
}

Result<std::string> ReadLine(std::FILE* in) { return internal::ReadStreamLine(in); }

bool IsConsole(std::FILE* stream) {
  const int fd = ::fileno(stream);
  return fd >= 0 && ::isatty(fd) == 1;
}

Result<std::string> ReadLineNoEcho(std::FILE* in, std::FILE* out) {
  std::fflush(out);
  int fd = ::fileno(in);
  termios saved{};
  if (fd < 0 || ::tcgetattr(fd, &saved) != 0) return internal::ReadStreamLine(in);

  termios quiet = saved;
  // ICANON stays on, so the terminal still gives whole lines and handles erasing.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return Failf("switch off terminal echo: {}", std::strerror(errno));
  }
  auto line = internal::ReadStreamLine(in);
  int restored = ::tcsetattr(fd, TCSANOW, &saved);
  int restore_errno = errno;
  std::fputc('\n', out);
  std::fflush(out);
  if (restored != 0) {
    return Failf("restore terminal echo: {}", std::strerror(restore_errno));
  }
  return line;
}

}  // namespace tavrix::platform
