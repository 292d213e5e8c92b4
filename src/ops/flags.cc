#include "ops/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/text.h"

namespace tavrix::ops {
namespace {

constexpr char kHelpRequested[] = "flag: help requested";

bool ParseBool(std::string_view v, bool* out) {
  const std::string s = text::AsciiLower(v);
  if (s == "1" || s == "t" || s == "true" || s == "yes") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "false" || s == "no") {
    *out = false;
    return true;
  }
  return false;
}

bool ParseInt(std::string_view v, int* out) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return false;
  *out = n;
  return true;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kString, target, std::move(help)});
}
void FlagSet::Int(std::string name, int* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kInt, target, std::move(help)});
}
void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kBool, target, std::move(help)});
}
void FlagSet::Text(std::string name, TextSetter set, std::string help, std::string type) {
  flags_.push_back(
      {std::move(name), Kind::kText, nullptr, std::move(help), std::move(set), std::move(type)});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Flag& f : flags_) {
    std::string type;
    switch (f.kind) {
      case Kind::kString:
        type = " string";
        break;
      case Kind::kInt:
        type = " int";
        break;
      case Kind::kBool:
        break;
      case Kind::kText:
        type = " " + f.type;
        break;
    }
    out += fmt::format("  -{}{}\n    \t{}\n", f.name, type, f.help);
  }
  return out;
}

Status FlagSet::Parse(std::span<const std::string> args, std::FILE* err) const {
  for (size_t i = 0; i < args.size(); ++i) {
    Status st = ParseOne(args, &i);
    if (st) continue;
    if (st.error().text() != kHelpRequested) std::fprintf(err, "%s\n", st.error().text().c_str());
    std::fputs(Usage().c_str(), err);
    std::fflush(err);
    return st;
  }
  return Ok();
}

// Handles args[*i] and, for "-name value", the value after it (advancing *i).
Status FlagSet::ParseOne(std::span<const std::string> args, size_t* i) const {
  std::string_view a = args[*i];
  if (a == "--") {
    if (*i + 1 < args.size()) return Failf("unexpected argument {}", text::QuoteText(args[*i + 1]));
    return Ok();
  }
  if (a.size() < 2 || a[0] != '-') return Failf("unexpected argument {}", text::QuoteText(a));
  std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
  if (body.empty() || body[0] == '-' || body[0] == '=') return Failf("bad flag syntax: {}", a);

  std::string_view name = body;
  std::optional<std::string_view> value;
  if (size_t eq = body.find('='); eq != std::string_view::npos) {
    name = body.substr(0, eq);
    value = body.substr(eq + 1);
  }
  const Flag* f = Find(name);
  if (f == nullptr) {
    if (name == "h" || name == "help") return Failf("{}", kHelpRequested);
    return Failf("flag provided but not defined: -{}", name);
  }
  if (f->kind == Kind::kBool) {
    bool v = true;
    if (value && !ParseBool(*value, &v)) {
      return Failf("invalid boolean value {} for -{}", text::QuoteText(*value), name);
    }
    *static_cast<bool*>(f->target) = v;
    return Ok();
  }
  if (!value) {
    if (*i + 1 >= args.size()) return Failf("flag needs an argument: -{}", name);
    value = args[++*i];
  }
  if (f->kind == Kind::kText) {
    if (Status st = f->set(*value); !st) {
      return Failf("invalid value {} for flag -{}: {}", text::QuoteText(*value), name, st.error());
    }
    return Ok();
  }
  if (f->kind == Kind::kInt) {
    if (!ParseInt(*value, static_cast<int*>(f->target))) {
      return Failf("invalid value {} for flag -{}: not an integer", text::QuoteText(*value), name);
    }
    return Ok();
  }
  *static_cast<std::string*>(f->target) = std::string(*value);
  return Ok();
}

}  // namespace tavrix::ops
