// The remote configuration as the tests read it back.
#pragma once

#include <filesystem>

#include "config/remote.h"

namespace tavrix::config {

// The record of remote-config.json in `data_dir`, without the reason an empty one was taken.
inline Remote LoadRemote(const std::filesystem::path& data_dir) {
  return LoadRemoteReporting(data_dir).Remote;
}

}  // namespace tavrix::config
