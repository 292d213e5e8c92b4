#include "svc/supervise.h"

#include <exception>

namespace tavrix::svc {

void Supervise(std::stop_token st, const std::string& loop, const log::Logger& logger,
               const std::function<void(std::stop_token)>& op, Clock& clock) {
  while (!st.stop_requested()) {
    try {
      op(st);
    } catch (const std::exception& e) {
      logger.Error("loop panicked, restarting", {{"loop", loop}, {"panic", e.what()}});
    } catch (...) {
      logger.Error("loop panicked, restarting", {{"loop", loop}, {"panic", "unknown exception"}});
    }
    if (st.stop_requested()) return;
    logger.Warn("loop exited, restarting", {{"loop", loop}, {"delay", "5s"}});
    if (clock.Wait(st, kRestartDelay) == WaitResult::kCancelled) return;
  }
}

}  // namespace tavrix::svc
