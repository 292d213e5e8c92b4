// Error values and results.
//
// An Error carries its full text, an optional cause (the error it wraps) and an optional
// typed detail. Each layer builds its own text, usually including the cause's text, and
// keeps the cause reachable so callers can classify by detail instead of by message:
//
//   if (auto* rk = err.As<rk7::ErrorDetail>()) { ... }
//
// Errors are cheap to copy (the cause and detail are shared and immutable).
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrix {

// Base of typed details that ride on an error link. Subclass it and find it with As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A new link with `text` whose cause is `cause`.
  static Error Wrap(Error cause, std::string text) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // Attaches a typed detail to this link.
  template <class T>
  Error WithDetail(T detail) && {
    detail_ = std::make_shared<const T>(std::move(detail));
    return std::move(*this);
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }

  // The first detail of type T along the chain, this link first; nullptr if none.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

  // The innermost error of the chain.
  const Error& Root() const {
    const Error* e = this;
    while (e->cause() != nullptr) e = e->cause();
    return *e;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// A value or an Error. It is std::expected with one addition: dropping a Result unread is a
// compile error ([[nodiscard]]), so a failure can never vanish silently. Where a failure is
// deliberately ignored, say so with a (void) cast and a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // From a plain std::expected, e.g. what and_then/transform give back.
  Result(Base other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

// An error with fmt-formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause` under fmt-formatted text; the format usually includes cause.text().
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Error::Wrap(std::move(cause), std::move(text));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

inline Status Ok() { return {}; }

}  // namespace tavrix

template <>
struct fmt::formatter<tavrix::Error> : fmt::formatter<std::string_view> {
  auto format(const tavrix::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

// Returns the error of a Result/Status expression from the enclosing function.
#define TAVRIX_RETURN_IF_ERROR(expr)                                              \
  do {                                                                            \
    if (auto tavrix_status_ = (expr); !tavrix_status_)                            \
      return std::unexpected<::tavrix::Error>(std::move(tavrix_status_).error()); \
  } while (0)

#define TAVRIX_CONCAT_INNER_(a, b) a##b
#define TAVRIX_CONCAT_(a, b) TAVRIX_CONCAT_INNER_(a, b)

// TAVRIX_ASSIGN_OR_RETURN(auto x, Compute()); declares x from the value or returns the error.
#define TAVRIX_ASSIGN_OR_RETURN(lhs, expr) \
  TAVRIX_ASSIGN_OR_RETURN_IMPL_(TAVRIX_CONCAT_(tavrix_result_, __LINE__), lhs, expr)
#define TAVRIX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                         \
  if (!tmp) return std::unexpected<::tavrix::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)
