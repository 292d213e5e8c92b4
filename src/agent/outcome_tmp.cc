// Stand-ins for the dispatcher's outcome helpers until dispatch.cc lands.
#include "agent/dispatch.h"
#include "rk7/errors.h"

namespace tavrix::agent {

std::string outcomeFor(const Error& err) {
  return std::string(rk7::KindOf(err) == rk7::ErrKind::kCommand ? kOutcomeFailed
                                                                : kOutcomeRetryable);
}

wire::CommandResult okWithPayload(Result<std::string> json) {
  if (!json) {
    return {std::string(kOutcomeFailed), "marshal result payload: " + json.error().text(), {}};
  }
  return {std::string(kOutcomeOK), {}, std::move(*json)};
}

}  // namespace tavrix::agent
