// An in-process stand-in for the backend's agent API, for tests and hand testing.
//
// Plain HTTP on 127.0.0.1 (ephemeral port by default). It serves every endpoint the agent
// calls: enrollment with one-time pairing codes that issue agent tokens, check-in with a
// command queue per agent token and long-poll holding, command results, order events,
// checks, table holds, log batches and pages of discount terms. Every endpoint but
// enrollment answers 401 without a valid X-Pos-Token. Tests can program statuses, bodies and
// delays per endpoint and read back every request.
//
// For the program and end-to-end tests the same controls are reachable over HTTP under
// "/_sim/" (not recorded, no token): POST /_sim/agents {"token"}, POST
// /_sim/agents/<token>/commands {"id","type","payload","issuedAt"}, POST /_sim/pairing-codes
// {"code","agentToken","venuePublicId","config"}, POST /_sim/terms <terms object>, POST
// /_sim/faults {"endpoint","status","body","delayMs","times","seconds"} (with "seconds" the
// fault answers every request for that long), DELETE /_sim/faults, GET /_sim/requests and GET
// /_sim/results (JSON lists).
//
// Limitation: the HTTP library under it does not read a body sent with GET, so the
// recorded body of a GET is empty.
//
// Thread-safety: every method may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tavrix::sim {

enum class Endpoint {
  kEnroll,
  kCheckin,
  kCommandResult,
  kOrders,
  kChecks,
  kTableHolds,
  kLogs,
  kTerms,
  kUnknown,
};

std::string_view EndpointName(Endpoint e);

struct RecordedRequest {
  Endpoint endpoint = Endpoint::kUnknown;
  std::string method;
  std::string target;  // path and query exactly as received (not decoded)
  std::string path;    // the target before "?", not decoded
  std::string query;   // the target after "?", not decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, ignoring ASCII case.
  std::optional<std::string> Header(std::string_view name) const;
};

// A programmed answer for one endpoint. With status 0 the request is handled normally after
// the delay; otherwise the status and body are sent as they are (no token check).
struct Fault {
  int status = 0;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  int times = 1;  // requests it applies to; negative: every request until cleared
  // When set, the fault answers every request until then (`times` is not counted) and is
  // dropped after it.
  std::optional<std::chrono::steady_clock::time_point> until;
};

// One readable line per order event, closed check or table-holds report in a request body
// (for the program's console), e.g.
//   event ORDER_CLOSED ref=R-1001 code=K-1001 order={…} sum=1250.00 paid=1250.00 dedup=…
//   check ref=R-1001 amount=1250.00 gross=1250.00 payments=Наличные:1250.00 external={…}
//   table-holds n=2 tables=2003,2004
// A body that does not parse gives one line saying so; other endpoints give none.
std::vector<std::string> DescribeRequest(const RecordedRequest& rec);

struct PairingGrant {
  std::string agent_token;
  std::string venue_public_id = "venue-1";
  std::string config;  // raw JSON of an initial remote configuration; empty: none
};

struct QueuedCommand {
  std::string id;
  std::string type;
  std::string payload;  // raw JSON; empty: none
  std::string issued_at;
};

struct PostedResult {
  std::string agent_token;
  std::string command_id;  // decoded from the path
  std::string body;
};

struct BackendSimOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: ephemeral
  // Wrap every JSON answer as {"data": ..., "error": null}.
  bool envelope = false;
  // Real time that one second of a long-poll wait lasts (shorter in tests).
  std::chrono::milliseconds wait_unit{1000};
  // Called with every recorded request and the status it was answered with, after answering
  // is decided (on the serving thread; for the program's console output).
  std::function<void(const RecordedRequest&, int status)> on_answer;
};

class BackendSim {
 public:
  explicit BackendSim(BackendSimOptions opts = {});
  ~BackendSim();
  BackendSim(const BackendSim&) = delete;
  BackendSim& operator=(const BackendSim&) = delete;

  // Binds and starts serving on a thread of its own. False when the port cannot be bound.
  bool Start();
  // Stops serving; held check-ins and delays end at once. Idempotent.
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  // A one-time pairing code. An empty grant token gets a generated one.
  void AddPairingCode(const std::string& code, PairingGrant grant = {});
  // Accepts `token` as a valid agent token.
  void AddAgent(const std::string& token);
  void RemoveAgent(const std::string& token);

  // Queues a command for the agent; the next check-in of that agent takes every queued one.
  // Wakes a held check-in.
  void EnqueueCommand(const std::string& token, QueuedCommand cmd);
  // Raw remote configuration sent with the agent's next check-in only.
  void SetNextConfig(const std::string& token, std::string raw_config);
  // Raw directives object sent with every check-in (empty: none).
  void SetDirectives(std::string raw_directives);

  // Stores or replaces the terms of one reservation (a raw Terms object with "revision" and
  // "reservationCode"). The terms page answers those with a revision above `since`, by
  // revision, at most `limit` of them.
  void PutTerms(const std::string& raw_terms);
  // Makes the next terms page carry "fullResync": true.
  void RequestFullResync();

  // Raw answer of the log endpoint (default: every record accepted, shipping enabled).
  void SetLogResponse(std::string raw);

  void PushFault(Endpoint e, Fault f);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(Endpoint e) const;
  std::vector<PostedResult> Results() const;
  void ClearRequests();

  // Blocks (real time, up to `timeout`) until `n` check-ins are being held.
  bool AwaitHeld(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Blocks until at least `n` requests to `e` have arrived.
  bool AwaitRequests(Endpoint e, size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };

  void Handle(const httplib::Request& req, httplib::Response& res);
  Answer Dispatch(Endpoint e, const RecordedRequest& rec, const std::string& token,
                  const std::string& command_id);
  Answer Json(std::string body) const;
  Answer Enroll(const RecordedRequest& rec);
  Answer Checkin(const RecordedRequest& rec, const std::string& token);
  Answer Terms(const RecordedRequest& rec);
  Answer Admin(const std::string& method, const std::string& path, const std::string& body);
  std::optional<Fault> TakeFault(Endpoint e);
  // Waits up to `d` unless stopping; returns false when stopping.
  bool Pause(std::chrono::milliseconds d);

  BackendSimOptions opts_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  int held_ = 0;
  uint64_t token_seq_ = 0;
  std::map<std::string, PairingGrant> codes_;
  std::set<std::string> agents_;
  std::map<std::string, std::deque<QueuedCommand>> queues_;
  std::map<std::string, std::string> next_config_;
  std::string directives_;
  std::map<std::string, std::pair<int64_t, std::string>> terms_;  // code -> (revision, raw)
  bool full_resync_ = false;
  std::string log_response_;
  std::map<Endpoint, std::deque<Fault>> faults_;
  std::vector<RecordedRequest> requests_;
  std::vector<PostedResult> results_;
};

}  // namespace tavrix::sim
