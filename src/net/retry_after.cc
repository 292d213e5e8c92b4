#include "net/retry_after.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace tavrix::net {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return true;
}

bool Lit(std::string_view s, size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

bool Month(std::string_view s, size_t& pos, int& month) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(pos, 3) == kMonths[i]) {
      month = static_cast<int>(i) + 1;
      pos += 3;
      return true;
    }
  }
  return false;
}

bool Clock(std::string_view s, size_t& pos, int& h, int& m, int& sec) {
  return Digits(s, pos, 2, h) && Lit(s, pos, ":") && Digits(s, pos, 2, m) && Lit(s, pos, ":") &&
         Digits(s, pos, 2, sec) && h <= 23 && m <= 59 && sec <= 60;
}

// Skips a day name (letters) and what follows it in the given form.
bool DayName(std::string_view s, size_t& pos) {
  size_t start = pos;
  while (pos < s.size() && ((s[pos] >= 'A' && s[pos] <= 'Z') || (s[pos] >= 'a' && s[pos] <= 'z')))
    ++pos;
  return pos - start >= 3;
}

std::optional<SysTime> ParseHTTPDate(std::string_view s) {
  int day = 0, month = 0, year = 0, h = 0, m = 0, sec = 0;
  size_t pos = 0;
  if (!DayName(s, pos)) return std::nullopt;
  size_t after_day = pos;
  if (Lit(s, pos, ", ")) {
    // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" or RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT".
    size_t p = pos;
    if (Digits(s, p, 2, day) && Lit(s, p, " ") && Month(s, p, month) && Lit(s, p, " ") &&
        Digits(s, p, 4, year) && Lit(s, p, " ") && Clock(s, p, h, m, sec) && Lit(s, p, " GMT") &&
        p == s.size()) {
    } else {
      p = pos;
      if (!(Digits(s, p, 2, day) && Lit(s, p, "-") && Month(s, p, month) && Lit(s, p, "-") &&
            Digits(s, p, 2, year) && Lit(s, p, " ") && Clock(s, p, h, m, sec) &&
            Lit(s, p, " GMT") && p == s.size())) {
        return std::nullopt;
      }
      // A two-digit year more than 50 years ahead is in the past century.
      year += year < 70 ? 2000 : 1900;
    }
  } else {
    // asctime "Sun Nov  6 08:49:37 1994".
    pos = after_day;
    if (!(Lit(s, pos, " ") && Month(s, pos, month) && Lit(s, pos, " "))) return std::nullopt;
    if (pos < s.size() && s[pos] == ' ') {
      ++pos;
      if (!Digits(s, pos, 1, day)) return std::nullopt;
    } else if (!Digits(s, pos, 2, day)) {
      return std::nullopt;
    }
    if (!(Lit(s, pos, " ") && Clock(s, pos, h, m, sec) && Lit(s, pos, " ") &&
          Digits(s, pos, 4, year) && pos == s.size())) {
      return std::nullopt;
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return SysTime(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(sec);
}

}  // namespace

std::optional<Duration> ParseRetryAfter(std::string_view value, SysTime now) {
  const std::string_view v = Trim(value);
  if (v.empty()) return std::nullopt;
  if (IsDigit(v.front())) {
    // About 68 years: far beyond any cap, and safe in nanoseconds.
    constexpr int64_t kSaturate = int64_t{1} << 31;
    int64_t secs = 0;
    for (char c : v) {
      if (!IsDigit(c)) return std::nullopt;
      secs = std::min<int64_t>(secs * 10 + (c - '0'), kSaturate);
    }
    return std::chrono::seconds(secs);
  }
  auto at = ParseHTTPDate(v);
  if (!at) return std::nullopt;
  if (*at <= now) return Duration::zero();
  return std::chrono::duration_cast<Duration>(*at - now);
}

}  // namespace tavrix::net
