#include "discount/terms.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace tavrix::discount {
namespace {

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

// The JSON type of one value span.
char Kind(std::string_view raw) { return raw.empty() ? ' ' : raw[0]; }

// An integer span (no fraction, no exponent) that fits 64 bits.
Status ReadInteger(const char* name, std::string_view raw, int64_t* out) {
  char k = Kind(raw);
  if (!(k == '-' || (k >= '0' && k <= '9')) || raw.find_first_of(".eE") != std::string_view::npos) {
    return Fail(TypeError(name, "an integer"));
  }
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), *out);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return Fail(TypeError(name, "a 64-bit integer"));
  }
  return Ok();
}

Status ReadMember(Terms& t, const std::string& name, std::string_view v) {
  if (json::IsNull(v)) return Ok();
  auto text = [&](const char* key, std::string* out) -> Status {
    if (Kind(v) != '"') return Fail(TypeError(key, "a string"));
    return json::ReadString(key, v, out);
  };
  auto integer = [&](const char* key, auto assign) -> Status {
    int64_t n = 0;
    TAVRIX_RETURN_IF_ERROR(ReadInteger(key, v, &n));
    assign(n);
    return Ok();
  };
  auto bound = [&](const char* key, std::optional<SysTime>* out) -> Status {
    std::string s;
    if (Kind(v) != '"') return Fail(TypeError(key, "a timestamp"));
    TAVRIX_RETURN_IF_ERROR(json::ReadString(key, v, &s));
    auto parsed = ParseBound(s);
    if (!parsed) return Fail(Wrapf(parsed.error(), "terms: {}: {}", key, parsed.error().text()));
    *out = *parsed;
    return Ok();
  };
  if (name == "posReserveRef") return text("posReserveRef", &t.PosReserveRef);
  if (name == "reservationCode") return text("reservationCode", &t.ReservationCode);
  if (name == "status") return text("status", &t.Status);
  if (name == "discountEligible") {
    if (v != "true" && v != "false") return Fail(TypeError("discountEligible", "a boolean"));
    t.Eligible = v == "true";
    return Ok();
  }
  if (name == "discountPercent")
    return integer("discountPercent", [&](int64_t n) { t.Percent = n; });
  if (name == "discountCapAmount") {
    return integer("discountCapAmount", [&](int64_t n) { t.CapAmount = n; });
  }
  if (name == "validFrom") return bound("validFrom", &t.ValidFrom);
  if (name == "validTo") return bound("validTo", &t.ValidTo);
  if (name == "revision") return integer("revision", [&](int64_t n) { t.Revision = n; });
  return Ok();
}

}  // namespace

std::string MarshalTerms(const Terms& t) { return TermsToJson(t).dump(); }

Result<Terms> ParseTerms(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Terms decide money: a record with bad UTF-8 is refused rather than mended.
  if (!text::ValidUtf8(text) || !json::Validate(text)) return Failf("terms: invalid JSON");
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{')
    return Failf("terms: not a JSON object");
  // A key given twice counts with its last value; members are checked in a fixed order, so a
  // record with several faults always reports the same one.
  std::map<std::string, std::string_view, std::less<>> members;
  TAVRIX_RETURN_IF_ERROR(
      json::ForEachMember(text, [&](const std::string& key, std::string_view raw) {
        members.insert_or_assign(key, raw);
        return Ok();
      }));
  Terms t;
  for (const char* name :
       {"posReserveRef", "reservationCode", "status", "discountEligible", "discountPercent",
        "discountCapAmount", "validFrom", "validTo", "revision"}) {
    if (auto it = members.find(std::string_view(name)); it != members.end()) {
      TAVRIX_RETURN_IF_ERROR(ReadMember(t, it->first, it->second));
    }
  }
  return t;
}

Decision DecidePercent(const Terms& terms) {
  Decision d;
  if (terms.Percent <= 0) {
    d.Reason = kReasonNoDiscount;
    d.Ordinary = true;
    return d;
  }
  if (terms.Eligible) {
    d.Apply = true;
    return d;
  }
  d.Reason = kReasonNotLive;
  if (!terms.Status.empty()) d.Reason += " (status=" + terms.Status + ")";
  return d;
}

Decision Decide(Kopecks gross, SysTime now, const Terms& terms) {
  Decision d = DecidePercent(terms);
  if (!d.Apply) return d;
  auto refuse = [](std::string_view reason) {
    Decision r;
    r.Reason = reason;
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
  d.Amount = static_cast<Kopecks>(amount);
  return d;
}

}  // namespace tavrix::discount
