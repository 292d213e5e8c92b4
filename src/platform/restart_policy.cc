#include "platform/restart_policy.h"

#include <algorithm>
#include <iterator>

namespace tavrix::platform {

std::optional<std::chrono::seconds> RestartPolicy::OnFailure(TimePoint now) {
  while (!failures_.empty() && now - failures_.front() >= kWindow) failures_.pop_front();
  failures_.push_back(now);
  const int n = Failures();
  if (n >= kMaxFailures) return std::nullopt;
  return kDelays[std::min<size_t>(static_cast<size_t>(n - 1), std::size(kDelays) - 1)];
}

}  // namespace tavrix::platform
