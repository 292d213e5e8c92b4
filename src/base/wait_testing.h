// Waiting in tests for what another thread or process does, with a bound, so that a fault
// fails the test with a message instead of hanging it until the test runner's limit.
#pragma once

#include <chrono>
#include <thread>

namespace tavrix {

// Long enough never to be reached by a test that works, on a loaded machine too.
inline constexpr std::chrono::milliseconds kTestWaitLimit = std::chrono::seconds(20);

// Polls `cond` until it holds or `limit` passes; gives whether it held. Assert on it with
// a message saying what never happened:
//   ASSERT_TRUE(WaitUntil([&] { return runs >= 2; })) << "the loop was never restarted";
template <class F>
[[nodiscard]] bool WaitUntil(F cond, std::chrono::milliseconds limit = kTestWaitLimit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= give_up) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavrix
