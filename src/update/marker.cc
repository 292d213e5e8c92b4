#include "update/marker.h"

#include "base/json.h"
#include "base/time.h"
#include "platform/fs.h"

namespace tavrix::update {

namespace fs = std::filesystem;

fs::path UpdateDir(const fs::path& data_dir) { return data_dir / "update"; }

Result<HealthMarker> readHealth(const fs::path& data_dir, platform::FileSystem& fsys) {
  const fs::path path = UpdateDir(data_dir) / "healthy.json";
  TAVRIX_ASSIGN_OR_RETURN(std::string text, fsys.Read(path));
  std::string version, at_text;
  Status read = json::ForEachMember(text, [&](const std::string& key, std::string_view raw) {
    if (key == "version") return json::ReadString(key, raw, &version);
    if (key == "at") return json::ReadString(key, raw, &at_text);
    return Ok();
  });
  if (!read) return Fail(Wrapf(read.error(), "health marker {}: {}", path.string(), read.error()));
  if (version.empty() || at_text.empty()) {
    return Failf("health marker {}: not a marker", path.string());
  }
  auto at = ParseRFC3339(at_text);
  if (!at) return Fail(Wrapf(at.error(), "health marker {}: {}", path.string(), at.error()));
  return HealthMarker{std::move(version), *at};
}

Status MarkHealthy(const fs::path& data_dir, std::string_view version, const Clock& clock,
                   platform::FileSystem& fsys) {
  const fs::path dir = UpdateDir(data_dir);
  TAVRIX_RETURN_IF_ERROR(fsys.MakeDirs(dir, 0700));
  json::Writer w;
  w.BeginObject().Key("version").String(version);
  w.Key("at").String(FormatRFC3339Nano(clock.Now())).EndObject();
  auto previous = readHealth(data_dir, fsys);
  const bool same_build = previous && previous->version == version;
  return platform::WriteFileAtomic(
      fsys, dir / "healthy.json", w.str(), 0600,
      same_build ? platform::Durability::kReplaceOnly : platform::Durability::kDurable);
}

}  // namespace tavrix::update
