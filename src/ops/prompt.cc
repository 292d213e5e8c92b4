#include "ops/prompt.h"

#include <fmt/format.h>

#include <charconv>

#include "base/text.h"
#include "platform/console.h"

namespace tavrix::ops {
std::string promptIfEmpty(Console& c, std::string_view value, std::string_view label,
                          std::string_view def) {
  if (!value.empty()) return std::string(value);
  (void)platform::WriteText(
      c.out, def.empty() ? fmt::format("{}: ", label) : fmt::format("{} [{}]: ", label, def));
  // End of input gives what was read, a read error an empty answer.
  const std::string line = platform::ReadLine(c.in).value_or("");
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
  (void)platform::WriteText(c.out, fmt::format("{}: ", label));
  auto line = platform::ReadLineNoEcho(c.in, c.out);
  return line ? *line : "";
}

}  // namespace tavrix::ops
