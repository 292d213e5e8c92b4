// std::stop_token under the toolchains we ship with: a thread stopped while it waits must
// always wake up and join.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavrix::platform {
namespace {

// A stop request runs the waiter's stop callback on the stopping thread while the waiter,
// woken, unregisters the same callback; the waiter then waits for the callback to finish.
// With a lost wake-up in that hand-over the join below never returns (mingw-w64 libstdc++ 12
// without POSIX semaphores lost about one in a hundred under wine).
TEST(StopWaitTest, AThreadStoppedMidWaitAlwaysJoins) {
  constexpr int kRounds = 400;
  std::packaged_task<void()> rounds([] {
    for (int i = 0; i < kRounds; ++i) {
      std::mutex m;
      std::condition_variable_any cv;
      std::jthread waiter([&](std::stop_token st) {
        std::unique_lock lock(m);
        cv.wait(lock, st, [] { return false; });
      });
      if (i % 2 == 1) std::this_thread::yield();
    }  // ~jthread: request_stop, then join
  });
  auto done = rounds.get_future();
  std::thread runner(std::move(rounds));
  if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    // The hung thread cannot be joined or abandoned; end the program with a clear verdict.
    ADD_FAILURE() << "a stopped std::jthread never joined";
    std::fflush(stdout);
    std::_Exit(1);
  }
  runner.join();
}

}  // namespace
}  // namespace tavrix::platform
