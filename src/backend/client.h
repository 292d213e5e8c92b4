// The agent's client of the backend's JSON API.
//
// One Client is built at start-up and shared by every loop. It knows every endpoint, sets
// the content type and the agent token on each call, retries a few calls with a jittered
// exponential back-off, maps HTTP statuses to errors and unwraps the backend's
// {"data": ..., "error": ...} envelope.
//
// Thread-safety: a Client is immutable after construction and safe for concurrent use; the
// token source and the random source must be callable from any thread. A long poll does not
// hold up other calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/pacing.h"
#include "net/http.h"
#include "wire/terms_page.h"
#include "wire/wire.h"

namespace tavrix::backend {

// The detail of an answer outside 2xx. The error text is "backend: HTTP <status>: <body>"
// with a body longer than 300 bytes cut to its first 300 bytes followed by "...". A 429 or
// 503 with a readable Retry-After carries the wait it asks for in `retry_after`.
struct HTTPError : RetryAfterDetail {
  int status_code = 0;
  std::string body;  // the whole body read (up to 8 MiB)

  HTTPError() = default;
  HTTPError(int status, std::string body) : status_code(status), body(std::move(body)) {}
  // The error value carrying this detail.
  Error ToError() const;
};

// Returns the current agent token; called on every request that carries it.
using TokenSource = std::function<std::string()>;

// Returns a uniformly random duration in [0, bound). Used for retry jitter.
using RandomSource = std::function<Duration(Duration bound)>;

// The HTTP exchange under the client. `hold` selects the long-poll client (no time limit of
// its own) instead of the ordinary one.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<net::Response> Do(std::stop_token st, const net::Request& req,
                                   bool hold) const = 0;
};

// The production transport: two net::Clients with system roots, going through `proxy` when
// its URL is set and otherwise following the proxy environment; the ordinary one limits each
// exchange to 30 seconds.
std::shared_ptr<const Transport> DefaultTransport(const net::ProxySettings& proxy = {});

struct ClientOptions {
  Clock* clock = nullptr;                      // retry pauses; SystemClock() when null
  RandomSource random;                         // retry jitter; a seeded generator when empty
  std::shared_ptr<const Transport> transport;  // DefaultTransport(proxy) when null
  net::ProxySettings proxy;                    // for the default transport only
};

// What posting one queued body produced.
struct PostResult {
  int status_code = 0;       // the HTTP status; 0 when there was no response
  std::optional<Error> err;  // a transport failure, if any
  // The wait a 429 or 503 asked for with Retry-After, not capped; none without one.
  std::optional<Duration> retry_after;
};

// The wait that answer `resp` asks for: its Retry-After when the status is 429 or 503, read
// as of `now`; none otherwise.
std::optional<Duration> AskedWait(const net::Response& resp, SysTime now);

namespace internal {
class Core;  // client_internal.h
}  // namespace internal

class Client {
 public:
  // `base_url` loses every trailing "/"; without a token source no token is ever sent.
  explicit Client(std::string base_url, TokenSource token = nullptr, ClientOptions opts = {});

  const std::string& base_url() const;

  // Exchanges a pairing code for an agent token. Never sends a token; no retry.
  Result<wire::EnrollResponse> Enroll(std::stop_token st, std::string_view pairing_code,
                                      std::string_view hostname,
                                      std::string_view agent_version) const;

  // Posts the heartbeat and returns the backend's answer. Uses the long-poll client when
  // req.wait_seconds > 0; the caller bounds it through `st`. No retry.
  Result<wire::CheckinResponse> Checkin(std::stop_token st, const wire::CheckinRequest& req) const;

  // Posts one command result; up to three attempts. The answer body is not read.
  // `payload` is raw JSON (empty: none). The command id is sent as one escaped path segment.
  Status PostCommandResult(std::stop_token st, std::string_view id, std::string_view outcome,
                           std::string_view error_text, std::string_view payload) const;

  // Posts a log batch and returns the backend's log-shipping answer. No retry.
  Result<wire::LogBatchResponse> PostLogs(std::stop_token st,
                                          const wire::LogBatchRequest& batch) const;

  // Posts the current table holds. No retry; the answer body is not read.
  Status PostTableHolds(std::stop_token st, const wire::TableHoldsRequest& req) const;

  // Reads one page of discount terms newer than revision `since`; up to two attempts. The
  // GET carries the body null.
  Result<wire::ReservationTermsPage> FetchReservationTerms(std::stop_token st, int64_t since,
                                                           int limit) const;

  // Posts a queued body as it is to the endpoint of its kind ("orders" or "check"), once,
  // without reading the answer. A body of another kind is not sent: status 400. A failure
  // to send or to read the answer gives status 0 and the error.
  PostResult PostQueued(std::stop_token st, std::string_view kind, std::string_view payload) const;

 private:
  // Shared by copies; immutable.
  std::shared_ptr<const internal::Core> core_;
};

}  // namespace tavrix::backend
