#include "backend/client.h"

#include <algorithm>

#include "backend/client_internal.h"
#include "base/json.h"
#include "base/pacing.h"
#include "base/text.h"
#include "net/retry_after.h"
#include "wire/events.h"

namespace tavrix::backend {
namespace {

constexpr std::string_view kAPIPrefix = "/api/v1/integrations/pos/rkeeper";
constexpr size_t kMaxBodyBytes = 8 << 20;
constexpr Duration kRequestTimeout = std::chrono::seconds(30);
constexpr size_t kErrorBodyCut = 300;

class NetTransport : public Transport {
 public:
  explicit NetTransport(const net::ProxySettings& proxy)
      : plain_(Options(proxy)), hold_(Options(proxy)) {}

  Result<net::Response> Do(std::stop_token st, const net::Request& req, bool hold) const override {
    return (hold ? hold_ : plain_).Do(st, req);
  }

 private:
  static net::ClientOptions Options(const net::ProxySettings& proxy) {
    net::ClientOptions o;
    o.proxy = proxy;
    o.proxy_from_env = true;
    o.native_ca = true;
    // A redirect would carry the token to wherever it points, over plain http too, and turn
    // a result POST into a GET: a 3xx is answered like any other status outside 2xx.
    o.max_redirects = 0;
    return o;
  }
  net::Client plain_;
  net::Client hold_;
};

RandomSource DefaultRandom() { return SystemRandomDuration(); }

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// The URL must be absolute http(s) with a host and free of white space and control bytes;
// anything else is refused before it reaches the transport.
Status CheckURL(std::string_view url) {
  std::string_view rest;
  if (text::StartsWith(url, "https://")) {
    rest = url.substr(8);
  } else if (text::StartsWith(url, "http://")) {
    rest = url.substr(7);
  } else {
    return Failf("unsupported URL {}", Quoted(url));
  }
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') {
    return Failf("no host in URL {}", Quoted(url));
  }
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return Failf("invalid character in URL {}", Quoted(url));
  }
  return Ok();
}

// Replaces every occurrence of `secret` in `s`.
std::string Redact(std::string s, std::string_view secret) {
  if (secret.empty()) return s;
  for (size_t pos = s.find(secret); pos != std::string::npos; pos = s.find(secret, pos)) {
    s.replace(pos, secret.size(), "[redacted]");
    pos += 10;
  }
  return s;
}

Error Cancelled() {
  return Error("backend: cancelled")
      .WithDetail(net::TransferError(net::TransferError::Kind::kCancelled, 0));
}

// Decodes a 2xx answer: when `body` is an object with a non-empty "data" member, `decode`
// gets that member's text and its result is returned as is; otherwise `decode` gets the whole
// body and a failure is wrapped as "backend: decode response: ...".
Status DecodeBody(std::string_view body, const std::function<Status(std::string_view)>& decode) {
  std::string_view data;
  bool has_data = false;
  auto envelope = json::ForEachMember(body, [&](const std::string& key, std::string_view raw) {
    if (key == "data") {
      data = raw;
      has_data = true;
    }
    return Ok();
  });
  if (envelope && has_data && !data.empty()) return decode(data);
  if (auto st = decode(body); !st) {
    return Fail(Wrapf(st.error(), "backend: decode response: {}", st.error().text()));
  }
  return Ok();
}

}  // namespace

Error HTTPError::ToError() const {
  std::string shown = body.size() > kErrorBodyCut
                          ? std::string(text::TruncateUtf8(body, kErrorBodyCut)) + "..."
                          : body;
  return Errorf("backend: HTTP {}: {}", status_code, shown).WithDetail(*this);
}

std::optional<Duration> AskedWait(const net::Response& resp, SysTime now) {
  if (resp.status != 429 && resp.status != 503) return std::nullopt;
  auto header = resp.Header("Retry-After");
  if (!header) return std::nullopt;
  return net::ParseRetryAfter(*header, now);
}

std::shared_ptr<const Transport> DefaultTransport(const net::ProxySettings& proxy) {
  return std::make_shared<NetTransport>(proxy);
}

