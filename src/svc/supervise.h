// Loop supervision: every long-running loop runs under Supervise, which restarts it 5
// seconds after it returns or throws, until the stop is requested.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/log.h"

namespace tavrix::svc {

inline constexpr auto kRestartDelay = std::chrono::seconds(5);

// Runs `op` until `st` is stopped. A throwing run is logged as Error "loop panicked,
// restarting"; every return before the stop is followed by Warn "loop exited, restarting"
// and a 5-second wait that ends at once on the stop. Returns only once the stop was requested.
void Supervise(std::stop_token st, const std::string& loop, const log::Logger& logger,
               const std::function<void(std::stop_token)>& op, Clock& clock = SystemClock());

}  // namespace tavrix::svc
