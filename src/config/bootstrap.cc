#include "config/bootstrap.h"

#include <yaml-cpp/yaml.h>

#include <string_view>

#include "platform/fs.h"

namespace tavrix::config {
namespace {

// Fills `out` from section `sec`, key `key` of the document when that key is present and not
// null; a value of the wrong shape is an error naming the key and its line.
template <class T>
Status ReadField(const YAML::Node& root, const char* sec, const char* key, const char* want,
                 T& out) {
  const YAML::Node section = root[sec];
  if (!section || section.IsNull()) return Ok();
  if (!section.IsMap()) {
    return Failf("line {}: {}: want a mapping", section.Mark().line + 1, sec);
  }
  const YAML::Node value = section[key];
  if (!value || value.IsNull()) return Ok();
  if (!value.IsScalar()) {
    return Failf("line {}: {}.{}: want {}", value.Mark().line + 1, sec, key, want);
  }
  try {
    out = value.as<T>();
  } catch (const YAML::Exception&) {
    return Failf("line {}: {}.{}: cannot read \"{}\" as {}", value.Mark().line + 1, sec, key,
                 value.Scalar(), want);
  }
  return Ok();
}

// Lays the document over `b` in the order of the file's table, stopping at the first fault.
Status Overlay(const YAML::Node& root, Bootstrap& b) {
  if (!root || root.IsNull()) return Ok();
  if (!root.IsMap()) return Failf("line {}: the document is not a mapping", root.Mark().line + 1);
  constexpr const char* kText = "a text";
  constexpr const char* kInt = "an integer";
  TAVRIX_RETURN_IF_ERROR(ReadField(root, "backend", "baseUrl", kText, b.Backend.BaseURL));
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

Status ParseInto(const std::string& text, Bootstrap& b) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Failf("{}", e.what());
  }
  return Overlay(root, b);
}

Result<std::string> Encode(const Bootstrap& b) {
  YAML::Emitter e;
  // Text values double-quoted, so codes such as "1" and empty values read back as texts.
  e << YAML::BeginMap;
  e << YAML::Key << "backend" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "baseUrl" << YAML::Value << YAML::DoubleQuoted << b.Backend.BaseURL;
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
  Bootstrap& b = out.bootstrap;
  auto text = platform::ReadFile(dir / kBootstrapFileName);
  if (!text) {
    out.status =
        Fail(Wrapf(text.error(), "config: read {}: {}", kBootstrapFileName, text.error().text()));
    return out;
  }
  if (auto st = ParseInto(*text, b); !st) {
    out.status =
        Fail(Wrapf(st.error(), "config: parse {}: {}", kBootstrapFileName, st.error().text()));
  }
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
