// A file system in memory for tests, which fails chosen calls and can lose power.
//
// It keeps two states: what the program sees, and what a disk would hold after a power cut.
// File content reaches the second on WritableFile::Sync(); a name created, renamed or removed
// in a folder reaches it on SyncDir() of that folder (the entry then names the file's
// current node, whose flushed content is what survives); a rename between two folders is
// made durable whole by a flush of either. PowerCut() throws away everything else, the worst
// a journaling file system may do. Folders made by MakeDirs, and removed by RemoveAll, count
// as durable at once.
//
// Calls are numbered in order across all kinds, so a test can cut the power before each call
// an operation makes in turn:
//
//   FaultFs fsys;
//   ... set up ...
//   fsys.CutPowerBefore(k);  // the k-th call from now, and every later one, fails with EIO
//   ... run the operation ...
//   fsys.PowerCut();         // forget what was not flushed; calls work again
//   ... reopen and check ...
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/filesystem.h"

namespace tavrix::platform {

enum class FsOp {
  kCreate,
  kWrite,
  kSync,
  kClose,
  kRead,
  kRename,
  kRemove,
  kSyncDir,
  kList,
  kMakeDirs,
  kExists,
  kModTime,
  kSetModTime,
  kLink,
  kRemoveAll,
};

class FaultFs final : public FileSystem {
 public:
  FaultFs();
  ~FaultFs() override;

  // Fails the n-th call of `op` from now (1 = the next one) with `err` (an errno value such
  // as ENOSPC or EIO).
  void FailNth(FsOp op, int n, int err);
  // Fails every call of `op` on a path containing `part` (either path of a rename).
  void FailPath(FsOp op, std::string part, int err);
  void ClearFaults();

  // The n-th call from now (1 = the next one) and every later call fail with EIO, as if the
  // machine lost power just before it, until PowerCut().
  void CutPowerBefore(int64_t n);
  // Loses every unflushed change and brings the machine back up.
  void PowerCut();
  // Calls made so far, of every kind.
  int64_t calls() const;

  Result<std::unique_ptr<WritableFile>> CreateNew(const fs::path& path, unsigned mode) override;
  Result<std::string> Read(const fs::path& path) override;
  Status Rename(const fs::path& from, const fs::path& to) override;
  Status Remove(const fs::path& path) override;
  Status SyncDir(const fs::path& dir) override;
  Result<std::vector<DirEntry>> List(const fs::path& dir) override;
  Status MakeDirs(const fs::path& dir, unsigned mode) override;
  bool Exists(const fs::path& path) override;
  Result<fs::file_time_type> ModTime(const fs::path& path) override;
  Status SetModTime(const fs::path& path, fs::file_time_type time) override;
  // A second name for the same node, made durable like a created name.
  Status Link(const fs::path& from, const fs::path& to) override;
  // Files go like Remove (durable on SyncDir of their folder); folders go at once.
  Status RemoveAll(const fs::path& path) override;

  // What FreeSpace reports from now on: `bytes`, or (nullopt, the start) ENOTSUP.
  void SetFreeSpace(std::optional<uint64_t> bytes);
  Result<uint64_t> FreeSpace(const fs::path& path) override;

  // The permission bits a file was created with; nullopt when it does not exist.
  std::optional<unsigned> ModeOf(const fs::path& path);

 private:
  struct Node;
  struct Dir;
  struct NameChange;
  class File;
  struct PathRule {
    FsOp op;
    std::string part;
    int err;
  };
  struct NthRule {
    FsOp op;
    int64_t at;  // the value of counts_[op] that fails
    int err;
  };

  // Counts the call and returns the errno it fails with, or 0.
  int CheckLocked(FsOp op, const fs::path& a, const fs::path* b = nullptr) REQUIRES(mu_);
  Dir* FindDirLocked(const fs::path& dir) REQUIRES(mu_);
  std::shared_ptr<Node> FindFileLocked(const fs::path& path) REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<Dir>> dirs_ GUARDED_BY(mu_);  // by normalised path
  std::vector<NameChange> changes_ GUARDED_BY(mu_);                   // unflushed, oldest first
  std::vector<PathRule> path_rules_ GUARDED_BY(mu_);
  std::vector<NthRule> nth_rules_ GUARDED_BY(mu_);
  std::map<FsOp, int64_t> counts_ GUARDED_BY(mu_);
  int64_t calls_ GUARDED_BY(mu_) = 0;
  std::optional<int64_t> cut_at_ GUARDED_BY(mu_);
  bool down_ GUARDED_BY(mu_) = false;
  std::optional<uint64_t> free_space_ GUARDED_BY(mu_);
};

}  // namespace tavrix::platform
