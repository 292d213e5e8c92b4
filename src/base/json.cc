#include "base/json.h"

#include <charconv>

#include "base/text.h"
#include "base/time.h"

namespace tavrix::json {
namespace {

constexpr int kMaxDepth = 1000;

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Describe(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  }
  return fmt::format("'{}'", c);
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  char32_t c;
  return text::DecodeRune(s, i, &c);
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A validating scanner over one JSON text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipWs() {
    while (pos_ < s_.size() && IsWs(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  char Peek() const { return s_[pos_]; }
  void Skip() { ++pos_; }

  Error Unexpected(std::string_view context) const {
    if (AtEnd()) return Error("unexpected end of JSON input");
    return Errorf("invalid character {} {} (offset {})", Describe(s_[pos_]), context, pos_);
  }

  // Skips one value, checking its grammar; returns the span it covered.
  Result<std::string_view> Value(int depth = 0) {
    if (depth > kMaxDepth) return Failf("JSON nested too deeply (offset {})", pos_);
    SkipWs();
    if (AtEnd()) return Fail(Unexpected(""));
    size_t start = pos_;
    switch (s_[pos_]) {
      case '{': {
        ++pos_;
        SkipWs();
        if (!AtEnd() && s_[pos_] == '}') {
          ++pos_;
          break;
        }
        for (;;) {
          SkipWs();
          if (AtEnd() || s_[pos_] != '"') {
            return Fail(Unexpected("looking for beginning of object key string"));
          }
          TAVRIX_RETURN_IF_ERROR(String(nullptr));
          SkipWs();
          if (AtEnd() || s_[pos_] != ':') return Fail(Unexpected("after object key"));
          ++pos_;
          TAVRIX_RETURN_IF_ERROR(Value(depth + 1));
          SkipWs();
          if (AtEnd()) return Fail(Unexpected(""));
          if (s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (s_[pos_] == '}') {
            ++pos_;
            break;
          }
          return Fail(Unexpected("after object key:value pair"));
        }
        break;
      }
      case '[': {
        ++pos_;
        SkipWs();
        if (!AtEnd() && s_[pos_] == ']') {
          ++pos_;
          break;
        }
        for (;;) {
          TAVRIX_RETURN_IF_ERROR(Value(depth + 1));
          SkipWs();
          if (AtEnd()) return Fail(Unexpected(""));
          if (s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (s_[pos_] == ']') {
            ++pos_;
            break;
          }
          return Fail(Unexpected("after array element"));
        }
        break;
      }
      case '"':
        TAVRIX_RETURN_IF_ERROR(String(nullptr));
        break;
      case 't':
        TAVRIX_RETURN_IF_ERROR(Literal("true"));
        break;
      case 'f':
        TAVRIX_RETURN_IF_ERROR(Literal("false"));
        break;
      case 'n':
        TAVRIX_RETURN_IF_ERROR(Literal("null"));
        break;
      default:
        TAVRIX_RETURN_IF_ERROR(Number());
    }
    return s_.substr(start, pos_ - start);
  }

  // Reads a string literal at pos_; decodes it into *out when given.
  Status String(std::string* out) {
    ++pos_;  // the opening quote
    while (true) {
      if (AtEnd()) return Fail(Unexpected(""));
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return Ok();
      }
      if (static_cast<unsigned char>(c) < 0x20) return Fail(Unexpected("in string literal"));
      if (c != '\\') {
        size_t n = Utf8Len(s_, pos_);
        if (out != nullptr) {
          if (n == 0) {
            text::AppendUtf8(*out, 0xFFFD);
          } else {
            out->append(s_.substr(pos_, n));
          }
        }
        pos_ += n == 0 ? 1 : n;
        continue;
      }
      ++pos_;
      if (AtEnd()) return Fail(Unexpected(""));
      char e = s_[pos_++];
      char32_t decoded;
      switch (e) {
        case '"':
          decoded = '"';
          break;
        case '\\':
          decoded = '\\';
          break;
        case '/':
          decoded = '/';
          break;
        case 'b':
          decoded = '\b';
          break;
        case 'f':
          decoded = '\f';
          break;
        case 'n':
          decoded = '\n';
          break;
        case 'r':
          decoded = '\r';
          break;
        case 't':
          decoded = '\t';
          break;
        case 'u': {
          TAVRIX_ASSIGN_OR_RETURN(char32_t u, Hex4());
          if (u >= 0xD800 && u < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            TAVRIX_ASSIGN_OR_RETURN(char32_t lo, Hex4());
            if (lo >= 0xDC00 && lo < 0xE000) {
              u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
          decoded = u;
          break;
        }
        default:
          --pos_;
          return Fail(Unexpected("in string escape code"));
      }
      if (out != nullptr) text::AppendUtf8(*out, decoded);
    }
  }

 private:
  Result<char32_t> Hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return Fail(Unexpected(""));
      int h = HexVal(s_[pos_]);
      if (h < 0) return Fail(Unexpected("in \\u hexadecimal character escape"));
      v = v * 16 + static_cast<char32_t>(h);
      ++pos_;
    }
    return v;
  }

  Status Literal(std::string_view word) {
    for (char c : word) {
      if (AtEnd()) return Fail(Unexpected(""));
      if (s_[pos_] != c) return Fail(Unexpected(fmt::format("in literal {}", word)));
      ++pos_;
    }
    return Ok();
  }

  Status Number() {
    auto digit = [&] { return !AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!AtEnd() && s_[pos_] == '-') ++pos_;
    if (!digit()) return Fail(Unexpected("looking for beginning of value"));
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Fail(Unexpected("after decimal point in numeric literal"));
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return Fail(Unexpected("in exponent of numeric literal"));
      while (digit()) ++pos_;
    }
    return Ok();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string_view Kind(std::string_view raw) {
  switch (raw.empty() ? ' ' : raw[0]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Error Mismatch(std::string_view key, std::string_view want, std::string_view raw) {
  return Errorf("cannot read {} into \"{}\" ({})", Kind(raw), key, want);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Separate();
  out_.append(fmt::format("{}", v));
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_.append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view raw) {
  Separate();
  out_.append(raw);
  return *this;
}

Writer& Writer::Time(SysTime t) { return String(FormatRFC3339(t)); }

Status Validate(std::string_view text) {
  Scanner sc(text);
  TAVRIX_RETURN_IF_ERROR(sc.Value());
  sc.SkipWs();
  if (!sc.AtEnd()) return Fail(sc.Unexpected("after top-level value"));
  return Ok();
}

bool IsNull(std::string_view raw) { return raw == "null"; }

Status ForEachMember(
    std::string_view text,
    const std::function<Status(const std::string& key, std::string_view raw)>& member) {
  TAVRIX_RETURN_IF_ERROR(Validate(text));
  // The text is valid from here on, so the walk needs no grammar checks of its own.
  Scanner sc(text);
  sc.SkipWs();
  if (sc.Peek() == 'n') return Ok();
  if (sc.Peek() != '{') return Failf("cannot read {} as an object", Kind(text.substr(sc.pos())));
  sc.Skip();
  sc.SkipWs();
  if (sc.Peek() == '}') return Ok();
  while (true) {
    sc.SkipWs();
    std::string key;
    TAVRIX_RETURN_IF_ERROR(sc.String(&key));
    sc.SkipWs();
    sc.Skip();  // ':'
    TAVRIX_ASSIGN_OR_RETURN(std::string_view value, sc.Value());
    TAVRIX_RETURN_IF_ERROR(member(key, value));
    sc.SkipWs();
    if (sc.Peek() == '}') return Ok();
    sc.Skip();  // ','
  }
}

Status ForEachElement(std::string_view text,
                      const std::function<Status(std::string_view raw)>& element, bool* was_null) {
  if (was_null != nullptr) *was_null = false;
  TAVRIX_RETURN_IF_ERROR(Validate(text));
  Scanner sc(text);
  sc.SkipWs();
  if (sc.Peek() == 'n') {
    if (was_null != nullptr) *was_null = true;
    return Ok();
  }
  if (sc.Peek() != '[') return Failf("cannot read {} as an array", Kind(text.substr(sc.pos())));
  sc.Skip();
  sc.SkipWs();
  if (sc.Peek() == ']') return Ok();
  while (true) {
    TAVRIX_ASSIGN_OR_RETURN(std::string_view value, sc.Value());
    TAVRIX_RETURN_IF_ERROR(element(value));
    sc.SkipWs();
    if (sc.Peek() == ']') return Ok();
    sc.Skip();  // ','
  }
}

Status ReadString(std::string_view key, std::string_view raw, std::string* out) {
  if (IsNull(raw)) return Ok();
  if (raw.empty() || raw[0] != '"') return Fail(Mismatch(key, "text", raw));
  Scanner sc(raw);
  std::string s;
  TAVRIX_RETURN_IF_ERROR(sc.String(&s));
  *out = std::move(s);
  return Ok();
}

Status ReadInt(std::string_view key, std::string_view raw, int64_t* out) {
  if (IsNull(raw)) return Ok();
  if (Kind(raw) != "number") return Fail(Mismatch(key, "integer", raw));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size()) {
    return Failf("cannot read number {} into \"{}\" (integer)", raw, key);
  }
  *out = v;
  return Ok();
}

Status ReadInt(std::string_view key, std::string_view raw, int* out) {
  int64_t v = *out;
  TAVRIX_RETURN_IF_ERROR(ReadInt(key, raw, &v));
  if (v < INT32_MIN || v > INT32_MAX) {
    return Failf("cannot read number {} into \"{}\" (integer)", raw, key);
  }
  *out = static_cast<int>(v);
  return Ok();
}

Status ReadBool(std::string_view key, std::string_view raw, bool* out) {
  if (IsNull(raw)) return Ok();
  if (raw == "true") {
    *out = true;
  } else if (raw == "false") {
    *out = false;
  } else {
    return Fail(Mismatch(key, "true/false", raw));
  }
  return Ok();
}

}  // namespace tavrix::json
