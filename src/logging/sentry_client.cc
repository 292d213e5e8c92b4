#include "logging/sentry_client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/time.h"
#include "logging/sentry_client_internal.h"

namespace tavrix::logging {
namespace {

using nlohmann::json;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string_view SentryLevel(int level) {
  if (level >= log::kError) return "error";
  if (level >= log::kWarn) return "warning";
  if (level >= log::kInfo) return "info";
  return "debug";
}

}  // namespace

namespace internal {

Result<Dsn> ParseDsn(std::string_view text) {
  auto bad = [](std::string_view why) { return Failf("sentry: invalid DSN: {}", why); };
  Dsn d;
  d.text = std::string(text);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  std::string_view scheme = text.substr(0, sep);
  if (scheme != "https" && scheme != "http") return bad("scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  size_t at = rest.find('@');
  size_t first_slash = rest.find('/');
  if (at == std::string_view::npos || (first_slash != std::string_view::npos && at > first_slash))
    return bad("no public key");
  std::string_view key = rest.substr(0, at);
  // A legacy DSN may carry "key:secret"; only the key is used.
  if (size_t colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
  if (key.empty()) return bad("no public key");
  rest = rest.substr(at + 1);
  if (size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return bad("no host or project");
  std::string_view host = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);  // "/[prefix/]project"
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  std::string_view prefix = path.substr(0, last);  // "" or "/prefix"
  if (project.empty()) return bad("no project id");
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20) return bad("bad host");
  d.public_key = std::string(key);
  d.project_id = std::string(project);
  d.endpoint = fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, prefix, project);
  return d;
}

}  // namespace internal

SentryClient::SentryClient(SentryOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock()),
      http_(std::make_shared<net::Client>(options_.http)),
      rng_(std::random_device{}()),
      sender_([this](std::stop_token st) { Run(st); }) {}

SentryClient::~SentryClient() {
  sender_.request_stop();
  cv_.notify_all();
  sender_.join();
}

Status SentryClient::Init(const std::string& dsn, const std::string& release,
                          const std::string& environment) {
  TAVRIX_ASSIGN_OR_RETURN(Dsn parsed, internal::ParseDsn(dsn));
  MutexLock lock(mu_);
  config_ = Config{std::move(parsed), release, environment};
  return Ok();
}

void SentryClient::SetProxy(const net::ProxySettings& proxy) {
  net::ClientOptions http = options_.http;
  http.proxy = proxy;
  auto client = std::make_shared<const net::Client>(std::move(http));
  MutexLock lock(mu_);
  http_ = std::move(client);
}

void SentryClient::SetTag(const std::string& key, const std::string& value) {
  MutexLock lock(mu_);
  tags_[key] = value;
}

std::string SentryClient::NewEventId() { return fmt::format("{:016x}{:016x}", rng_(), rng_()); }

void SentryClient::Capture(int level, const std::string& message, const std::string& context_name,
                           const std::map<std::string, std::string>& context) {
  SysTime now = clock_.Now();
  MutexLock lock(mu_);
  if (!config_ || queue_.size() >= options_.max_queue) {
    ++dropped_;
    return;
  }
  const Config& cfg = *config_;
  std::string id = NewEventId();
  json event = {
      {"event_id", id},
      {"timestamp", FormatRFC3339Nano(now)},
      {"platform", "native"},
      {"level", SentryLevel(level)},
      {"message", message},
      {"release", cfg.release},
      {"environment", cfg.environment},
      {"tags", tags_},
      {"contexts", {{context_name, context}}},
  };
  std::string payload = Dump(event);
  json header = {{"event_id", id}, {"dsn", cfg.dsn.text}};
  json item = {{"type", "event"}, {"length", payload.size()}};
  std::string client = cfg.release;
  if (size_t at = client.rfind('@'); at != std::string::npos) client = client.substr(at + 1);
  queue_.push_back(Pending{
      cfg.dsn.endpoint,
      fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=tavrix/{}",
                  cfg.dsn.public_key, client),
      Dump(header) + "\n" + Dump(item) + "\n" + payload + "\n",
  });
  cv_.notify_all();
}

bool SentryClient::Flush(Duration timeout) {
  MutexLock lock(mu_);
  return cv_.wait_for(mu_, timeout,
                      [this]() REQUIRES(mu_) { return queue_.empty() && !in_flight_; });
}

uint64_t SentryClient::Dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

uint64_t SentryClient::Failed() const {
  MutexLock lock(mu_);
  return failed_;
}

void SentryClient::Run(std::stop_token st) {
  MutexLock lock(mu_);
  while (true) {
    if (!cv_.wait(mu_, st, [this]() REQUIRES(mu_) { return !queue_.empty(); })) return;
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    in_flight_ = true;
    std::shared_ptr<const net::Client> http = http_;
    lock.Unlock();

    net::Request req;
    req.method = "POST";
    req.url = std::move(p.url);
    req.headers = {{"Content-Type", "application/x-sentry-envelope"},
                   {"X-Sentry-Auth", std::move(p.auth)}};
    req.body = std::move(p.body);
    req.timeout = options_.send_timeout;
    req.max_body_bytes = 64 * 1024;
    // Failures are only counted: logging them would report them again.
    auto resp = http->Do(st, req);
    bool ok = resp && resp->status >= 200 && resp->status < 300;

    lock.Lock();
    in_flight_ = false;
    if (!ok) ++failed_;
    cv_.notify_all();
  }
}

}  // namespace tavrix::logging
