#include "discount/terms.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/time.h"

namespace tavrix::discount {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// SysTime counts nanoseconds in 64 bits and so only spans the years 1678 to 2261. The zero
// time (an open bound) lies far outside; so may an odd bound from the backend, which is
// clamped to the nearest representable instant instead of failing the whole record.
Result<std::optional<SysTime>> ParseBound(std::string_view s) {
  int year = 0;
  if (s.size() < 4 || std::from_chars(s.data(), s.data() + 4, year).ptr != s.data() + 4) {
    return Failf("parsing time {:?}: not RFC 3339", std::string(s));
  }
  if (year >= 1678 && year <= 2261) {
    TAVRIX_ASSIGN_OR_RETURN(SysTime t, ParseRFC3339(s));
    return std::optional<SysTime>(t);
  }
  // Check the rest of the text with a representable year in its place.
  std::string probe = "2000" + std::string(s.substr(4));
  TAVRIX_ASSIGN_OR_RETURN(SysTime t, ParseRFC3339(probe));
  if (year == 1 && t == *ParseRFC3339("2000-01-01T00:00:00Z")) return std::optional<SysTime>();
  return std::optional<SysTime>(year < 1678 ? SysTime::min() : SysTime::max());
}

ordered_json BoundToJson(const std::optional<SysTime>& t) {
  return t ? ordered_json(FormatRFC3339Nano(*t)) : ordered_json(kZeroTime);
}

template <class F>
Status Member(const json& j, const char* name, F&& read) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return Ok();
  return read(*it);
}

Error TypeError(const char* name, const char* want) {
  return Errorf("terms: member {:?} is not {}", name, want);
}

ordered_json TermsToJson(const Terms& t) {
  ordered_json j = ordered_json::object();
  if (!t.PosReserveRef.empty()) j["posReserveRef"] = t.PosReserveRef;
  j["reservationCode"] = t.ReservationCode;
  j["status"] = t.Status;
  j["discountEligible"] = t.Eligible;
  j["discountPercent"] = t.Percent;
  j["discountCapAmount"] = t.CapAmount ? ordered_json(*t.CapAmount) : ordered_json(nullptr);
  j["validFrom"] = BoundToJson(t.ValidFrom);
  j["validTo"] = BoundToJson(t.ValidTo);
  j["revision"] = t.Revision;
  return j;
}

Result<Terms> FromJson(const json& j) {
  if (!j.is_object()) return Failf("terms: not a JSON object");
  Terms t;
  auto text = [&](const char* name, std::string* out) {
    return Member(j, name, [&](const json& v) -> Status {
      if (!v.is_string()) return Fail(TypeError(name, "a string"));
      *out = v.get<std::string>();
      return Ok();
    });
  };
  auto integer = [&](const char* name, auto assign) {
    return Member(j, name, [&](const json& v) -> Status {
      if (!v.is_number_integer()) return Fail(TypeError(name, "an integer"));
      if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) {
        return Fail(TypeError(name, "a 64-bit integer"));
      }
      assign(v.get<int64_t>());
      return Ok();
    });
  };
  auto bound = [&](const char* name, std::optional<SysTime>* out) {
    return Member(j, name, [&](const json& v) -> Status {
      if (!v.is_string()) return Fail(TypeError(name, "a timestamp"));
      auto parsed = ParseBound(v.get_ref<const std::string&>());
      if (!parsed) return Fail(Wrapf(parsed.error(), "terms: {}: {}", name, parsed.error().text()));
      *out = *parsed;
      return Ok();
    });
  };
  TAVRIX_RETURN_IF_ERROR(text("posReserveRef", &t.PosReserveRef));
  TAVRIX_RETURN_IF_ERROR(text("reservationCode", &t.ReservationCode));
  TAVRIX_RETURN_IF_ERROR(text("status", &t.Status));
  TAVRIX_RETURN_IF_ERROR(Member(j, "discountEligible", [&](const json& v) -> Status {
    if (!v.is_boolean()) return Fail(TypeError("discountEligible", "a boolean"));
    t.Eligible = v.get<bool>();
    return Ok();
  }));
  TAVRIX_RETURN_IF_ERROR(integer("discountPercent", [&](int64_t v) { t.Percent = v; }));
  TAVRIX_RETURN_IF_ERROR(integer("discountCapAmount", [&](int64_t v) { t.CapAmount = v; }));
  TAVRIX_RETURN_IF_ERROR(bound("validFrom", &t.ValidFrom));
  TAVRIX_RETURN_IF_ERROR(bound("validTo", &t.ValidTo));
  TAVRIX_RETURN_IF_ERROR(integer("revision", [&](int64_t v) { t.Revision = v; }));
  return t;
}

}  // namespace

std::string MarshalTerms(const Terms& t) { return TermsToJson(t).dump(); }

Result<Terms> ParseTerms(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Failf("terms: invalid JSON");
  return FromJson(j);
}

Decision DecidePercent(const Terms& terms) {
  Decision d;
  if (terms.Percent <= 0) {
    d.reason = kReasonNoDiscount;
    d.ordinary = true;
    return d;
  }
  if (terms.Eligible) {
    d.apply = true;
    return d;
  }
  d.reason = kReasonNotLive;
  if (!terms.Status.empty()) d.reason += " (status=" + terms.Status + ")";
  return d;
}

Decision Decide(Kopecks gross, SysTime now, const Terms& terms) {
  Decision d = DecidePercent(terms);
  if (!d.apply) return d;
  auto refuse = [](std::string_view reason) {
    Decision r;
    r.reason = reason;
    return r;
  };
  if (terms.ValidFrom && now < *terms.ValidFrom) return refuse(kReasonBeforeWindow);
  if (terms.ValidTo && now > *terms.ValidTo) return refuse(kReasonAfterWindow);
  if (gross <= 0) return refuse(kReasonNoSum);
  // 128-bit intermediates: a huge percent or cap from the wire must not overflow.
  __int128 amount = (static_cast<__int128>(gross) * terms.Percent + 50) / 100;
  if (terms.CapAmount) amount = std::min(amount, static_cast<__int128>(*terms.CapAmount) * 100);
  amount = std::min(amount, static_cast<__int128>(gross));
  if (amount <= 0) return refuse(kReasonZero);
  d.amount = static_cast<Kopecks>(amount);
  return d;
}

}  // namespace tavrix::discount
