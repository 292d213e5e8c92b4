// The parts of RealFileSystem() written once per platform, in fs_linux.cc and fs_win.cc.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/filesystem.h"

namespace tavrix::platform::internal {

// FileSystem::CreateNew on the machine's file system.
Result<std::unique_ptr<WritableFile>> CreateNewFile(const fs::path& path, unsigned mode);

// FileSystem::Rename on the machine's file system.
Status RenameFile(const fs::path& from, const fs::path& to);

// FileSystem::SwapIn on the machine's file system.
Status SwapInFile(const fs::path& path, const fs::path& spare, std::string_view data,
                  unsigned mode);

// FileSystem::Read, SyncDir and MakeDirs on the machine's file system.
Result<std::string> ReadFile(const fs::path& path);
Status SyncDir(const fs::path& dir);
Status MakeDirs(const fs::path& dir, unsigned mode);

}  // namespace tavrix::platform::internal
