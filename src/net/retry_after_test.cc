#include "net/retry_after.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace tavrix::net {
namespace {

using namespace std::chrono_literals;

TEST(ParseRetryAfterTest, ReadsSecondsAndEveryHTTPDateForm) {
  // 1994-11-06T08:49:37Z, the date of the HTTP texts' examples.
  const SysTime now = *ParseRFC3339("1994-11-06T08:49:30Z");
  struct Case {
    const char* value;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"7", 7s},
      {"  120 ", 120s},
      {"0", 0s},
      {"3600", 3600s},
      {"99999999999999999999", std::chrono::seconds(int64_t{1} << 31)},  // saturates
      {"Sun, 06 Nov 1994 08:49:37 GMT", 7s},                             // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", 7s},                            // RFC 850
      {"Sun Nov  6 08:49:37 1994", 7s},                                  // asctime
      {"Sun, 06 Nov 1994 09:49:30 GMT", 1h},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},  // in the past: no pause
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"7s", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

}  // namespace
}  // namespace tavrix::net
