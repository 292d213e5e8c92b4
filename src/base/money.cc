#include "base/money.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace tavrix {
namespace {

// A decimal floating-point number: optional sign, digits with an optional point and an
// optional exponent. Rejects infinities and NaN, which cannot be amounts.
Result<double> ParseDecimal(std::string_view s) {
  std::string_view body = s;
  if (body.starts_with('+')) {
    body.remove_prefix(1);
    if (body.starts_with('-') || body.starts_with('+')) return Fail(Error("invalid syntax"));
  }
  double v = 0;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (body.empty() || ptr != body.data() + body.size()) return Fail(Error("invalid syntax"));
  if (ec == std::errc::result_out_of_range) return Fail(Error("value out of range"));
  if (ec != std::errc() || !std::isfinite(v)) return Fail(Error("invalid syntax"));
  return v;
}

// Roubles to kopecks, half away from zero; fails beyond the 64-bit range.
Result<Kopecks> RoublesToKopecks(double roubles) {
  double k = roubles * 100;
  k = k < 0 ? k - 0.5 : k + 0.5;
  if (!(k > -9.2e18 && k < 9.2e18)) return Fail(Error("value out of range"));
  return static_cast<Kopecks>(k);
}

}  // namespace

Result<Kopecks> ParseKopecks(std::string_view text) {
  std::string_view s = text::TrimSpace(text);
  if (s.empty()) return 0;
  int64_t whole;
  if (text::ParseInt64(s, &whole)) return whole;
  auto v = ParseDecimal(s);
  Result<Kopecks> k = v ? RoublesToKopecks(*v) : Result<Kopecks>(Fail(v.error()));
  if (!k)
    return Fail(Wrapf(k.error(), "rk7: bad money value {}: {}", text::QuoteText(s), k.error()));
  return k;
}

std::string Rubles(Kopecks k) {
  uint64_t mag = k < 0 ? 0 - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
  return fmt::format("{}{}.{:02}", k < 0 ? "-" : "", mag / 100, mag % 100);
}

std::string MarshalKopecksJSON(Kopecks k) { return Rubles(k); }

Result<Kopecks> UnmarshalKopecksJSON(std::string_view token) {
  std::string_view s = token;
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  auto v = ParseDecimal(s);
  Result<Kopecks> k = v ? RoublesToKopecks(*v) : Result<Kopecks>(Fail(v.error()));
  if (!k) {
    return Fail(
        Wrapf(k.error(), "rk7: bad ruble amount {}: {}", text::QuoteText(token), k.error()));
  }
  return k;
}

}  // namespace tavrix
