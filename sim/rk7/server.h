// The RK7 cash-server simulator: the XML interface over HTTPS on 127.0.0.1, a self-signed
// certificate made at start, basic authentication, windows-1251 requests, replies in UTF-8
// (as real cash servers answer) or windows-1251, a mutable restaurant, every request
// recorded, and faults on demand.
//
//   sim::rk7::Server sim;                       // seeded restaurant, login "xml"/"xml-pass"
//   ASSERT_TRUE(sim.Start());
//   auto pinner = rk7::NewPinner(sim.Fingerprint());
//   auto client = rk7::NewClient("127.0.0.1", sim.Port(), "xml", "xml-pass", pinner, 5s);
//   sim.Refuse("SaveOrder", "3053", "Discount already exists in order");
//   ... sim.Requests() ...
//
// The till's staff is reachable over HTTP on the same server under "/_sim/" (no
// authentication, never recorded), for hand testing and scripts; GUIDs in paths may be
// percent-encoded, amounts are kopecks:
//   GET  /_sim/orders                       every order: guid, visit, ident, table, sums, flags,
//                                           external properties
//   POST /_sim/orders {"table","guests","waiter"}  opens an order → {"guid","visit","ident"}
//   POST /_sim/orders/<guid>/props {"name","value"}       sets an external property
//   POST /_sim/orders/<guid>/dishes {"code","quantity"}   adds a dish (quantity 1000 = one)
//   POST /_sim/orders/<guid>/bill                         prints the bill
//   POST /_sim/orders/<guid>/pay {"amount","currency"}    takes a payment
//   POST /_sim/orders/<guid>/close {"currency"}           pays the rest and closes
//   POST /_sim/orders/<guid>/delete {"reason"}            deletes (voids) it, even when paid
//   POST /_sim/orders/<guid>/remove                       makes it vanish from every list
//   POST /_sim/orders/<guid>/move                         moves it to a new visit
//   POST /_sim/orders/<guid>/listed-twice {"on"}          GetOrderList repeats its row
//   POST /_sim/orders/<guid>/refuse-lookup {"on"}         GetOrder refuses it (server busy)
//   POST /_sim/shape {"finishedInOpenList","listDeleted"} reply knobs (ReplyShape), booleans
//   POST /_sim/orders/<guid>/discounts {"code","amount"}  adds a discount or markup line
//                                           (amount: kopecks, or percent × 100 for a percent type)
//   POST /_sim/orders/<guid>/discount-delete {"index"}    deletes the index-th discount line
//   POST /_sim/outage {"seconds"}                         stops listening for that long
//   POST /_sim/faults {"cmd","guid","times","delayMs","code","text","status","body","pass","apply"}
//                                           queues a Fault (code: an RK7 refusal with that
//                                           RK7ErrorN; pass: only the delay; apply: carry the
//                                           request out, then send the fault's reply — a reply
//                                           lost after the till acted; guid: only requests for
//                                           that order, e.g. a GetOrder that hangs)
//   DELETE /_sim/faults                                   clears every queued fault
// Unknown orders answer 404, bad bodies 400.
//
// Thread-safety: every method may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "sim/rk7/restaurant.h"
#include "sim/rk7/xml_doc.h"

namespace httplib {
class SSLServer;
}

namespace tavrix::sim::rk7 {

inline constexpr std::string_view kEndpointPath = "/rk7api/v0/xmlinterface.xml";

struct RecordedRequest;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  std::string login = "xml";
  std::string password = "xml-pass";
  bool seed = true;           // start with Restaurant::Seed(), else an empty restaurant
  bool reply_cp1251 = false;  // replies in windows-1251 instead of UTF-8
  // Present the certificate with an issuing certificate after it (leaf first).
  bool chain = false;
  // How long an idle kept-alive connection stays open. Short by default, so tests see fresh
  // connections; a till that keeps them open longer spares the agent its TLS handshakes.
  // Zero: every connection is closed after its first reply.
  int keep_alive_seconds = 2;
  // Called after each request is recorded (for the executable's console output).
  std::function<void(const RecordedRequest&)> on_request;
};

// One request as it arrived. The Authorization header's value is never kept.
struct RecordedRequest {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;  // Authorization left out
  std::string content_type;
  bool has_auth = false;         // an Authorization header was sent
  std::string user;              // basic-auth user name, when one was sent
  bool authorized = false;       // user and password matched
  std::string raw;               // the body bytes as received
  std::string encoding;          // the encoding the request declared
  std::string cmd;               // CMD of RK7CMD; empty when the body did not parse
  std::optional<XElem> command;  // the RK7CMD element, decoded to UTF-8
};

