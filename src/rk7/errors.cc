#include "rk7/errors.h"

#include <array>
#include <vector>

#include "base/text.h"
#include "rk7/xml.h"

namespace tavrix::rk7 {

namespace {

// A refusal that means the till cannot take commands now (the shift has been open too long).
// Matches on one of the RK7 error numbers, or when every substring occurs in the lower-cased
// message.
struct tillNotReadyRule {
  std::vector<std::string_view> Codes;
  std::vector<std::string_view> Substrings;

  bool matches(const Error& e, std::string_view lower_msg) const {
    if (!e.Code.empty()) {
      for (std::string_view c : Codes) {
        if (c == e.Code) return true;
      }
    }
    if (Substrings.empty()) return false;
    for (std::string_view s : Substrings) {
      if (lower_msg.find(s) == std::string_view::npos) return false;
    }
    return true;
  }
};

const std::array<tillNotReadyRule, 2> kTillNotReadyRules = {{
    {{}, {"shift", "opened for too long"}},
    {{}, {"смена", "слишком долго"}},
}};

}  // namespace

std::string_view ToString(ErrKind kind) {
  switch (kind) {
    case ErrKind::kUnreachable:
      return "UNREACHABLE";
    case ErrKind::kAuthFailed:
      return "AUTH_FAILED";
    case ErrKind::kTlsError:
      return "TLS_ERROR";
    case ErrKind::kCommand:
      return "COMMAND";
    case ErrKind::kNotReady:
      return "NOT_READY";
  }
  return "UNREACHABLE";
}

std::string Error::Text(const ::tavrix::Error* cause) const {
  std::string msg = Msg;
  if (!Code.empty() && msg.find("RK7ErrorN=" + Code) == std::string::npos) {
    msg = fmt::format("{} (RK7ErrorN={})", msg, Code);
  }
  if (cause != nullptr) return fmt::format("rk7 {}: {}: {}", ToString(Kind), msg, cause->text());
  return fmt::format("rk7 {}: {}", ToString(Kind), msg);
}

::tavrix::Error MakeError(ErrKind kind, std::string msg, std::string code,
                          std::optional<::tavrix::Error> cause) {
  Error detail(kind, std::move(msg), std::move(code));
  if (cause) {
    std::string text = detail.Text(&*cause);
    return ::tavrix::Error::Wrap(std::move(*cause), std::move(text)).WithDetail(std::move(detail));
  }
  ::tavrix::Error e(detail.Text());
  return std::move(e).WithDetail(std::move(detail));
}

::tavrix::Error WrapError(ErrKind kind, std::string msg, ::tavrix::Error cause) {
  return MakeError(kind, std::move(msg), {}, std::move(cause));
}

ErrKind KindOf(const ::tavrix::Error& err) {
  if (const Error* e = err.As<Error>()) return e->Kind;
  return ErrKind::kUnreachable;
}

bool IsRetryable(const ::tavrix::Error& err) { return KindOf(err) != ErrKind::kCommand; }

static bool tillNotReady(const Error& e) {
  std::string lower = text::UnicodeLower(e.Msg);
  for (const tillNotReadyRule& rule : kTillNotReadyRules) {
    if (rule.matches(e, lower)) return true;
  }
  return false;
}

bool isTillNotReady(const ::tavrix::Error& err) {
  const Error* e = err.As<Error>();
  return e != nullptr && tillNotReady(*e);
}

::tavrix::Error commandError(const Node& root) {
  std::string refusal(root.Attr("ErrorText"));
  if (refusal.empty()) refusal = std::string(root.Attr("RK7ErrorN"));
  if (refusal.empty()) refusal = "status " + std::string(root.Attr("Status"));
  Error detail(ErrKind::kCommand,
               fmt::format("{} (CMD={})", refusal, std::string_view(root.Attr("CMD"))),
               std::string(root.Attr("RK7ErrorN")));
  if (tillNotReady(detail)) detail.Kind = ErrKind::kNotReady;
  ::tavrix::Error e(detail.Text());
  return std::move(e).WithDetail(std::move(detail));
}

}  // namespace tavrix::rk7
