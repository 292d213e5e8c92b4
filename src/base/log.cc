#include "base/log.h"

#include <fmt/format.h>

#include "base/time.h"

namespace tavrix::log {

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(const tavrix::Error& e) const { return e.text(); }
    std::string operator()(const Group& g) const {
      std::string out = "[";
      for (size_t i = 0; i < g.size(); ++i) {
        if (i > 0) out += " ";
        out += g[i].key + "=" + g[i].value.Text();
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v_);
}

std::string_view LevelName(int level) {
  if (level < kDebug) return "TRACE";
  if (level < kInfo) return "DEBUG";
  if (level < kWarn) return "INFO";
  if (level < kError) return "WARN";
  return "ERROR";
}

std::string LoggerName(std::string_view fn) {
  if (fn.empty()) return "";
  // Drop the parameter list.
  if (auto paren = fn.find('('); paren != std::string_view::npos) fn = fn.substr(0, paren);
  // Drop the return type: the name starts after the last space outside template brackets.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < fn.size(); ++i) {
    if (fn[i] == '<') ++depth;
    if (fn[i] == '>') --depth;
    if (fn[i] == ' ' && depth == 0) start = i + 1;
  }
  fn = fn.substr(start);
  if (fn.starts_with("tavrix::")) fn.remove_prefix(8);
  std::string out;
  for (size_t i = 0; i < fn.size(); ++i) {
    if (fn[i] == ':' && i + 1 < fn.size() && fn[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += fn[i];
    }
  }
  return out;
}

namespace {
class DiscardHandler : public Handler {
 public:
  bool Enabled(int) const override { return false; }
  void Handle(const Record&) override {}
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>&) override {
    return std::make_shared<DiscardHandler>();
  }
};
}  // namespace

Logger::Logger() : handler_(std::make_shared<DiscardHandler>()) {}
Logger::Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {
  if (!handler_) handler_ = std::make_shared<DiscardHandler>();
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return Logger(handler_->WithAttrs(std::vector<Attr>(attrs)));
}

bool Logger::Enabled(int level) const { return handler_->Enabled(level); }

void Logger::Log(int level, std::string_view msg, std::initializer_list<Attr> attrs,
                 std::source_location loc) const {
  if (!handler_->Enabled(level)) return;
  LogAttrs(level, msg, std::vector<Attr>(attrs), loc);
}

void Logger::LogAttrs(int level, std::string_view msg, std::vector<Attr> attrs,
                      std::source_location loc) const {
  if (!handler_->Enabled(level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs = std::move(attrs);
  r.function = loc.function_name();
  handler_->Handle(r);
}

const Value* FindAttr(const Record& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return &a.value;
  return nullptr;
}

}  // namespace tavrix::log
