#include <cerrno>
#include <cstring>

#include "platform/console_internal.h"

namespace tavrix::platform::internal {

Result<std::string> ReadStreamLine(std::FILE* in) {
  std::string line;
  while (true) {
    int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in)) {
        if (errno == EINTR) {
          std::clearerr(in);
          continue;
        }
        return Failf("read standard input: {}", std::strerror(errno));
      }
      if (line.empty()) return Failf("read standard input: end of input");
      break;
    }
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tavrix::platform::internal
