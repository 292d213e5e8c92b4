// The HTTPS client of the RK7 cash server's XML interface.
//
// Every RK7 command is one POST of one windows-1251 request document to
// https://<host>:<port>/rk7api/v0/xmlinterface.xml with basic authentication, and one XML
// reply. Client::Do sends the document, parses the reply and decides whether RK7 accepted
// the command; every failure comes back as an error carrying an rk7::Error (errors.h):
//
//   transport failure            UNREACHABLE "transport" (cancellation and time-outs too)
//   certificate differs from pin TLS_ERROR "certificate pin mismatch" (cause: the PinError)
//   other TLS failure            TLS_ERROR "TLS handshake"
//   HTTP 401 / 403               AUTH_FAILED "HTTP <status>"
//   HTTP >= 400, RK7 reply       COMMAND / NOT_READY from the reply (commandError); an RK7
//                                reply is XML whose root is RK7QueryResult (any case)
//   HTTP >= 400, other body      UNREACHABLE "HTTP <status>: <first 300 bytes>..."
//   HTTP < 400, not XML / empty  UNREACHABLE "malformed XML response" (cause: parse error)
//   HTTP < 400, Status != "Ok"   COMMAND / NOT_READY from the reply
//
// The server is verified only by the Pinner's certificate check, which runs inside the TLS
// handshake, so a server with the wrong certificate never sees a request byte (nor the
// credentials). No retries happen here.
//
// Thread-safety: one Client is shared by every loop; Do() may run concurrently. SetLog must
// be called before the Client is shared.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "net/http.h"
#include "rk7/doer.h"
#include "rk7/errors.h"
#include "rk7/pin.h"
#include "rk7/xml.h"

namespace tavrix::rk7 {

// The most of a reply body that is read; the rest is dropped.
inline constexpr size_t kMaxReplyBytes = 16u << 20;

class Client : public Doer {
 public:
  // `pinner` must not be null. A zero or negative timeout means 20 seconds.
  Client(std::string url, std::string login, std::string password, std::shared_ptr<Pinner> pinner,
         Duration timeout);

  Result<NodePtr> Do(std::stop_token st, std::string_view request) override;
  // Do with the accepted reply's elements going to `handler` as they are parsed.
  Result<NodePtr> DoInto(std::stop_token st, std::string_view request,
                         XmlHandler& handler) override;

  // Exchange traces ("rk7 xml exchange", at TRACE) go here; without a logger, none.
  void SetLog(log::Logger log) { log_ = std::move(log); }

  const std::string& url() const { return url_; }
  const std::shared_ptr<Pinner>& pinner() const { return pinner_; }
  Duration timeout() const { return timeout_; }

 private:
  // What one POST gave: the status (0 without a response), the body when one was read, and
  // the failure (always an rk7::Error) when there was one.
  struct Exchange {
    long Status = 0;
    std::optional<std::string> Body;
    std::optional<::tavrix::Error> Error;
  };
  Exchange post(std::stop_token st, std::string_view request) const;
  // Do, and DoInto when `handler` is given.
  Result<NodePtr> exchange(std::stop_token st, std::string_view request, XmlHandler* handler);
  void traceExchange(std::string_view request, const Exchange& ex, Duration elapsed) const;

  std::string url_;
  std::string login_;
  std::string password_;
  std::shared_ptr<Pinner> pinner_;
  Duration timeout_;
  std::unique_ptr<net::Client> httpc_;
  log::Logger log_;
};

// The client for https://<host>:<port>/rk7api/v0/xmlinterface.xml. Never fails.
std::shared_ptr<Client> NewClient(std::string_view host, int port, std::string login,
                                  std::string password, std::shared_ptr<Pinner> pinner,
                                  Duration timeout);

}  // namespace tavrix::rk7
