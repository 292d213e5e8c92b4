#include "base/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace tavrix {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Split {
  int64_t secs;   // seconds since the epoch, floored
  int64_t nanos;  // 0..999'999'999
};

Split SplitTime(SysTime t) {
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return {s, rem};
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string DatePart(int64_t secs, bool local, long* offset) {
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (local) {
    localtime_r(&tt, &tm);
    // The zone offset is the local civil time read as UTC minus the instant (tm_gmtoff is
    // not available everywhere).
    *offset =
        static_cast<long>(DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                        static_cast<unsigned>(tm.tm_mday)) *
                              86400 +
                          tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec - secs);
  } else {
    gmtime_r(&tt, &tm);
    *offset = 0;
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(SysTime t) {
  long off;
  return DatePart(SplitTime(t).secs, false, &off) + "Z";
}

std::string FormatRFC3339Nano(SysTime t) {
  Split sp = SplitTime(t);
  long off;
  std::string out = DatePart(sp.secs, false, &off);
  if (sp.nanos != 0) {
    std::string frac = fmt::format("{:09d}", sp.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string FormatRFC3339LocalMillis(SysTime t) {
  Split sp = SplitTime(t);
  long off;
  std::string out = DatePart(sp.secs, true, &off);
  out += fmt::format(".{:03d}", sp.nanos / 1'000'000);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {:?}: not RFC 3339", std::string(s)); };
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // The system clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs)
    return Failf("parsing time {:?}: out of range", std::string(s));
  return SysTime(duration_cast<SysTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem != 0) {
      int width = 0;
      for (uint64_t x = unit; x > 1; x /= 10) ++width;
      std::string f = fmt::format("{:0{}d}", rem, width);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + frac(u, 1'000) + "µs";
  if (u < 1'000'000'000) return sign + frac(u, 1'000'000) + "ms";
  uint64_t secs_total = u / 1'000'000'000;
  uint64_t h = secs_total / 3600;
  uint64_t m = (secs_total % 3600) / 60;
  std::string secs = frac(u % 60'000'000'000ULL, 1'000'000'000);
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + secs + "s";
}

}  // namespace tavrix
