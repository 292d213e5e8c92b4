#include "platform/restart_policy.h"

#include <gtest/gtest.h>

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Each case: the times of the failures (seconds from the first) and the delay expected
// after each; 0 means the service is given up.
TEST(RestartPolicyTest, DelaysGrowToAMinuteAndFiveFailuresWithinTenMinutesGiveUp) {
  struct Case {
    const char* name;
    std::vector<int> at;
    std::vector<int> delay;
  };
  const Case cases[] = {
      {"back to back", {0, 5, 35, 95, 155}, {5, 30, 60, 60, 0}},
      {"slow failures never give up", {0, 700, 1400, 2100, 2800, 3500}, {5, 5, 5, 5, 5, 5}},
      {"old failures stop counting", {0, 5, 35, 95, 605, 640}, {5, 30, 60, 60, 60, 60}},
      {"a fifth within the window after a quiet spell",
       {0, 300, 590, 595, 599},
       {5, 30, 60, 60, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartPolicy policy;
    const auto start = std::chrono::steady_clock::time_point(1000h);
    for (size_t i = 0; i < c.at.size(); ++i) {
      auto got = policy.OnFailure(start + seconds(c.at[i]));
      EXPECT_EQ(got.value_or(seconds(0)), seconds(c.delay[i])) << "failure " << i;
    }
  }
}

}  // namespace
}  // namespace tavrix::platform
