// The file operations the durable stores (the spool, the state database's set-up) are made
// of, behind one interface so tests can run them on a file system that fails on demand or
// loses power (platform/testing/fault_fs.h).
//
// What is durable after a power cut: the content of a file once Sync() returned, and a name
// created, renamed or removed in a folder once SyncDir() of that folder returned. Nothing
// else is promised.
//
// Errors read "<op> <path>: <system message>" like the helpers in platform/fs.h and carry a
// FsErrorCode detail with the system's code, for callers that word their own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace tavrix::platform {

namespace fs = std::filesystem;

struct FsErrorCode : ErrorDetail {
  explicit FsErrorCode(std::error_code c) : code(c) {}
  std::error_code code;
};

// The system message of a file error (no operation, no path), or its whole text when it
// carries no code.
std::string FsMessage(const Error& err);

// A file open for writing. Destroying it closes it without reporting errors.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Write(std::string_view data) = 0;
  // Flushes the content to the disk.
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `path`, which must not exist (an existing name fails with EEXIST, never
  // replaced), with permission bits exactly `mode` (the umask does not apply); on Windows a
  // private mode becomes the private access list of platform/fs.h.
  virtual Result<std::unique_ptr<WritableFile>> CreateNew(const fs::path& path, unsigned mode) = 0;
  virtual Result<std::string> Read(const fs::path& path) = 0;
  // Renames `from` to `to`, replacing `to`. Errors name `to`.
  virtual Status Rename(const fs::path& from, const fs::path& to) = 0;
  // Removes a file; a missing one is an error (ENOENT).
  virtual Status Remove(const fs::path& path) = 0;
  // Makes the names created, renamed or removed in `dir` durable.
  virtual Status SyncDir(const fs::path& dir) = 0;
  // The entries of `dir`, in no particular order.
  virtual Result<std::vector<DirEntry>> List(const fs::path& dir) = 0;
  virtual Status MakeDirs(const fs::path& dir, unsigned mode) = 0;
  virtual bool Exists(const fs::path& path) = 0;
  virtual Result<fs::file_time_type> ModTime(const fs::path& path) = 0;
  virtual Status SetModTime(const fs::path& path, fs::file_time_type time) = 0;
  // A second name `to` (which must not exist) for the file `from`, a hard link. Fails with
  // ENOTSUP where the file system has none (the default); callers then copy.
  virtual Status Link(const fs::path& from, const fs::path& to);
  // Removes `path` and, for a folder, everything below it; a missing path is not an error.
  // Fails with ENOTSUP by default.
  virtual Status RemoveAll(const fs::path& path);
  // The size of a file in bytes. By default the length of its content as Read gives it.
  virtual Result<uint64_t> FileSize(const fs::path& path);
  // The bytes that may still be written on the disk that holds `path`. Fails with ENOTSUP
  // by default; callers then treat the free space as unknown.
  virtual Result<uint64_t> FreeSpace(const fs::path& path);
  // Writes `data` into the spare file `spare` (created with permission bits exactly `mode`
  // if missing, overwritten and cut to size otherwise), then swaps the names `spare` and
  // `path` in one step, so `path` holds `data` and `spare` the old content; with no `path`
  // yet, `spare` is renamed to it. No flushes. `path` is left as it was on any failure.
  // Fails with ENOTSUP where names cannot be swapped (the default).
  virtual Status SwapIn(const fs::path& path, const fs::path& spare, std::string_view data,
                        unsigned mode);
};

// The machine's file system.
FileSystem& RealFileSystem();

// WriteFileAtomic of platform/fs.h on `fsys`: a new temporary file beside `path` is written,
// flushed, closed, renamed over `path`, and the folder flushed (kReplaceOnly: no flushes).
Status WriteFileAtomic(FileSystem& fsys, const fs::path& path, std::string_view data,
                       unsigned mode = 0600, Durability durability = Durability::kDurable);

// For a file rewritten every few seconds that needs kReplaceOnly's promise: another process
// sees the old content or the new one whole. Where the file system swaps names, the content
// goes into a spare file kept beside `path` (its name with ".spare" added) that is then
// swapped in, so no file is created or deleted per write: on ext4 that is most of the cost
// of a small write, and of its disk traffic. Otherwise, or when the swap fails, it is
// WriteFileAtomic with kReplaceOnly.
Status RewriteFile(FileSystem& fsys, const fs::path& path, std::string_view data,
                   unsigned mode = 0600);

}  // namespace tavrix::platform
