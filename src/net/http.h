// The one HTTP client every outside call goes through: a thin layer over libcurl with an
// overall time limit, cancellation, a cap on the body read, optional proxy, and a hook that
// replaces certificate verification.
//
// Thread-safety: a Client is shared by every thread; Do() may be called concurrently. Each
// Client owns its own pool of idle connections, so a connection accepted under one Client's
// settings (in particular its PeerCheck) is never reused by another Client.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tavrix::net {

struct BasicAuth {
  std::string user, password;
};

// A proxy every request of a Client goes through. libcurl takes the URL as it comes
// ("http://host:port", "https://…", "socks5://…"); a URL without a scheme is an http proxy.
struct ProxySettings {
  std::string url;             // empty: no proxy of our own
  std::string user, password;  // Proxy-Authorization (basic, or what the proxy offers); empty: none
  bool operator==(const ProxySettings&) const = default;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order. Names and values must not contain CR or LF; an empty value is
  // sent as an empty header. A Content-Type is only sent when given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<BasicAuth> auth;
  Duration timeout{0};        // overall limit of the exchange; zero = none
  size_t max_body_bytes = 0;  // cap on the body read; zero = no cap. Beyond the cap the rest is
                              // dropped and Response::truncated is set (not an error).
};

struct Response {
  long status = 0;
  // The final response's headers in arrival order (after redirects, only the last reply's).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool truncated = false;
  // The first header of that name, compared ignoring ASCII case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Detail on every transfer failure (find it with err.As<net::TransferError>()).
struct TransferError : ErrorDetail {
  enum class Kind {
    kTimeout,
    kCancelled,
    kResolve,
    kConnect,
    kTls,
    kPeerRejected,  // the PeerCheck refused the server; its error is the cause
    kSend,
    kReceive,
    kOther,
  };
  Kind kind = Kind::kOther;
  int curl_code = 0;

  TransferError() = default;
  TransferError(Kind k, int code) : kind(k), curl_code(code) {}
};

// Sees the server's certificates (DER, leaf first) during the TLS handshake; an error return
// aborts the handshake before any request byte is sent. The error returned by Do() then keeps
// this error as its cause (so a typed detail such as a pin mismatch stays findable with As<>).
// Runs in every full handshake of a new connection. A connection reused from the idle pool is
// not checked again, and neither is one that resumes a TLS session: the Client keeps the
// sessions of handshakes this check accepted (and only those), and a server can resume one
// only with the secret it got in that handshake. Called from the thread running Do(),
// possibly from several threads at once.
using PeerCheck = std::function<Status(const std::vector<std::string>& der_chain)>;

struct ClientOptions {
  // With proxy.url set, every request goes through that proxy, whatever the environment says
  // (no_proxy included). Otherwise proxy_from_env decides: true, libcurl's proxy variables
  // apply; false, always connect directly, even when those variables are set.
  ProxySettings proxy;
  bool proxy_from_env = true;
  bool http11_only = false;
  // Idle connections kept per host (scheme, host and port of the request URL); zero or less
  // keeps none.
  int max_idle_per_host = 5;
  // An idle connection older than this is closed instead of reused; zero = no limit.
  Duration idle_timeout = std::chrono::seconds(90);
  PeerCheck peer_check;    // set: chain-of-trust and host-name checks off, this decides
  std::string ca_file;     // extra trusted roots added to the system's (tests); unused with a hook
  bool native_ca = false;  // use the OS certificate store (Windows; elsewhere the system's
                           // bundle is the default anyway)
  std::string user_agent;
  // Redirects followed per request (http and https only); zero: a 3xx is returned as is.
  // 301/302 of a POST and any 303 continue as GET; 307/308 repeat method and body. Basic
  // authentication is only sent to the original host.
  int max_redirects = 10;
  // Measures idle time (tests give a ManualClock); null: the system clock. Must outlive the
  // Client.
  Clock* clock = nullptr;
};

// Thread-safe: one Client (and its connection pool) is shared by every thread.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any HTTP status is a Response; only transfer failures are errors, each carrying a
  // TransferError. A stop requested through `st` aborts the exchange promptly (kCancelled).
  // Error texts name the method and URL (without credentials), e.g.
  //   Post "https://h/x": connection refused: Failed to connect to h port 443
  // and TLS failures read "... tls: ...".
  Result<Response> Do(std::stop_token st, const Request& req) const;

  // Idle connections currently kept (for tests and diagnostics).
  size_t IdleCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::net
