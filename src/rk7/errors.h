// Classification of RK7 failures.
//
// Every failure of an RK7 exchange is a tavrix::Error whose outermost link carries an
// rk7::Error detail (kind, message, RK7's error number); the cause, when there is one, is the
// next link of the chain. Callers decide by kind, looking through any wrappers:
//
//   if (!res && rk7::IsRetryable(res.error())) { back off and try again }
//   if (rk7::KindOf(err) == rk7::ErrKind::kCommand) { RK7 refused: final }
//
// NOTE: inside namespace tavrix::rk7 the name `Error` means the detail below; write
// tavrix::Error for the general error value there.
//
// Thread-safety: everything here is a value or a pure function.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrix::rk7 {

class Node;

// What went wrong, as the rest of the agent reads it. Wire/text form via ToString().
enum class ErrKind {
  kUnreachable,  // "UNREACHABLE": not sent, no reply, or a reply that is not XML
  kAuthFailed,   // "AUTH_FAILED": HTTP 401 or 403
  kTlsError,     // "TLS_ERROR": handshake failed or the certificate differs from the pin
  kCommand,      // "COMMAND": RK7 answered and refused (final, not worth a retry)
  kNotReady,     // "NOT_READY": a refusal because the cash server's shift is open too long
};

// "UNREACHABLE", "AUTH_FAILED", "TLS_ERROR", "COMMAND" or "NOT_READY".
std::string_view ToString(ErrKind kind);

// The classified RK7 failure, riding on a tavrix::Error link (find it with As<rk7::Error>()).
struct Error : ::tavrix::ErrorDetail {
  Error(ErrKind kind, std::string msg, std::string code = {})
      : Kind(kind), Msg(std::move(msg)), Code(std::move(code)) {}

  ErrKind Kind;
  std::string Msg;   // human-readable
  std::string Code;  // RK7's RK7ErrorN; empty when RK7 gave none or the failure is not RK7's

  // "rk7 KIND: msg[ (RK7ErrorN=code)]" and, with a cause, ": " + the cause's text.
  std::string Text(const ::tavrix::Error* cause = nullptr) const;
};

// Builds the error value carrying an rk7::Error; `cause`, when given, stays reachable as the
// next link of the chain.
::tavrix::Error MakeError(ErrKind kind, std::string msg, std::string code = {},
                          std::optional<::tavrix::Error> cause = std::nullopt);
// Shorthand for a failure with a cause and no RK7 error number.
::tavrix::Error WrapError(ErrKind kind, std::string msg, ::tavrix::Error cause);

// The kind of the first rk7::Error along the chain; kUnreachable when there is none.
ErrKind KindOf(const ::tavrix::Error& err);

// Every kind but kCommand: transport, authentication, TLS and not-ready failures pass.
bool IsRetryable(const ::tavrix::Error& err);

// The refusal RK7 expressed in the reply root (kind kCommand, or kNotReady when the text
// says the shift has been open too long). Msg is "<ErrorText|RK7ErrorN|status X> (CMD=...)".
::tavrix::Error commandError(const Node& root);

// True when the chain holds an rk7::Error whose message or code matches the not-ready rules.
bool isTillNotReady(const ::tavrix::Error& err);

}  // namespace tavrix::rk7

template <>
struct fmt::formatter<tavrix::rk7::ErrKind> : fmt::formatter<std::string_view> {
  auto format(tavrix::rk7::ErrKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tavrix::rk7::ToString(k), ctx);
  }
};
