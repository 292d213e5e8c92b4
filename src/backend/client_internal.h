// Pieces of the backend client that only client.cc uses, here so that its tests can reach
// them.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "backend/client.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/http.h"

namespace tavrix::backend::internal {

// One JSON exchange as an operation asks for it.
struct Call {
  std::string_view method;
  std::string path;        // appended to the base URL
  std::string_view body;   // the ready request text, sent as it is
  bool hold = false;       // the long-poll transport, without a time limit of its own
  bool with_token = true;  // the agent token header, when the token source gives one
  int retries = 0;         // attempts after the first
};

// What every copy of a Client shares: the settings and the exchange under every operation.
// Immutable after construction.
class Core {
 public:
  // `base_url` loses every trailing "/"; without a token source no token is ever sent.
  Core(std::string base_url, TokenSource token, ClientOptions opts);

  const std::string& base_url() const { return base_url_; }
  // Wall time on the client's clock (for Retry-After dates).
  SysTime Now() const { return clock_->Now(); }

  // One exchange without retry: the status and the body read.
  Result<net::Response> DoRaw(std::stop_token st, const Call& call) const;

  // The JSON call under every operation: retries transport failures, 429 and 5xx up to
  // `call.retries` times with growing pauses (not after an answer that asked for a wait with
  // Retry-After: that wait is the calling loop's to keep), turns other answers outside 2xx into
  // HTTPError, and decodes a 2xx answer with `decode` when given (the "data" envelope unwrapped).
  Status CallJSON(std::stop_token st, const Call& call,
                  const std::function<Status(std::string_view)>& decode) const;

 private:
  // The pause after failed attempt `attempt` (from 0): d/2 plus a jitter below d, where d is
  // 1 s doubled per earlier attempt, at most 30 s.
  Duration RetryPause(int attempt) const;

  std::string base_url_;
  TokenSource token_;
  Clock* clock_;
  RandomSource random_;
  std::shared_ptr<const Transport> transport_;
};

// Percent-encodes `s` as one URL path segment (unreserved characters kept).
std::string EscapePathSegment(std::string_view s);

}  // namespace tavrix::backend::internal