// A canned answer for the next matching requests, before authentication and the model.
struct Fault {
  std::string cmd;                     // only requests with this CMD; empty: any request
  std::string guid;                    // only requests for this order (its Order guid); empty: any
  int times = 1;                       // how many requests it answers; negative: until cleared
  std::chrono::milliseconds delay{0};  // wait before answering (ends early on Stop)
  // The reply: an RK7 refusal (code and text, HTTP 200, in the reply encoding) or raw bytes.
  bool refusal = false;
  std::string code, text;
  int status = 500;
  std::string body;
  std::string content_type = "text/html";
  // Only delay: after `delay` the request is served as usual (the other reply fields unused).
  bool pass = false;
  // The request is carried out on the restaurant as usual (when it is authorized and well
  // formed) and its reply dropped: the fault's reply goes out instead, as when a till acts
  // and the answer is lost on the way.
  bool apply = false;
};

class Server {
 public:
  explicit Server(Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the certificate (the first time only), binds and starts serving on a thread of its
  // own. After the first start the same port and certificate are used again.
  Status Start();
  // Stops serving and waits for the serving thread; pending delays and outages end at once.
  void Stop();
  // Closes the listening socket and every open connection now and listens again (same port,
  // certificate and restaurant) `d` after that, so clients see refused connections meanwhile.
  // Returns at once; the stop itself happens on a thread of its own (so a request handler may
  // call it). A second outage while one runs waits for the first to end.
  void Outage(std::chrono::milliseconds d);
  // True while the server accepts connections (false before Start, after Stop and during an
  // outage).
  bool Listening() const;

  int Port() const { return port_; }
  std::string Url() const;
  // SHA-256 of the leaf certificate's DER bytes, 64 lower-case hex digits.
  std::string Fingerprint() const;
  // The issuing certificate's fingerprint when serving a chain, else empty.
  std::string IssuerFingerprint() const;
  // Serves a fresh certificate (and issuer, when `chain`) from the next handshake on; returns
  // the new leaf fingerprint.
  Result<std::string> RotateCertificate(bool chain = false);
  // TLS handshakes that reached the certificate selection.
  int Handshakes() const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits (real time, up to `timeout`) until at least n requests were recorded.
  bool AwaitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearRequests();

  void PushFault(Fault f);
  // Shorthand: refuse the next `times` requests of `cmd` with RK7ErrorN `code` and `text`.
  void Refuse(std::string cmd, std::string code, std::string text, int times = 1);
  void ClearFaults();
  // A delay before every answer (0: none).
  void SetDelay(std::chrono::milliseconds d);
  void SetReplyCp1251(bool on);
  void SetCredentials(std::string login, std::string password);

  // Runs `f` on the restaurant under the server's lock.
  template <class F>
  auto WithRestaurant(F&& f) {
    MutexLock lock(mu_);
    return f(restaurant_);
  }

 private:
  struct Identity;
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // `peer_port`: the client's port of the connection the request came on.
  Reply Handle(const std::string& method, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& headers,
               const std::string& body, int peer_port = 0);
  Reply Control(const std::string& method, const std::string& path, const std::string& body,
                int peer_port);
  Status Listen();  // starts the HTTP server on port_ (or opts_.port the first time)
  // Stops the HTTP server and joins its thread. Open connections are shut down, except the one
  // from `spare_peer_port` (a control request's own, which must get its answer).
  void Halt(int spare_peer_port = 0);
  void StartOutage(std::chrono::milliseconds d, int spare_peer_port);
  std::string Encode(const XElem& root) const REQUIRES(mu_);
  std::string ContentType() const REQUIRES(mu_);
  bool Wait(std::chrono::milliseconds d);  // false when stopped meanwhile
  std::shared_ptr<const Identity> CurrentIdentity() const;
  static Result<std::shared_ptr<Identity>> NewIdentity(bool chain);
  static int SelectCertificate(void* ssl, void* arg);

  Options opts_;
  int port_ = 0;
  // Guards svr_ and thread_ (Listen and Halt), never held with mu_ waited on.
  Mutex serve_mu_;
  std::unique_ptr<httplib::SSLServer> svr_ GUARDED_BY(serve_mu_);
  std::thread thread_ GUARDED_BY(serve_mu_);
  Mutex outage_mu_;
  std::thread outage_thread_ GUARDED_BY(outage_mu_);

  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool listening_ GUARDED_BY(mu_) = false;
  Restaurant restaurant_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::deque<Fault> faults_ GUARDED_BY(mu_);
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){0};
  std::shared_ptr<const Identity> identity_ GUARDED_BY(mu_);
  int handshakes_ GUARDED_BY(mu_) = 0;
  // Sockets of the connections accepted since the last halt, so a halt can end kept-alive
  // connections at once instead of waiting for them to go idle.
  std::set<int> conn_fds_ GUARDED_BY(mu_);
};

}  // namespace tavrix::sim::rk7
