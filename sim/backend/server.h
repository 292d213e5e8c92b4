// An in-process stand-in for the backend's agent API, for tests and hand testing.
//
// Plain HTTP on 127.0.0.1 (ephemeral port by default). It serves every endpoint the agent
// calls: enrollment with one-time pairing codes that issue agent tokens, check-in with a
// command queue per agent token and long-poll holding, command results, order events,
// checks, table holds, log batches and pages of discount terms. Every endpoint but
// enrollment answers 401 without a valid X-Pos-Token. Tests can program statuses, bodies and
// delays per endpoint and read back every request.
//
// Commands: a queued command stays queued and goes out with every check-in of its agent until
// a result for its id is posted, as the backend does; one with redeliver_after_result = n then
// goes out with n more check-ins. With BackendSimOptions::deliver_once a command without
// redeliveries goes out with the next check-in only. A held check-in ends at once when a command
// that was never delivered is queued; redeliveries go out when it ends.
//
// For the program and end-to-end tests the same controls are reachable over HTTP under
// "/_sim/" (not recorded, no token; a bad body answers 400):
//   POST /_sim/agents {"token"}                        accept an agent token
//   POST /_sim/agents/<token>/commands {"id","type","payload","issuedAt","redeliverAfterResult",
//                                       "raw"}         queue a command (id required); "raw",
//                                                      any JSON value, is sent as the
//                                                      command's element instead
//   POST /_sim/agents/<token>/config <config object>   sent with that agent's next check-in
//   POST /_sim/agents/<token>/config-always <object or null>
//                                                      sent with every check-in of that agent
//                                                      (after a next-check-in one); null clears
//   POST /_sim/directives <object or null>             sent with every check-in; {} or null
//                                                      clears
//   POST /_sim/checkin-hold {"ms"}                     hold a long-poll check-in at most this
//                                                      long (real time); 0 or absent: the
//                                                      agent's waitSeconds * wait_unit
//   POST /_sim/pairing-codes {"code","agentToken","venuePublicId","config"}
//   POST /_sim/terms <terms object>                    store or replace one reservation's terms
//   POST /_sim/terms/reset                             drop every stored terms object
//   POST /_sim/terms/full-resync                       the next terms page starts a full resync
//   POST /_sim/manifest {"status","body"}              what GET /releases/manifest.json answers
//                                                      (status 200 when absent; before any
//                                                      manifest is set it answers 404)
//   POST /_sim/releases {"name","file","entry","version","unsigned"}
//                                                      serve a release archive at
//                                                      GET /releases/<name> holding the file
//                                                      `file` as `entry` (default "tavrix",
//                                                      "tavrix.exe" on Windows); with a
//                                                      "version", at /releases/<version>/<name>
//                                                      with its `release.sig` beside it, signed
//                                                      with the simulator's release key (the
//                                                      test key; backend-sim --release-key)
//                                                      unless "unsigned" is true;
//                                                      answers {"url","sha256","size",
//                                                      "signatureUrl"} ("" when unsigned)
//   POST /_sim/faults {"endpoint","status","body","delayMs","times","seconds","location",
//                      "retryAfter"}
//                                                      (with "seconds" the fault answers every
//                                                      request for that long; "endpoint" is an
//                                                      EndpointName; "location" is sent as the
//                                                      Location header, for a redirect;
//                                                      "retryAfter" as the Retry-After header,
//                                                      e.g. 429 with "7")
//   DELETE /_sim/faults                                drop every fault
//   GET /_sim/requests, GET /_sim/results              JSON lists of what was received
//                                                      (a request with the "status" it was
//                                                      answered with, 0 while unanswered)
//
// The release manifest is served without a token at GET /releases/manifest.json and recorded
// as Endpoint::kManifest; release archives at GET /releases/<name>, recorded as
// Endpoint::kRelease (an unknown name answers 404).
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
#include <variant>
#include <vector>

#include "test_release_key_testing.h"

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
  kManifest,
  kRelease,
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
  std::chrono::steady_clock::time_point received;  // when the request was read
  int status = 0;  // the answer's status code; 0 until the answer is made

  // The first header of that name, ignoring ASCII case.
  std::optional<std::string> Header(std::string_view name) const;
};

// A programmed answer for one endpoint. With status 0 the request is handled normally after
// the delay; otherwise the status and body are sent as they are (no token check).
struct Fault {
  int status = 0;
  std::string body;
  std::string content_type = "application/json";
  std::string location;     // sent as the Location header when not empty (a redirect)
  std::string retry_after;  // sent as the Retry-After header when not empty
  std::chrono::milliseconds delay{0};
  int times = 1;  // requests it applies to; negative: every request until cleared
  // When set, the fault answers every request until then (`times` is not counted) and is
  // dropped after it.
  std::optional<std::chrono::steady_clock::time_point> until;
};

