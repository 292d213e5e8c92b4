// Helpers shared by the process tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/sysinfo.h"

namespace tavrix::platform::testing {

// The test child program, built beside the test program.
inline std::filesystem::path Child() {
#ifdef _WIN32
  return ExecutableDir() / "platform_test_child.exe";
#else
  return ExecutableDir() / "platform_test_child";
#endif
}

// Polls `cond` for up to ten seconds: how the tests wait for another process.
template <class F>
bool Eventually(F cond) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tavrix::platform::testing
