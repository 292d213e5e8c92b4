#include "logging/handlers.h"

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "logging/handlers_internal.h"

namespace tavrix::logging {
namespace {

void AppendJsonString(std::string& out, std::string_view s) {
  // Text from outside (RK7, the backend) may not be valid UTF-8; a log line must still be
  // written, so invalid bytes become U+FFFD instead of failing the dump.
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendJsonValue(std::string& out, const log::Value& v);

void AppendJsonAttr(std::string& out, const log::Attr& a) {
  out += ',';
  AppendJsonString(out, a.key);
  out += ':';
  AppendJsonValue(out, a.value);
}

void AppendJsonValue(std::string& out, const log::Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { AppendJsonString(out, s); }
    void operator()(int64_t i) const { out += std::to_string(i); }
    void operator()(uint64_t i) const { out += std::to_string(i); }
    void operator()(double d) const { out += nlohmann::json(d).dump(); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(Duration d) const { AppendJsonString(out, FormatDuration(d)); }
    void operator()(const Error& e) const { AppendJsonString(out, e.text()); }
    void operator()(const log::Group& g) const {
      std::string inner;
      for (const auto& a : g) AppendJsonAttr(inner, a);
      if (inner.empty()) {
        out += "{}";
      } else {
        inner[0] = '{';
        out += inner;
        out += '}';
      }
    }
  };
  std::visit(Visitor{out}, v.get());
}

std::string RenderAttrs(const std::vector<log::Attr>& attrs) {
  std::string out;
  for (const auto& a : attrs) AppendJsonAttr(out, a);
  return out;
}

std::string LineFor(const log::Record& r, std::string_view attrs_json) {
  std::string line = "{\"time\":";
  AppendJsonString(line, FormatRFC3339LocalMillis(r.time));
  line += ",\"level\":";
  AppendJsonString(line, log::LevelName(r.level));
  line += ",\"msg\":";
  AppendJsonString(line, r.message);
  line += attrs_json;
  for (const auto& a : r.attrs) AppendJsonAttr(line, a);
  line += "}\n";
  return line;
}

void Flatten(std::map<std::string, std::string>& fields, const std::string& prefix,
             const log::Attr& a) {
  std::string key = prefix.empty() ? a.key : prefix + "." + a.key;
  if (const auto* g = std::get_if<log::Group>(&a.value.get())) {
    for (const auto& member : *g) Flatten(fields, key, member);
    return;
  }
  fields[key] = a.value.Text();
}

}  // namespace

// --- JsonHandler ---

JsonHandler::JsonHandler(std::shared_ptr<LineOutput> out, std::shared_ptr<const LevelGate> gate)
    : writer_(std::make_shared<Writer>()), gate_(std::move(gate)) {
  writer_->out = std::move(out);
}

bool JsonHandler::Enabled(int level) const { return level >= gate_->load(); }

void JsonHandler::Handle(const log::Record& record) {
  if (record.level >= log::kOff) return;
  std::string line = LineFor(record, attrs_json_);
  MutexLock lock(writer_->mu);
  writer_->out->WriteLine(line);
}

std::shared_ptr<log::Handler> JsonHandler::WithAttrs(const std::vector<log::Attr>& attrs) {
  return std::shared_ptr<JsonHandler>(
      new JsonHandler(writer_, gate_, attrs_json_ + RenderAttrs(attrs)));
}

namespace internal {

std::string FormatJsonLine(const log::Record& record, const std::vector<log::Attr>& prefix_attrs) {
  return LineFor(record, RenderAttrs(prefix_attrs));
}

}  // namespace internal

// --- ShippingHandler ---

namespace internal {

std::map<std::string, std::string> ShipFields(const std::vector<log::Attr>& handler_attrs,
                                              const log::Record& record,
                                              std::string_view group_prefix) {
  std::map<std::string, std::string> fields;
  std::string prefix(group_prefix);
  for (const auto& a : handler_attrs) Flatten(fields, prefix, a);
  for (const auto& a : record.attrs) Flatten(fields, prefix, a);
  return fields;
}

}  // namespace internal

ShippingHandler::ShippingHandler(std::shared_ptr<log::Handler> next, std::shared_ptr<SinkSlot> slot)
    : next_(std::move(next)), slot_(std::move(slot)) {}

bool ShippingHandler::Enabled(int level) const {
  if (next_->Enabled(level)) return true;
  if (level >= log::kOff) return false;
  auto sink = slot_->Load();
  return sink && sink->Enabled(level);
}

void ShippingHandler::Handle(const log::Record& record) {
  if (record.level < log::kOff) {
    if (auto sink = slot_->Load(); sink && sink->Enabled(record.level)) {
      sink->Ship(record.time, record.level, record.message, log::LoggerName(record.function),
                 internal::ShipFields(attrs_, record));
    }
  }
  next_->Handle(record);
}

std::shared_ptr<log::Handler> ShippingHandler::WithAttrs(const std::vector<log::Attr>& attrs) {
  std::vector<log::Attr> all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  return std::shared_ptr<ShippingHandler>(
      new ShippingHandler(next_->WithAttrs(attrs), slot_, std::move(all)));
}

// --- ErrorReportingHandler ---

ErrorReportingHandler::ErrorReportingHandler(std::shared_ptr<log::Handler> next,
                                             std::shared_ptr<ReportingState> state)
    : next_(std::move(next)), state_(std::move(state)) {}

bool ErrorReportingHandler::Enabled(int level) const { return next_->Enabled(level); }

void ErrorReportingHandler::Handle(const log::Record& record) {
  if (record.level >= log::kError && record.level < log::kOff && state_->on.load()) {
    std::map<std::string, std::string> context;
    for (const auto& a : record.attrs) context[a.key] = a.value.Text();
    state_->reporter->Capture(record.level, record.message, std::string(kReportContext), context);
  }
  next_->Handle(record);
}

std::shared_ptr<log::Handler> ErrorReportingHandler::WithAttrs(
    const std::vector<log::Attr>& attrs) {
  return std::make_shared<ErrorReportingHandler>(next_->WithAttrs(attrs), state_);
}

}  // namespace tavrix::logging
