// Staging with its limits and trust handed in, for Stage and its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "platform/filesystem.h"
#include "update/stage.h"

namespace tavrix::update::internal {

// Stage with `trust` in place of the build's keys and `max_bytes` in place of
// kMaxReleaseBytes (for the archive and for the executable taken out of it).
Result<std::filesystem::path> StageWith(std::stop_token st, const std::filesystem::path& data_dir,
                                        const log::Logger& log, std::string_view version,
                                        std::string_view url, std::string_view sha256,
                                        const ReleaseTrust& trust, int64_t max_bytes,
                                        platform::FileSystem& fsys);

}  // namespace tavrix::update::internal
