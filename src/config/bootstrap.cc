#include "config/bootstrap.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace tavrix::config {
namespace {

// The keys tavrix.yaml knows, section by section, in the order of the file.
struct Section {
  const char* Name;
  std::vector<const char*> Keys;
};
const std::vector<Section>& KnownKeys() {
  static const std::vector<Section> kKnown = {
      {"backend", {"baseUrl", "proxy"}},
      {"rk7", {"host", "port", "tlsFingerprint"}},
      {"intervals", {"checkinSeconds", "pollSeconds"}},
      {"updates", {"manifestUrl"}},
      {"spool", {"maxPendingBytes", "minFreeBytes"}},
      {"rk7Defaults", {"stationCode", "creatorCode", "managerCode", "deleteReasonCode", "guests"}},
  };
  return kKnown;
}

int LineOf(const YAML::Node& n) { return n.Mark().is_null() ? 0 : n.Mark().line + 1; }

template <class... Args>
Error Invalid(int line, fmt::format_string<Args...> f, Args&&... args) {
  std::string what = fmt::format(f, std::forward<Args>(args)...);
  BootstrapInvalid detail;
  detail.Line = line;
  std::string text = line > 0 ? fmt::format("fix {} line {}: {}", kBootstrapFileName, line, what)
                              : fmt::format("fix {}: {}", kBootstrapFileName, what);
  return Error::Wrap(Error(std::move(what)), std::move(text)).WithDetail(detail);
}

// Fills `out` from section `sec`, key `key` of the document when that key is present and not
// null; a value of the wrong shape is an error naming the key and its line.
template <class T>
Status ReadField(const YAML::Node& root, const char* sec, const char* key, const char* want,
                 T& out) {
  const YAML::Node section = root[sec];
  if (!section || section.IsNull()) return Ok();
  if (!section.IsMap()) return Fail(Invalid(LineOf(section), "{}: want a mapping", sec));
  const YAML::Node value = section[key];
  if (!value || value.IsNull()) return Ok();
  if (!value.IsScalar()) return Fail(Invalid(LineOf(value), "{}.{}: want {}", sec, key, want));
  try {
    out = value.as<T>();
  } catch (const YAML::Exception&) {
    return Fail(
        Invalid(LineOf(value), "{}.{}: cannot read \"{}\" as {}", sec, key, value.Scalar(), want));
  }
  return Ok();
}

// Lays the document over `b` in the order of the file's table, stopping at the first fault.
Status Overlay(const YAML::Node& root, Bootstrap& b) {
  if (!root || root.IsNull()) return Ok();
  if (!root.IsMap()) return Fail(Invalid(LineOf(root), "the document is not a mapping"));
  constexpr const char* kText = "a text";
  constexpr const char* kInt = "an integer";
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "backend", "baseUrl", kText, b.Backend.BaseURL));
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "backend", "proxy", kText, b.Backend.Proxy));
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "rk7", "host", kText, b.RK7.Host));
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "rk7", "port", kInt, b.RK7.Port));
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "rk7", "tlsFingerprint", kText, b.RK7.TLSFingerprint));
  TAVRIX_RETURN_IF_ERROR(
      ReadField(root, "intervals", "checkinSeconds", kInt, b.Intervals.CheckinSeconds));
  TAVRIX_RETURN_IF_ERROR(
      ReadField(root, "intervals", "pollSeconds", kInt, b.Intervals.PollSeconds));
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "updates", "manifestUrl", kText, b.Updates.ManifestURL));
  auto& d = b.RK7Defaults;
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "rk7Defaults", "stationCode", kText, d.StationCode));
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "rk7Defaults", "creatorCode", kText, d.CreatorCode));
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "rk7Defaults", "managerCode", kText, d.ManagerCode));
  TAVRIX_RETURN_IF_ERROR(
      ReadField(root, "rk7Defaults", "deleteReasonCode", kText, d.DeleteReasonCode));
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "rk7Defaults", "guests", kInt, d.Guests));
  TAVRIX_RETURN_IF_ERROR(
      ReadField(root, "spool", "maxPendingBytes", kInt, b.Spool.MaxPendingBytes));
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "spool", "minFreeBytes", kInt, b.Spool.MinFreeBytes));
  return Ok();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Edit distance counting a swap of neighbours as one edit (so "hots" is one from "host"),
