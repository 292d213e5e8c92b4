// The handlers of the log pipeline, chained by Setup:
//
//   Logger:      ShippingHandler -> ErrorReportingHandler -> JsonHandler
//   LocalLogger:                    ErrorReportingHandler -> JsonHandler (same writer)
//
// A record is produced when the first handler of the chain is enabled for its level; each
// handler then passes it on unconditionally, so a record produced only because the record
// sink wants it is still reported and written.
//
// Thread-safety: every handler is safe for concurrent use.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "logging/error_reporter.h"
#include "logging/record_sink.h"

namespace tavrix::logging {

// Where the JSON writer puts its lines.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // Writes one complete line, "\n" included. Calls are serialised by the writer.
  virtual void WriteLine(std::string_view line) = 0;
};

// The gate level shared by the writer and its owner; read without a lock.
using LevelGate = std::atomic<int>;

// Writes one JSON object per record: "time" (local, milliseconds, zone offset), "level",
// "msg", then every attribute in order (derived attributes first). Enabled for levels at
// or above the gate; Handle writes every record it is given except OFF ones.
class JsonHandler : public log::Handler {
 public:
  JsonHandler(std::shared_ptr<LineOutput> out, std::shared_ptr<const LevelGate> gate);

  bool Enabled(int level) const override;
  void Handle(const log::Record& record) override;
  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) override;

 private:
  struct Writer {
    Mutex mu;  // one line at a time goes to `out`
    std::shared_ptr<LineOutput> out;
  };
  JsonHandler(std::shared_ptr<Writer> writer, std::shared_ptr<const LevelGate> gate,
              std::string attrs_json)
      : writer_(std::move(writer)), gate_(std::move(gate)), attrs_json_(std::move(attrs_json)) {}

  std::shared_ptr<Writer> writer_;
  std::shared_ptr<const LevelGate> gate_;
  std::string attrs_json_;  // ',"key":value' of the derived attributes, rendered once
};

// The slot holding the installed record sink; shared by a shipping handler and every
// handler derived from it, so a sink installed later reaches loggers derived earlier.
class SinkSlot {
 public:
  std::shared_ptr<RecordSink> Load() const { return sink_.load(); }
  void Store(std::shared_ptr<RecordSink> sink) { sink_.store(std::move(sink)); }

 private:
  std::atomic<std::shared_ptr<RecordSink>> sink_;
};

// Hands records to the installed RecordSink, then passes them on. Enabled when the next
// handler is, or when a sink is installed and wants the level.
class ShippingHandler : public log::Handler {
 public:
  ShippingHandler(std::shared_ptr<log::Handler> next, std::shared_ptr<SinkSlot> slot);

  bool Enabled(int level) const override;
  void Handle(const log::Record& record) override;
  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) override;

 private:
  ShippingHandler(std::shared_ptr<log::Handler> next, std::shared_ptr<SinkSlot> slot,
                  std::vector<log::Attr> attrs)
      : next_(std::move(next)), slot_(std::move(slot)), attrs_(std::move(attrs)) {}

  std::shared_ptr<log::Handler> next_;
  std::shared_ptr<SinkSlot> slot_;
  std::vector<log::Attr> attrs_;
};

// Error reporting: switched on once, never off again during a run.
struct ReportingState {
  std::shared_ptr<ErrorReporter> reporter;
  std::atomic<bool> on{false};
};

// The name of the event context that carries a reported record's attributes.
inline constexpr std::string_view kReportContext = "attributes";

// Reports records of level ERROR and above while reporting is on, then passes every record
// on unchanged. Only the record's own attributes go into the report: attributes of derived
// loggers are handed to the next handler, not kept here.
class ErrorReportingHandler : public log::Handler {
 public:
  ErrorReportingHandler(std::shared_ptr<log::Handler> next, std::shared_ptr<ReportingState> state);

  bool Enabled(int level) const override;
  void Handle(const log::Record& record) override;
  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) override;

 private:
  std::shared_ptr<log::Handler> next_;
  std::shared_ptr<ReportingState> state_;
};

}  // namespace tavrix::logging
