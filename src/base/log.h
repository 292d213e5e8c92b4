// Structured logging front end: levels, attribute values, records, the Handler interface
// and the Logger that components hold. The log set-up (file writer, shipping, error
// reporting) lives in src/logging and plugs in as Handlers.
//
//   log.Info("order opened", {{"key", order.Key()}, {"sum", 1250}});
//
// Thread-safety: Logger is a cheap, immutable value; Handlers must be safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tavrix::log {

enum Level : int {
  kTrace = -8,
  kDebug = -4,
  kInfo = 0,
  kWarn = 4,
  kError = 8,
  kOff = 1048576,
};

struct Attr;
using Group = std::vector<Attr>;

// An attribute value: text, integer, floating point, boolean, duration, error or group.
class Value {
 public:
  using Storage =
      std::variant<std::string, int64_t, uint64_t, double, bool, Duration, Error, Group>;

  // Defined below struct Attr: building the variant needs Group's element type complete.
  Value();
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(bool b);
  Value(int i);
  Value(long i);
  Value(long long i);
  Value(unsigned i);
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(double d);
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(Error e);
  Value(Group g);

  const Storage& get() const { return v_; }

  // Plain text form: decimal numbers, "true"/"false", compact durations ("5s"), an error's
  // text, texts as they are; a group as "[k=v k=v]".
  std::string Text() const;

 private:
  Storage v_;
};

struct Attr {
  std::string key;
  Value value;
};

inline Value::Value() : v_(std::string()) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(static_cast<int64_t>(i)) {}
inline Value::Value(long i) : v_(static_cast<int64_t>(i)) {}
inline Value::Value(long long i) : v_(static_cast<int64_t>(i)) {}
inline Value::Value(unsigned i) : v_(static_cast<uint64_t>(i)) {}
inline Value::Value(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
inline Value::Value(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(Error e) : v_(std::move(e)) {}
inline Value::Value(Group g) : v_(std::move(g)) {}

struct Record {
  SysTime time;
  int level = kInfo;
  std::string message;
  std::vector<Attr> attrs;
  // Qualified name of the emitting function, e.g. "tavrix::checkin::Agent::Run".
  std::string function;
};

// Level name in the local log: any level below DEBUG is "TRACE".
std::string_view LevelName(int level);

// The logger name of a record: the function name with namespaces "tavrix::" and the return
// type dropped and "::" turned into ".", e.g. "agent.Agent.Run"; empty when unknown.
std::string LoggerName(std::string_view function);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual void Handle(const Record& record) = 0;
  // A handler that adds `attrs` before each record's own attributes.
  virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) = 0;
};

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> handler);

  Logger With(std::initializer_list<Attr> attrs) const;
  bool Enabled(int level) const;

  void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs = {},
           std::source_location loc = std::source_location::current()) const;
  void LogAttrs(int level, std::string_view msg, std::vector<Attr> attrs,
                std::source_location loc = std::source_location::current()) const;

  void Trace(std::string_view msg, std::initializer_list<Attr> attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(kTrace, msg, attrs, loc);
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(kDebug, msg, attrs, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(kInfo, msg, attrs, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(kWarn, msg, attrs, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(kError, msg, attrs, loc);
  }

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// Finds an attribute by key in a record (nullptr if absent).
const Value* FindAttr(const Record& r, std::string_view key);

}  // namespace tavrix::log