// ignoring ASCII case.
size_t Distance(std::string_view a_in, std::string_view b_in) {
  const std::string a = Lower(a_in), b = Lower(b_in);
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known name closest to `key` when it is near enough to be a slip of the keyboard.
std::string Closest(std::string_view key, const std::vector<std::string>& known) {
  std::string best;
  size_t best_distance = std::min<size_t>(2, key.size() / 2);
  for (const std::string& k : known) {
    const size_t dist = Distance(key, k);
    if (dist <= best_distance && (best.empty() || dist < best_distance)) {
      best = k;
      best_distance = dist;
    }
  }
  return best;
}

void WarnUnknown(const YAML::Node& key_node, std::string dotted, const std::string& suggestion,
                 std::vector<BootstrapWarning>& out) {
  const int line = LineOf(key_node);
  std::string text =
      fmt::format("{} line {}: unknown key \"{}\" ignored", kBootstrapFileName, line, dotted);
  if (!suggestion.empty()) text += fmt::format(" (did you mean \"{}\"?)", suggestion);
  out.push_back({line, std::move(dotted), std::move(text)});
}

// Every key of the document that the table above does not name.
void FindUnknownKeys(const YAML::Node& root, std::vector<BootstrapWarning>& out) {
  if (!root || !root.IsMap()) return;
  std::vector<std::string> sections, all_keys;
  for (const Section& s : KnownKeys()) {
    sections.emplace_back(s.Name);
    for (const char* k : s.Keys) all_keys.push_back(fmt::format("{}.{}", s.Name, k));
  }
  for (const auto& entry : root) {
    const std::string name = entry.first.Scalar();
    auto known = std::find_if(KnownKeys().begin(), KnownKeys().end(),
                              [&](const Section& s) { return name == s.Name; });
    if (known == KnownKeys().end()) {
      // A key one level too high ("host:" at the top) is named with its section.
      std::string suggestion = Closest(name, sections);
      for (const std::string& k : all_keys) {
        if (suggestion.empty() && Lower(k.substr(k.find('.') + 1)) == Lower(name)) suggestion = k;
      }
      WarnUnknown(entry.first, name, suggestion, out);
      continue;
    }
    if (!entry.second.IsMap()) continue;
    std::vector<std::string> keys(known->Keys.begin(), known->Keys.end());
    for (const auto& field : entry.second) {
      const std::string key = field.first.Scalar();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      std::string suggestion = Closest(key, keys);
      WarnUnknown(field.first, fmt::format("{}.{}", name, key),
                  suggestion.empty() ? "" : fmt::format("{}.{}", name, suggestion), out);
    }
  }
}

// Replaces a number outside [min, max] by `instead`, with a warning naming both.
template <class T>
void Clamp(const YAML::Node& root, const char* sec, const char* key, T min, T max, T instead,
           T& value, std::vector<BootstrapWarning>& out) {
  if (value >= min && value <= max) return;
  const int line = LineOf(root[sec][key]);
  const std::string range = max == std::numeric_limits<T>::max()
                                ? fmt::format("at least {}", min)
                                : fmt::format("{} to {}", min, max);
  std::string dotted = fmt::format("{}.{}", sec, key);
  std::string text = fmt::format("{} line {}: {} {} is out of range ({}); using {}",
                                 kBootstrapFileName, line, dotted, value, range, instead);
  out.push_back({line, std::move(dotted), std::move(text)});
  value = instead;
}

// The numbers as the agent uses them: zero and negative intervals mean "not set" (the
// default), shorter ones are raised to the floor.
void CheckRanges(const YAML::Node& root, Bootstrap& b, std::vector<BootstrapWarning>& out) {
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  constexpr int kMaxInt = std::numeric_limits<int>::max();
  auto& iv = b.Intervals;
  Clamp<int64_t>(root, "intervals", "checkinSeconds", kMinCheckinSeconds, kMax64,
                 iv.CheckinSeconds <= 0 ? kDefaultCheckinSeconds : kMinCheckinSeconds,
                 iv.CheckinSeconds, out);
  Clamp<int64_t>(root, "intervals", "pollSeconds", kMinPollSeconds, kMax64,
                 iv.PollSeconds <= 0 ? kDefaultPollSeconds : kMinPollSeconds, iv.PollSeconds, out);
  Clamp<int>(root, "rk7", "port", 1, 65535, kDefaultRK7Port, b.RK7.Port, out);
  Clamp<int>(root, "rk7Defaults", "guests", 1, kMaxInt, kDefaultGuests, b.RK7Defaults.Guests, out);
}

// A proxy URL with "user:password@" in it works, but leaves the password readable in the file.
void CheckProxy(const YAML::Node& root, const Bootstrap& b, std::vector<BootstrapWarning>& out) {
  const std::string& url = b.Backend.Proxy;
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = url.find('@', start);
  if (at == std::string::npos || url.find_first_of("/?#", start) < at) return;
  const int line = LineOf(root["backend"]["proxy"]);
  out.push_back({line, "backend.proxy",
                 fmt::format("{} line {}: backend.proxy holds a user and password; keep them in "
                             "the sealed secrets instead (tavrix enroll --proxy-user, "
                             "--proxy-password)",
                             kBootstrapFileName, line)});
}

Status ParseInto(const std::string& text, Bootstrap& b, std::vector<BootstrapWarning>& warnings) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(Invalid(e.mark.is_null() ? 0 : e.mark.line + 1, "{}", e.msg));
  }
  TAVRIX_RETURN_IF_ERROR(Overlay(root, b));
  FindUnknownKeys(root, warnings);
  CheckRanges(root, b, warnings);
  CheckProxy(root, b, warnings);
  return Ok();
}

