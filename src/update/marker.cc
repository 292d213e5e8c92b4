#include "update/marker.h"

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "platform/fs.h"

namespace tavrix::update {

namespace fs = std::filesystem;

fs::path UpdateDir(const fs::path& data_dir) { return data_dir / "update"; }

Status MarkHealthy(const fs::path& data_dir, std::string_view version, const Clock& clock) {
  const fs::path dir = UpdateDir(data_dir);
  TAVRIX_RETURN_IF_ERROR(platform::MakeDirs(dir));
  nlohmann::json doc = {{"version", std::string(version)},
                        {"at", FormatRFC3339Nano(clock.Now())}};
  return platform::WriteFileAtomic(dir / "healthy.json", doc.dump());
}

Result<HealthMarker> readHealth(const fs::path& data_dir) {
  const fs::path path = UpdateDir(data_dir) / "healthy.json";
  TAVRIX_ASSIGN_OR_RETURN(std::string text, platform::ReadFile(path));
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("version") ||
      !doc["version"].is_string() || !doc.contains("at") || !doc["at"].is_string()) {
    return Failf("health marker {}: not a marker", path.string());
  }
  auto at = ParseRFC3339(doc["at"].get<std::string>());
  if (!at) return Fail(Wrapf(at.error(), "health marker {}: {}", path.string(), at.error()));
  return HealthMarker{doc["version"].get<std::string>(), *at};
}

}  // namespace tavrix::update
