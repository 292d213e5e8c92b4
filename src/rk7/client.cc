#include "rk7/client.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "base/text.h"
#include "rk7/client_internal.h"

namespace tavrix::rk7 {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(20);
constexpr int kMaxIdlePerHost = 2;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
// The root element of every reply of RK7.
constexpr std::string_view kReplyRoot = "RK7QueryResult";
// A failure while the reply body was coming in (libcurl's "transferred a partial file").
constexpr int kCurlPartialFile = 18;
// libcurl could not take the URL.
constexpr int kCurlUrlMalformat = 3;

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsRe2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The encoding named by a leading XML declaration within `head`, or empty text.
std::string_view DeclaredEncoding(std::string_view head) {
  size_t p = 0;
  if (head.starts_with("\xEF\xBB\xBF")) p = 3;
  while (p < head.size() && IsRe2Space(head[p])) ++p;
  if (head.substr(p, 5) != "<?xml") return {};
  p += 5;
  size_t gt = head.find('>', p);
  size_t limit = gt == std::string_view::npos ? head.size() : gt;
  constexpr std::string_view kKey = "encoding=";
  for (size_t at = head.find(kKey, p); at != std::string_view::npos && at < limit;
       at = head.find(kKey, at + 1)) {
    size_t q = at + kKey.size();
    if (q >= head.size() || (head[q] != '"' && head[q] != '\'')) continue;
    size_t start = q + 1;
    size_t end = head.find_first_of("\"'", start);
    if (end == std::string_view::npos || end == start) continue;
    return head.substr(start, end - start);
  }
  return {};
}

// The chain link carrying a PinError, if any.
const ::tavrix::Error* FindPinLink(const ::tavrix::Error& err) {
  for (const ::tavrix::Error* e = &err; e != nullptr; e = e->cause()) {
    if (dynamic_cast<const PinError*>(e->detail()) != nullptr) return e;
  }
  return nullptr;
}

}  // namespace

bool isTLSHandshakeError(const ::tavrix::Error& err) {
  for (const ::tavrix::Error* e = &err; e != nullptr; e = e->cause()) {
    const std::string& t = e->text();
    if (t.find("tls:") != std::string::npos || t.find("x509:") != std::string::npos ||
        t.find("certificate") != std::string::npos) {
      return true;
    }
  }
  return false;
}

::tavrix::Error classifyTransportError(::tavrix::Error failure) {
  if (const ::tavrix::Error* pin = FindPinLink(failure)) {
    ::tavrix::Error cause = *pin;
    return WrapError(ErrKind::kTlsError, "certificate pin mismatch", std::move(cause));
  }
  if (isTLSHandshakeError(failure)) {
    return WrapError(ErrKind::kTlsError, "TLS handshake", std::move(failure));
  }
  if (const auto* te = failure.As<net::TransferError>()) {
    // Set-up failures (no transfer started) and a URL libcurl cannot take mean the request
    // could not be built; a partial body means the reply could not be read.
    if ((te->kind == net::TransferError::Kind::kOther && te->curl_code == 0) ||
        te->curl_code == kCurlUrlMalformat) {
      return WrapError(ErrKind::kUnreachable, "build request", std::move(failure));
    }
    if (te->curl_code == kCurlPartialFile) {
      return WrapError(ErrKind::kUnreachable, "read response", std::move(failure));
    }
  }
  return WrapError(ErrKind::kUnreachable, "transport", std::move(failure));
}

std::string commandName(std::string_view request) {
  constexpr std::string_view kKey = "CMD=\"";
  for (size_t at = request.find(kKey); at != std::string_view::npos;
       at = request.find(kKey, at + 1)) {
    if (at > 0 && IsWordByte(request[at - 1])) continue;
    size_t start = at + kKey.size();
    size_t end = request.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(request.substr(start, end - start));
  }
  return {};
}

std::string traceText(std::string_view bytes) {
  std::string_view kept = bytes.substr(0, std::min(bytes.size(), kMaxTraceBytes));
  std::string_view charset = DeclaredEncoding(kept.substr(0, std::min<size_t>(kept.size(), 256)));
  std::string decoded;
  if (auto d = charsetReader(charset, kept)) {
    decoded = std::move(*d);
  } else {
    decoded = std::string(kept);
  }
  std::string out = text::ToValidUtf8(decoded);
  if (bytes.size() > kMaxTraceBytes) {
    out += fmt::format(" \u2026[truncated: {} of {} bytes]", kMaxTraceBytes, bytes.size());
  }
  return out;
}

std::string truncate(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(text::TruncateUtf8(s, max)) + "...";
}

