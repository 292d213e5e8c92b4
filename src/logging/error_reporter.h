// ErrorReporter: the error-tracking client behind the error-reporting handler.
#pragma once

#include <map>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "net/http.h"

namespace tavrix::logging {

// Thread-safe: Capture is called from every logging thread at once and must never wait on
// the network.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  // (Re)configures the client. On error the previous configuration stays in effect.
  virtual Status Init(const std::string& dsn, const std::string& release,
                      const std::string& environment) = 0;
  // The proxy later events are posted through (the default reporter ignores it).
  virtual void SetProxy(const net::ProxySettings& /*proxy*/) {}
  // Sets a tag carried by every later event.
  virtual void SetTag(const std::string& key, const std::string& value) = 0;
  // Queues one event of log `level` with `message` and the named context `context`.
  virtual void Capture(int level, const std::string& message, const std::string& context_name,
                       const std::map<std::string, std::string>& context) = 0;
  // Waits up to `timeout` until every queued event was sent (or given up on); true if the
  // queue drained in time.
  virtual bool Flush(Duration timeout) = 0;
};

}  // namespace tavrix::logging