Result<std::string> Encode(const Bootstrap& b) {
  YAML::Emitter e;
  // Text values double-quoted, so codes such as "1" and empty values read back as texts.
  e << YAML::BeginMap;
  e << YAML::Key << "backend" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "baseUrl" << YAML::Value << YAML::DoubleQuoted << b.Backend.BaseURL;
  e << YAML::Key << "proxy" << YAML::Value << YAML::DoubleQuoted << b.Backend.Proxy;
  e << YAML::EndMap;
  e << YAML::Key << "rk7" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "host" << YAML::Value << YAML::DoubleQuoted << b.RK7.Host;
  e << YAML::Key << "port" << YAML::Value << b.RK7.Port;
  e << YAML::Key << "tlsFingerprint" << YAML::Value << YAML::DoubleQuoted << b.RK7.TLSFingerprint;
  e << YAML::EndMap;
  e << YAML::Key << "intervals" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "checkinSeconds" << YAML::Value << b.Intervals.CheckinSeconds;
  e << YAML::Key << "pollSeconds" << YAML::Value << b.Intervals.PollSeconds;
  e << YAML::EndMap;
  e << YAML::Key << "updates" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "manifestUrl" << YAML::Value << YAML::DoubleQuoted << b.Updates.ManifestURL;
  e << YAML::EndMap;
  e << YAML::Key << "rk7Defaults" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "stationCode" << YAML::Value << YAML::DoubleQuoted << b.RK7Defaults.StationCode;
  e << YAML::Key << "creatorCode" << YAML::Value << YAML::DoubleQuoted << b.RK7Defaults.CreatorCode;
  e << YAML::Key << "managerCode" << YAML::Value << YAML::DoubleQuoted << b.RK7Defaults.ManagerCode;
  e << YAML::Key << "deleteReasonCode" << YAML::Value << YAML::DoubleQuoted
    << b.RK7Defaults.DeleteReasonCode;
  e << YAML::Key << "guests" << YAML::Value << b.RK7Defaults.Guests;
  e << YAML::EndMap;
  if (b.Spool != SpoolSettings{}) {
    e << YAML::Key << "spool" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "maxPendingBytes" << YAML::Value << b.Spool.MaxPendingBytes;
    e << YAML::Key << "minFreeBytes" << YAML::Value << b.Spool.MinFreeBytes;
    e << YAML::EndMap;
  }
  e << YAML::EndMap;
  if (!e.good()) return Failf("config: encode {}: {}", kBootstrapFileName, e.GetLastError());
  std::string out = e.c_str();
  out += '\n';
  return out;
}

}  // namespace

BootstrapLoad LoadBootstrap(const std::filesystem::path& dir) {
  BootstrapLoad out;
  Bootstrap& b = out.Bootstrap;
  auto text = platform::ReadFile(dir / kBootstrapFileName);
  if (!text) {
    out.Status =
        Fail(Wrapf(text.error(), "config: read {}: {}", kBootstrapFileName, text.error().text()));
    return out;
  }
  out.Status = ParseInto(*text, b, out.Warnings);
  // A record without a backend is never useful, so the channel default stands in for an
  // empty value even when the file failed half-way.
  if (b.Backend.BaseURL.empty()) b.Backend.BaseURL = DefaultBackendURL(kBuildChannel);
  return out;
}

Status SaveBootstrap(const std::filesystem::path& dir, const Bootstrap& b) {
  TAVRIX_ASSIGN_OR_RETURN(std::string text, Encode(b));
  return platform::WriteFileAtomic(dir / kBootstrapFileName, text, 0600);
}

}  // namespace tavrix::config