Client::Client(std::string url, std::string login, std::string password,
               std::shared_ptr<Pinner> pinner, Duration timeout)
    : url_(std::move(url)),
      login_(std::move(login)),
      password_(std::move(password)),
      pinner_(std::move(pinner)),
      timeout_(timeout > Duration::zero() ? timeout : Duration(kDefaultTimeout)) {
  net::ClientOptions opts;
  opts.proxy_from_env = false;
  opts.http11_only = true;
  opts.max_idle_per_host = kMaxIdlePerHost;
  opts.idle_timeout = kIdleTimeout;
  // The pin check runs in every full handshake. A reconnect (the till drops idle connections)
  // resumes the TLS session of an earlier handshake of this client instead; such a session
  // exists only from a handshake the pin accepted, and only the server that took part in it
  // can resume it, so the pin still decides who gets the RK7 login. A server with another
  // certificate cannot resume it and is checked, and refused, in a full handshake.
  opts.peer_check = pinner_->TLSConfig();
  httpc_ = std::make_unique<net::Client>(std::move(opts));
}

Client::Exchange Client::post(std::stop_token st, std::string_view request) const {
  net::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "text/xml; charset=windows-1251"}};
  req.body = std::string(request);
  req.auth = net::BasicAuth{login_, password_};
  req.timeout = timeout_;
  req.max_body_bytes = kMaxReplyBytes;

  Exchange ex;
  auto resp = httpc_->Do(std::move(st), req);
  if (!resp) {
    ex.Error = classifyTransportError(std::move(resp).error());
    return ex;
  }
  ex.Status = resp->status;
  ex.Body = std::move(resp->body);
  return ex;
}

void Client::traceExchange(std::string_view request, const Exchange& ex, Duration elapsed) const {
  if (!log_.Enabled(log::kTrace)) return;
  std::vector<log::Attr> attrs;
  attrs.push_back({"cmd", commandName(request)});
  attrs.push_back({"httpStatus", static_cast<int64_t>(ex.Status)});
  attrs.push_back(
      {"durationMs", static_cast<int64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())});
  attrs.push_back({"request", traceText(request)});
  if (ex.Body) attrs.push_back({"response", traceText(*ex.Body)});
  if (ex.Error) attrs.push_back({"error", ex.Error->text()});
  log_.LogAttrs(log::kTrace, "rk7 xml exchange", std::move(attrs));
}

Result<NodePtr> Client::Do(std::stop_token st, std::string_view request) {
  return exchange(std::move(st), request, nullptr);
}

Result<NodePtr> Client::DoInto(std::stop_token st, std::string_view request, XmlHandler& handler) {
  return exchange(std::move(st), request, &handler);
}

Result<NodePtr> Client::exchange(std::stop_token st, std::string_view request,
                                 XmlHandler* handler) {
  auto start = std::chrono::steady_clock::now();
  Exchange ex = post(std::move(st), request);
  traceExchange(request, ex, std::chrono::steady_clock::now() - start);
  if (ex.Error) return Fail(std::move(*ex.Error));

  const std::string& body = *ex.Body;
  if (ex.Status == 401 || ex.Status == 403) {
    return Fail(MakeError(ErrKind::kAuthFailed, fmt::format("HTTP {}", ex.Status)));
  }
  if (ex.Status >= 400) {
    // Only RK7's own reply is its refusal; any other document (an error page of a proxy in
    // front of the server parses too) says RK7 was not reached.
    auto root = ParseXML(body);
    if (root && text::EqualFoldAscii((*root)->Name(), kReplyRoot)) {
      return Fail(commandError(**root));
    }
    // Cut by bytes as the status line promises, then keep the text valid UTF-8: error texts
    // travel on into JSON.
    return Fail(
        MakeError(ErrKind::kUnreachable,
                  fmt::format("HTTP {}: {}", ex.Status, text::ToValidUtf8(truncate(body, 300)))));
  }
  auto root = handler != nullptr ? ParseXMLInto(body, *handler) : ParseXML(body);
  if (!root) {
    return Fail(
        WrapError(ErrKind::kUnreachable, "malformed XML response", std::move(root).error()));
  }
  if ((*root)->Attr("Status") != "Ok") return Fail(commandError(**root));
  return std::move(*root);
}

std::shared_ptr<Client> NewClient(std::string_view host, int port, std::string login,
                                  std::string password, std::shared_ptr<Pinner> pinner,
                                  Duration timeout) {
  return std::make_shared<Client>(
      fmt::format("https://{}:{}/rk7api/v0/xmlinterface.xml", host, port), std::move(login),
      std::move(password), std::move(pinner), timeout);
}

}  // namespace tavrix::rk7
