// File-system helpers for files the agent writes for itself.
//
// Files the agent writes get permission bits 0600 and directories 0700. WriteFileAtomic
// leaves either the old or the new content under `path` after a crash or power cut, never
// a torn or empty file: it writes a temporary file in the same directory, flushes it,
// renames it into place and flushes the directory.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrix::platform {

namespace fs = std::filesystem;

// Errors read "open <path>: No such file or directory"-style texts.
Result<std::string> ReadFile(const fs::path& path);

// What WriteFileAtomic promises after a power cut.
enum class Durability {
  // The old content or the new one, never a torn or empty file (the flushes above).
  kDurable,
  // The same temporary file and rename without the flushes: another process still sees the
  // old file or the new one whole, never a torn one; after a power cut the file may hold
  // either or be empty. For files rewritten again soon, whose loss costs nothing.
  kReplaceOnly,
};

// Atomic replace of `path` with `data`, mode 0600 (or `mode`).
Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0600,
                       Durability durability = Durability::kDurable);

// Creates `dir` with all missing parents, new directories with `mode` (0700).
Status MakeDirs(const fs::path& dir, unsigned mode = 0700);

// fsync of a directory, so a rename or unlink inside it survives a power cut.
Status SyncDir(const fs::path& dir);

// True when the path names an existing file or directory.
bool Exists(const fs::path& path);

// std::fopen for any path, non-ASCII names included (the C library's narrow open reads the
// ANSI code page on Windows). Null with errno set on failure.
std::FILE* OpenFile(const fs::path& path, const char* mode);

// OpenFile(path, "rb") for a reader of a file another process keeps writing and moving
// aside (the log): on Windows the file is opened with read, write and delete sharing, so
// the writer's rename succeeds while it is being read. Null with errno set on failure.
std::FILE* OpenSharedForRead(const fs::path& path);

// Whether permission bits protect files here. On Windows they do not: the private modes
// above become access lists, and the bits std::filesystem reports mean nothing.
bool HasPermissionBits();

}  // namespace tavrix::platform
