// SentryClient: a small client of the Sentry service's envelope endpoint. Events are built
// when captured and queued; one background thread posts them, so a logging caller never
// waits on the network. When the queue is full, new events are dropped.
//
// DSN form: "<scheme>://<publicKey>@<host>[:<port>][/<path>]/<projectId>", scheme "https"
// or "http". Events go to "<scheme>://<host>[:<port>][/<path>]/api/<projectId>/envelope/".
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "logging/error_reporter.h"
#include "net/http.h"

namespace tavrix::logging {

// The parts of a DSN.
struct Dsn {
  std::string text;  // as given
  std::string public_key;
  std::string endpoint;  // the envelope URL
  std::string project_id;
};

struct SentryOptions {
  size_t max_queue = 100;
  Duration send_timeout = std::chrono::seconds(10);
  Clock* clock = nullptr;  // event timestamps; null: the system clock
  net::ClientOptions http;
};

class SentryClient : public ErrorReporter {
 public:
  explicit SentryClient(SentryOptions options = {});
  // Stops the sender; a post in flight is cancelled, queued events are dropped.
  ~SentryClient() override;

  Status Init(const std::string& dsn, const std::string& release,
              const std::string& environment) override;
  void SetTag(const std::string& key, const std::string& value) override;
  // Later posts go through a new HTTP client with options.http and `proxy`; a post in flight
  // finishes on the old one.
  void SetProxy(const net::ProxySettings& proxy) override;
  void Capture(int level, const std::string& message, const std::string& context_name,
               const std::map<std::string, std::string>& context) override;
  bool Flush(Duration timeout) override;

  // Events dropped because the queue was full or no DSN was set; posts that failed.
  uint64_t Dropped() const;
  uint64_t Failed() const;

 private:
  struct Config {
    Dsn dsn;
    std::string release;
    std::string environment;
  };
  struct Pending {
    std::string url;
    std::string auth;
    std::string body;
  };
  void Run(std::stop_token st);
  std::string NewEventId() REQUIRES(mu_);

  const SentryOptions options_;
  Clock& clock_;
  mutable Mutex mu_;
  std::shared_ptr<const net::Client> http_ GUARDED_BY(mu_);
  std::condition_variable_any cv_;
  std::optional<Config> config_ GUARDED_BY(mu_);
  std::map<std::string, std::string> tags_ GUARDED_BY(mu_);
  std::deque<Pending> queue_ GUARDED_BY(mu_);
  bool in_flight_ GUARDED_BY(mu_) = false;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  uint64_t failed_ GUARDED_BY(mu_) = 0;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
  std::jthread sender_;  // last: starts after everything above
};

}  // namespace tavrix::logging
