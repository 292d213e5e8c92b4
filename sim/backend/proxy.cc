/*
 * Relays absolute-form requests to their origin through httplib, noting each one before deciding
 * what to do with it. Start compiles the expected credentials into one handler, carry, and
 * registers it for five methods; a hook ahead of routing deals with CONNECT. Handlers append to
 * seen_ on the server's threads while tests read it through Requests, so mu_ guards it.
 * Credentials have to be set before Start, and Stop can run more than once.
 */
#include "sim/backend/proxy.h"

#include <httplib.h>

#include <chrono>

namespace tavrix::sim {
namespace {

// Splits "http://host:port/path?q" into the origin's host, port and the rest.
bool SplitURL(const std::string& url, std::string& host, int& port, std::string& rest) {
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) != 0) return false;
  const size_t start = kScheme.size();
  const size_t slash = url.find('/', start);
  const std::string authority =
      url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  rest = slash == std::string::npos ? "/" : url.substr(slash);
  const size_t colon = authority.rfind(':');
  host = authority.substr(0, colon);
  port = 80;
  if (colon != std::string::npos) {
    try {
      // stoi throws on empty or non-numeric text and on overflow, so "h:" and "h:x" are refused
      // instead of falling back to port 80.
      port = std::stoi(authority.substr(colon + 1));
    } catch (...) {
      return false;
    }
  }
  return !host.empty();
}

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  // After the loop i is a multiple of 3, with zero, one or two bytes left over. One byte gives two
  // characters and "==", two give three and "=": "ab" becomes "YWI=".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

ForwardProxy::ForwardProxy() : server_(std::make_unique<httplib::Server>()) {}

ForwardProxy::~ForwardProxy() { Stop(); }

void ForwardProxy::RequireCredentials(std::string user, std::string password) {
  user_ = std::move(user);
  password_ = std::move(password);
}

bool ForwardProxy::Start() {
  // Computed once and copied into the handler, so credentials changed after Start have no effect.
  // An empty user turns the check off.
  const std::string want_auth = user_.empty() ? "" : "Basic " + Base64(user_ + ":" + password_);
  auto carry = [this, want_auth](const httplib::Request& req, httplib::Response& res) {
    const bool authorized =
        want_auth.empty() || req.get_header_value("Proxy-Authorization") == want_auth;
    {
      std::lock_guard lock(mu_);
      // Recorded before the check below, so refused requests show up in Requests too.
      seen_.push_back({req.method, req.target, authorized, req.body});
    }
    if (!authorized) {
      res.status = 407;
      res.set_header("Proxy-Authenticate", "Basic realm=\"test\"");
      return;
    }
    std::string host, rest;
    int port = 0;
    if (!SplitURL(req.target, host, port, rest)) {
      res.status = 403;
      res.set_content("this proxy carries plain http only", "text/plain");
      return;
    }
    httplib::Client origin(host, port);
    origin.set_read_timeout(std::chrono::seconds(60));
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers) {
      // Proxy headers are meant for this hop only. Host and Content-Length are written afresh by
      // the client, and the address entries are added by httplib's server, not sent by the caller.
      if (name.rfind("Proxy-", 0) == 0 || name == "Host" || name == "Content-Length" ||
          name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      headers.emplace(name, value);
    }
    httplib::Request out;
    out.method = req.method;
    out.path = rest;
    out.headers = headers;
    out.body = req.body;
    auto answer = origin.send(out);
    if (!answer) {
      res.status = 502;
      res.set_content("origin unreachable", "text/plain");
      return;
    }
    res.status = answer->status;
    for (const auto& [name, value] : answer->headers) {
      // These describe the framing of the origin's connection. The body is already read whole, and
      // the server frames it again for the caller.
      if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
      res.set_header(name, value);
    }
    res.body = answer->body;
  };
  // A tunnel request is only recorded; the others are routed so that their bodies are read.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "CONNECT") return httplib::Server::HandlerResponse::Unhandled;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.target, false, ""});
    }
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->Get(".*", carry);
  server_->Post(".*", carry);
  server_->Put(".*", carry);
  server_->Delete(".*", carry);
  server_->Patch(".*", carry);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to about five seconds for the accept loop, as httplib ignores a stop() issued before
  // it runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server_->is_running();
}

void ForwardProxy::Stop() {
  // Covers a Start that failed or never ran, and the destructor's second call.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string ForwardProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ForwardProxy::Seen> ForwardProxy::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<ForwardProxy::Seen> ForwardProxy::RequestsTo(const std::string& part) const {
  std::vector<Seen> out;
  // Requests takes mu_ and returns a copy, so no lock is held here and the entries can be moved
  // from.
  for (Seen& s : Requests()) {
    if (s.target.find(part) != std::string::npos) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tavrix::sim
