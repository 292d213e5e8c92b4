// Where staging keeps its files, here so that its tests can find them.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrix::update::internal {

// <data>/update/<version>: the staging folder of one version.
std::filesystem::path StagingDir(const std::filesystem::path& data_dir, std::string_view version);
// <data>/update/apply-<version>.log: the applier's standard output and standard error.
std::filesystem::path ApplierLogPath(const std::filesystem::path& data_dir,
                                     std::string_view version);

}  // namespace tavrix::update::internal