// One readable line per check-in, command result, order event, closed check or table-holds
// report in a request body (for the program's console), e.g.
//   checkin pos=OK pending=0 dead=0 open=2 commands=5 wait=25
//   result PING-1 OK
//   result C-7 FAILED: table 5 is busy
//   event ORDER_CLOSED ref=R-1001 code=K-1001 order={…} sum=1250.00 paid=1250.00 dedup=…
//   check ref=R-1001 amount=1250.00 gross=1250.00 payments=Наличные:1250.00
//         discounts=Бронь:125.00 markups=Обслуживание 10%:125.00 external={…}
//   (discounts and markups only when the check lists any)
//   table-holds n=2 tables=2003,2004
// A value missing from a check-in reads "-" (an absent waitSeconds reads 0). A body that does
// not parse gives one line saying so; other endpoints give none.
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
  // Delivered with this many more check-ins after its result was posted; above 0 the command
  // also stays queued until its result is posted, whatever the server's options.
  int redeliver_after_result = 0;
  // Sent as the command's element exactly, instead of one built from the fields above (a
  // malformed command); `id` still tracks it in the queue.
  std::string raw;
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
  // Deliver a command without redeliveries with the next check-in only, instead of with
  // every check-in until its result is posted.
  bool deliver_once = false;
  // Called with every recorded request and the status it was answered with, after answering
  // is decided (on the serving thread; for the program's console output).
  std::function<void(const RecordedRequest&, int status)> on_answer;
  // The Ed25519 key that signs the releases PutReleaseOf makes (base64 DER, PKCS #8): the test
  // key of tests/release-keys, which the test builds trust. Empty: releases go unsigned.
  std::string release_key = std::string(test_keys::kTestReleaseKey);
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

  // Queues a command for the agent; the next check-in of that agent takes every queued one
  // (how long it stays queued: see the top of this file). Wakes a held check-in.
  void EnqueueCommand(const std::string& token, QueuedCommand cmd);
  // The longest a long-poll check-in is held (real time); zero: the agent's waitSeconds *
  // wait_unit. A check-in without waitSeconds is never held.
  void SetCheckinHold(std::chrono::milliseconds max_hold);
  // Raw remote configuration sent with the agent's next check-in only.
  void SetNextConfig(const std::string& token, std::string raw_config);
  // Raw remote configuration sent with every check-in of the agent, unless a next-check-in one
  // is due (empty: none), as a backend that always sends the current configuration does.
  void SetConfigAlways(const std::string& token, std::string raw_config);
  // Raw directives object sent with every check-in (empty: none).
  void SetDirectives(std::string raw_directives);

  // Stores or replaces the terms of one reservation (a raw Terms object with "revision" and
  // "reservationCode"). The terms page answers those with a revision above `since`, by
  // revision, at most `limit` of them.
  void PutTerms(const std::string& raw_terms);
  // Makes the next terms page start a full resync: it answers from revision 0 whatever its
  // `since` and carries "fullResync": true; the pages after it follow the agent's cursor as
  // usual, so a resync larger than `limit` spans several pages.
  void RequestFullResync();
  // Drops every stored terms object; later puts keep the revisions they carry.
  void ResetTerms();

  // What GET /releases/manifest.json answers (before the first call: 404).
  void SetManifest(int status, std::string body);

  // Serves `bytes` at GET /releases/<name> (`name` may hold folders: "0.9.0/release.sig").
  void PutRelease(const std::string& name, std::string bytes);
  struct Release {
    std::string url;     // where the agent downloads it
    std::string sha256;  // lower-case hex
    size_t size = 0;
    std::string signature_url;  // its release.sig; empty when unsigned
  };
  // Builds a zip archive holding the file `file` as the entry `entry` and serves it as
  // PutRelease does; an error text when the file cannot be read or zipped. With a `version`
  // the archive is served at /releases/<version>/<name> and, when `sign` is true and the
  // simulator has a release key, its signature at /releases/<version>/release.sig.
  std::variant<Release, std::string> PutReleaseOf(const std::string& name, const std::string& file,
                                                  const std::string& entry,
                                                  const std::string& version = "",
                                                  bool sign = true);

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
  struct Pending {
    QueuedCommand cmd;
    bool delivered = false;
    bool answered = false;  // a result for its id was posted
    int left = 0;           // deliveries still owed after the result
  };
  // Records a posted result and settles the commands it answers. Requires mu_.
  void AnswerCommand(const std::string& token, const std::string& command_id);

  std::chrono::milliseconds max_hold_{0};
  std::map<std::string, std::deque<Pending>> queues_;
  std::map<std::string, std::string> next_config_;
  std::map<std::string, std::string> always_config_;
  std::string directives_;
  std::map<std::string, std::pair<int64_t, std::string>> terms_;  // code -> (revision, raw)
  bool full_resync_ = false;
  std::map<std::string, std::string> releases_;  // by name
  int manifest_status_ = 404;
  std::string manifest_body_ = R"({"error":"no manifest"})";
  std::string log_response_;
  std::map<Endpoint, std::deque<Fault>> faults_;
  std::vector<RecordedRequest> requests_;
  std::vector<PostedResult> results_;
};

}  // namespace tavrix::sim
