// Staging's pieces for Stage and its tests: where it keeps its files, and staging with its
// limits and trust handed in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "net/http.h"
#include "platform/filesystem.h"
#include "update/stage.h"

namespace tavrix::update::internal {

// <data>/update/<version>: the staging folder of one version.
std::filesystem::path StagingDir(const std::filesystem::path& data_dir, std::string_view version);
// <data>/update/apply-<version>.log: the applier's standard output and standard error.
std::filesystem::path ApplierLogPath(const std::filesystem::path& data_dir,
                                     std::string_view version);

// Stage with `trust` in place of the build's keys and `max_bytes` in place of
// kMaxReleaseBytes (for the archive and for the executable taken out of it).
Result<std::filesystem::path> StageWith(std::stop_token st, const std::filesystem::path& data_dir,
                                        const log::Logger& log, std::string_view version,
                                        std::string_view url, std::string_view sha256,
                                        const ReleaseTrust& trust, int64_t max_bytes,
                                        platform::FileSystem& fsys,
                                        const net::ProxySettings& proxy = {});

}  // namespace tavrix::update::internal