namespace internal {

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  // "." and ".." are path steps, not names; escaping them keeps the segment a name.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

Core::Core(std::string base_url, TokenSource token, ClientOptions opts)
    : base_url_(TrimTrailingSlashes(std::move(base_url))),
      token_(token ? std::move(token) : TokenSource([] { return std::string(); })),
      clock_(opts.clock != nullptr ? opts.clock : &SystemClock()),
      random_(opts.random ? std::move(opts.random) : DefaultRandom()),
      transport_(opts.transport ? std::move(opts.transport) : DefaultTransport(opts.proxy)) {}

Result<net::Response> Core::DoRaw(std::stop_token st, const Call& call) const {
  net::Request req;
  req.method = std::string(call.method);
  req.url = base_url_ + call.path;
  if (auto ok = CheckURL(req.url); !ok) {
    return Fail(Wrapf(ok.error(), "backend: build request: {}", ok.error().text()));
  }
  req.body = std::string(call.body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (call.with_token) {
    std::string token = token_();
    if (!token.empty()) req.headers.emplace_back("X-Pos-Token", std::move(token));
  }
  req.timeout = call.hold ? Duration::zero() : kRequestTimeout;
  req.max_body_bytes = kMaxBodyBytes;
  auto resp = transport_->Do(st, req, call.hold);
  if (!resp) {
    return Fail(Wrapf(resp.error(), "backend: {}", resp.error().text()));
  }
  return std::move(*resp);
}

Duration Core::RetryPause(int attempt) const {
  Duration d = std::chrono::seconds(1);
  for (int i = 0; i < attempt && d < std::chrono::seconds(30); ++i) d *= 2;
  d = std::min<Duration>(d, std::chrono::seconds(30));
  Duration jitter = random_(d);
  jitter = std::clamp<Duration>(jitter, Duration::zero(), d - Duration(1));
  return d / 2 + jitter;
}

Status Core::CallJSON(std::stop_token st, const Call& call,
                      const std::function<Status(std::string_view)>& decode) const {
  for (int attempt = 0;; ++attempt) {
    Error last;
    auto resp = DoRaw(st, call);
    if (!resp) {
      last = resp.error();
    } else {
      long status = resp->status;
      if (status >= 200 && status <= 299) {
        if (!decode) return Ok();
        return DecodeBody(resp->body, decode);
      }
      std::string token = call.with_token ? token_() : std::string();
      HTTPError http(static_cast<int>(status), Redact(std::move(resp->body), token));
      http.retry_after = AskedWait(*resp, clock_->Now());
      last = http.ToError();
      if (status != 429 && status < 500) return Fail(std::move(last));
      if (http.retry_after) return Fail(std::move(last));
    }
    if (attempt >= call.retries) return Fail(std::move(last));
    if (clock_->Wait(st, RetryPause(attempt)) == WaitResult::kCancelled) return Fail(Cancelled());
  }
}

}  // namespace internal

Client::Client(std::string base_url, TokenSource token, ClientOptions opts)
    : core_(std::make_shared<const internal::Core>(std::move(base_url), std::move(token),
                                                   std::move(opts))) {}

const std::string& Client::base_url() const { return core_->base_url(); }

Result<wire::EnrollResponse> Client::Enroll(std::stop_token st, std::string_view pairing_code,
                                            std::string_view hostname,
                                            std::string_view agent_version) const {
  wire::EnrollRequest req{std::string(pairing_code), std::string(hostname),
                          std::string(agent_version)};
  std::string body = ToJSON(req);
  wire::EnrollResponse out;
  TAVRIX_RETURN_IF_ERROR(
      core_->CallJSON(st,
                      {.method = "POST",
                       .path = std::string(kAPIPrefix) + "/agent/enroll",
                       .body = body,
                       .with_token = false},
                      [&](std::string_view text) { return FromJSON(text, &out); }));
  return out;
}

Result<wire::CheckinResponse> Client::Checkin(std::stop_token st,
                                              const wire::CheckinRequest& req) const {
  std::string body = ToJSON(req);
  wire::CheckinResponse out;
  TAVRIX_RETURN_IF_ERROR(
      core_->CallJSON(st,
                      {.method = "POST",
                       .path = std::string(kAPIPrefix) + "/agent/checkin",
                       .body = body,
                       .hold = req.wait_seconds > 0},
                      [&](std::string_view text) { return FromJSON(text, &out); }));
  return out;
}

Status Client::PostCommandResult(std::stop_token st, std::string_view id, std::string_view outcome,
                                 std::string_view error_text, std::string_view payload) const {
  wire::CommandResult result{std::string(outcome), std::string(error_text), std::string(payload)};
  auto body = Marshal(result);
  if (!body) {
    return Fail(Wrapf(body.error(), "backend: marshal request: {}", body.error().text()));
  }
  return core_->CallJSON(st,
                         {.method = "POST",
                          .path = std::string(kAPIPrefix) + "/agent/commands/" +
                                  internal::EscapePathSegment(id) + "/result",
                          .body = *body,
                          .retries = 2},
                         nullptr);
}

Result<wire::LogBatchResponse> Client::PostLogs(std::stop_token st,
                                                const wire::LogBatchRequest& batch) const {
  std::string body = ToJSON(batch);
  wire::LogBatchResponse out;
  TAVRIX_RETURN_IF_ERROR(core_->CallJSON(
      st, {.method = "POST", .path = std::string(kAPIPrefix) + "/logs", .body = body},
      [&](std::string_view text) { return FromJSON(text, &out); }));
  return out;
}

Status Client::PostTableHolds(std::stop_token st, const wire::TableHoldsRequest& req) const {
  std::string body = ToJSON(req);
  return core_->CallJSON(
      st, {.method = "POST", .path = std::string(kAPIPrefix) + "/agent/table-holds", .body = body},
      nullptr);
}

Result<wire::ReservationTermsPage> Client::FetchReservationTerms(std::stop_token st, int64_t since,
                                                                 int limit) const {
  wire::ReservationTermsPage out;
  TAVRIX_RETURN_IF_ERROR(core_->CallJSON(
      st,
      {.method = "GET",
       .path =
           fmt::format("{}/agent/reservation-terms?since={}&limit={}", kAPIPrefix, since, limit),
       .body = "null",
       .retries = 1},
      [&](std::string_view text) { return FromJSON(text, &out); }));
  return out;
}

PostResult Client::PostQueued(std::stop_token st, std::string_view kind,
                              std::string_view payload) const {
  std::string path;
  if (kind == wire::kOrdersKind) {
    path = std::string(kAPIPrefix) + "/agent/orders";
  } else if (kind == wire::kCheckKind) {
    path = std::string(kAPIPrefix) + "/checks";
  } else {
    return {400, std::nullopt};
  }
  auto resp = core_->DoRaw(st, {.method = "POST", .path = std::move(path), .body = payload});
  if (!resp) return {0, resp.error()};
  return {static_cast<int>(resp->status), std::nullopt, AskedWait(*resp, core_->Now())};
}

}  // namespace tavrix::backend
