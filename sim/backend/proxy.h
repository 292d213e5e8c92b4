// A forward HTTP proxy on loopback for tests: it carries plain-http requests in absolute form
// ("GET http://127.0.0.1:8080/x HTTP/1.1") to their origin and records every request it got,
// so a test can tell which requests went through a proxy and which went direct. It refuses
// CONNECT (no tunnels), but records it, so an HTTPS request that tried the proxy is seen too.
//
// With credentials set, a request without the matching basic Proxy-Authorization is answered
// 407 with a Proxy-Authenticate challenge (and recorded with authorized = false).
//
// Thread-safety: every method may be called while the proxy serves requests on its thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tavrix::sim {

class ForwardProxy {
 public:
  struct Seen {
    std::string method;
    std::string target;  // as received: an absolute URL, or host:port for CONNECT
    bool authorized = false;
    std::string body;
  };

  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // Requires this user and password of every request (before Start).
  void RequireCredentials(std::string user, std::string password);
  // Binds an ephemeral port on 127.0.0.1 and serves on a thread of its own.
  bool Start();
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  std::vector<Seen> Requests() const;
  // The requests whose target contains `part` (for example ":<port>/api/").
  std::vector<Seen> RequestsTo(const std::string& part) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string user_, password_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace tavrix::sim
