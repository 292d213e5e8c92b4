#include "ops/prompt.h"

#include <fmt/format.h>

#include <charconv>

#include "base/text.h"
#include "platform/console.h"

namespace tavrix::ops {
namespace {

// One line up to and including the line feed; at end of input whatever was read.
std::string ReadLine(std::FILE* in) {
  std::string line;
  for (int c; (c = std::fgetc(in)) != EOF;) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (std::ferror(in)) {
    std::clearerr(in);
    return "";
  }
  return line;
}

}  // namespace

std::string promptIfEmpty(Console& c, std::string_view value, std::string_view label,
                          std::string_view def) {
  if (!value.empty()) return std::string(value);
  if (def.empty()) {
    fmt::print(c.out, "{}: ", label);
  } else {
    fmt::print(c.out, "{} [{}]: ", label, def);
  }
  std::fflush(c.out);
  const std::string line = ReadLine(c.in);
  std::string_view answer = text::TrimSpace(line);
  return std::string(answer.empty() ? def : answer);
}

int promptInt(Console& c, std::string_view label, int def) {
  const std::string answer = promptIfEmpty(c, "", label, std::to_string(def));
  // Like scanning "%d": an optional sign and the digits that follow, the rest ignored.
  int n = 0;
  const char* begin = answer.data();
  const char* end = answer.data() + answer.size();
  if (begin != end && *begin == '+') ++begin;
  auto [stop, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || n <= 0) return def;
  return n;
}

std::string promptSecret(Console& c, std::string_view label) {
  fmt::print(c.out, "{}: ", label);
  auto line = platform::ReadLineNoEcho(c.in, c.out);
  return line ? *line : "";
}

}  // namespace tavrix::ops
