#include "platform/testing/fault_fs.h"

#include <cerrno>

namespace tavrix::platform {
namespace {

std::string Key(const fs::path& p) {
  std::string s = p.lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(".") : s;
}

Error ErrnoError(std::string_view op, const fs::path& path, int err) {
  std::error_code ec(err, std::generic_category());
  return Errorf("{} {}: {}", op, path.string(), ec.message()).WithDetail(FsErrorCode(ec));
}

}  // namespace

struct FaultFs::Node {
  std::string data;    // what the program sees
  std::string synced;  // what survives a power cut
  unsigned mode = 0;
  fs::file_time_type mtime{};
};

struct FaultFs::Dir {
  std::map<std::string, std::shared_ptr<Node>> live;
  std::map<std::string, std::shared_ptr<Node>> durable;
};

// A change of names not yet flushed. A rename is one change of two folders, made durable
// whole by a flush of either (as a journaling file system commits it), so a power cut never
// leaves a renamed file under both names, nor under neither.
struct FaultFs::NameChange {
  std::string from_dir, from_name;  // removed; empty for a creation
  std::string to_dir, to_name;      // added; empty for a removal
  std::shared_ptr<Node> node;
};

class FaultFs::File final : public WritableFile {
 public:
  File(FaultFs& owner, std::shared_ptr<Node> node, fs::path path)
      : owner_(owner), node_(std::move(node)), path_(std::move(path)) {}

  Status Write(std::string_view data) override {
    MutexLock lock(owner_.mu_);
    if (int err = owner_.CheckLocked(FsOp::kWrite, path_)) {
      return Fail(ErrnoError("write", path_, err));
    }
    node_->data.append(data);
    node_->mtime = fs::file_time_type::clock::now();
    return Ok();
  }
  Status Sync() override {
    MutexLock lock(owner_.mu_);
    if (int err = owner_.CheckLocked(FsOp::kSync, path_)) {
      return Fail(ErrnoError("sync", path_, err));
    }
    node_->synced = node_->data;
    return Ok();
  }
  Status Close() override {
    MutexLock lock(owner_.mu_);
    if (int err = owner_.CheckLocked(FsOp::kClose, path_)) {
      return Fail(ErrnoError("close", path_, err));
    }
    return Ok();
  }

 private:
  FaultFs& owner_;
  std::shared_ptr<Node> node_;
  fs::path path_;
};

FaultFs::FaultFs() = default;
FaultFs::~FaultFs() = default;

void FaultFs::FailNth(FsOp op, int n, int err) {
  MutexLock lock(mu_);
  nth_rules_.push_back({op, counts_[op] + n, err});
}

void FaultFs::FailPath(FsOp op, std::string part, int err) {
  MutexLock lock(mu_);
  path_rules_.push_back({op, std::move(part), err});
}

void FaultFs::ClearFaults() {
  MutexLock lock(mu_);
  nth_rules_.clear();
  path_rules_.clear();
}

void FaultFs::CutPowerBefore(int64_t n) {
  MutexLock lock(mu_);
  cut_at_ = calls_ + n;
}

void FaultFs::PowerCut() {
  MutexLock lock(mu_);
  changes_.clear();
  for (auto& [key, dir] : dirs_) {
    dir->live = dir->durable;
    for (auto& [name, node] : dir->live) node->data = node->synced;
  }
  cut_at_.reset();
  down_ = false;
}

int64_t FaultFs::calls() const {
  MutexLock lock(mu_);
  return calls_;
}

int FaultFs::CheckLocked(FsOp op, const fs::path& a, const fs::path* b) {
  ++calls_;
  int64_t count = ++counts_[op];
  if (cut_at_ && calls_ >= *cut_at_) down_ = true;
  if (down_) return EIO;
  for (const NthRule& r : nth_rules_) {
    if (r.op == op && r.at == count) return r.err;
  }
  for (const PathRule& r : path_rules_) {
    if (r.op != op) continue;
    if (a.string().find(r.part) != std::string::npos) return r.err;
    if (b != nullptr && b->string().find(r.part) != std::string::npos) return r.err;
  }
  return 0;
}

FaultFs::Dir* FaultFs::FindDirLocked(const fs::path& dir) {
  auto it = dirs_.find(Key(dir));
  return it == dirs_.end() ? nullptr : it->second.get();
}

std::shared_ptr<FaultFs::Node> FaultFs::FindFileLocked(const fs::path& path) {
  Dir* d = FindDirLocked(path.parent_path());
  if (d == nullptr) return nullptr;
  auto it = d->live.find(path.filename().string());
  return it == d->live.end() ? nullptr : it->second;
}

Result<std::unique_ptr<WritableFile>> FaultFs::CreateNew(const fs::path& path, unsigned mode) {
  MutexLock lock(mu_);
  if (int err = CheckLocked(FsOp::kCreate, path)) return Fail(ErrnoError("create", path, err));
  Dir* d = FindDirLocked(path.parent_path());
  if (d == nullptr) return Fail(ErrnoError("create", path, ENOENT));
  std::string name = path.filename().string();
  if (d->live.contains(name) || dirs_.contains(Key(path))) {
    return Fail(ErrnoError("create", path, EEXIST));
  }
  auto node = std::make_shared<Node>();
  node->mode = mode;
  node->mtime = fs::file_time_type::clock::now();
  d->live[name] = node;
  changes_.push_back({"", "", Key(path.parent_path()), name, node});
  return std::make_unique<File>(*this, std::move(node), path);
}

Result<std::string> FaultFs::Read(const fs::path& path) {
  MutexLock lock(mu_);
  if (int err = CheckLocked(FsOp::kRead, path)) return Fail(ErrnoError("read", path, err));
  auto node = FindFileLocked(path);
  if (node == nullptr) return Fail(ErrnoError("open", path, ENOENT));
  return node->data;
}

Status FaultFs::Rename(const fs::path& from, const fs::path& to) {
  MutexLock lock(mu_);
  if (int err = CheckLocked(FsOp::kRename, from, &to)) return Fail(ErrnoError("rename", to, err));
  Dir* src = FindDirLocked(from.parent_path());
  Dir* dst = FindDirLocked(to.parent_path());
  if (src == nullptr || dst == nullptr) return Fail(ErrnoError("rename", to, ENOENT));
  auto it = src->live.find(from.filename().string());
  if (it == src->live.end()) return Fail(ErrnoError("rename", to, ENOENT));
  auto node = it->second;
  src->live.erase(it);
  dst->live[to.filename().string()] = node;
  changes_.push_back({Key(from.parent_path()), from.filename().string(), Key(to.parent_path()),
                      to.filename().string(), std::move(node)});
  return Ok();
}

Status FaultFs::Remove(const fs::path& path) {
  MutexLock lock(mu_);
  if (int err = CheckLocked(FsOp::kRemove, path)) return Fail(ErrnoError("remove", path, err));
  Dir* d = FindDirLocked(path.parent_path());
  if (d == nullptr || d->live.erase(path.filename().string()) == 0) {
    return Fail(ErrnoError("remove", path, ENOENT));
  }
  changes_.push_back({Key(path.parent_path()), path.filename().string(), "", "", nullptr});
  return Ok();
}

Status FaultFs::SyncDir(const fs::path& dir) {
  MutexLock lock(mu_);
  if (int err = CheckLocked(FsOp::kSyncDir, dir)) return Fail(ErrnoError("sync", dir, err));
  Dir* d = FindDirLocked(dir);
  if (d == nullptr) return Fail(ErrnoError("open", dir, ENOENT));
  const std::string key = Key(dir);
  std::vector<NameChange> left;
  for (NameChange& c : changes_) {
    if (c.from_dir != key && c.to_dir != key) {
      left.push_back(std::move(c));
      continue;
    }
    if (!c.from_dir.empty()) dirs_[c.from_dir]->durable.erase(c.from_name);
    if (!c.to_dir.empty()) dirs_[c.to_dir]->durable[c.to_name] = c.node;
  }
  changes_ = std::move(left);
  return Ok();
}

Result<std::vector<DirEntry>> FaultFs::List(const fs::path& dir) {
  MutexLock lock(mu_);
  if (int err = CheckLocked(FsOp::kList, dir)) return Fail(ErrnoError("list", dir, err));
  Dir* d = FindDirLocked(dir);
  if (d == nullptr) return Fail(ErrnoError("list", dir, ENOENT));
  std::vector<DirEntry> out;
  for (const auto& [name, node] : d->live) out.push_back({name, false});
  const std::string key = Key(dir);
  for (const auto& [sub, unused] : dirs_) {
    if (sub != key && Key(fs::path(sub).parent_path()) == key) {
      out.push_back({fs::path(sub).filename().string(), true});
    }
  }
  return out;
}

Status FaultFs::MakeDirs(const fs::path& dir, unsigned mode) {
  (void)mode;
  MutexLock lock(mu_);
  if (int err = CheckLocked(FsOp::kMakeDirs, dir)) return Fail(ErrnoError("mkdir", dir, err));
  for (fs::path p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
    dirs_.try_emplace(Key(p), std::make_unique<Dir>());
    if (p == p.parent_path()) break;
  }
  return Ok();
}

bool FaultFs::Exists(const fs::path& path) {
  MutexLock lock(mu_);
  if (CheckLocked(FsOp::kExists, path) != 0) return false;
  return FindDirLocked(path) != nullptr || FindFileLocked(path) != nullptr;
}

Result<fs::file_time_type> FaultFs::ModTime(const fs::path& path) {
  MutexLock lock(mu_);
  if (int err = CheckLocked(FsOp::kModTime, path)) return Fail(ErrnoError("stat", path, err));
  auto node = FindFileLocked(path);
  if (node == nullptr) return Fail(ErrnoError("stat", path, ENOENT));
  return node->mtime;
}

Status FaultFs::SetModTime(const fs::path& path, fs::file_time_type time) {
  MutexLock lock(mu_);
  if (int err = CheckLocked(FsOp::kSetModTime, path)) {
    return Fail(ErrnoError("chtimes", path, err));
  }
  auto node = FindFileLocked(path);
  if (node == nullptr) return Fail(ErrnoError("chtimes", path, ENOENT));
  node->mtime = time;
  return Ok();
}

void FaultFs::SetFreeSpace(std::optional<uint64_t> bytes) {
  MutexLock lock(mu_);
  free_space_ = bytes;
}

Result<uint64_t> FaultFs::FreeSpace(const fs::path& path) {
  MutexLock lock(mu_);
  if (!free_space_) return Fail(ErrnoError("statfs", path, ENOTSUP));
  return *free_space_;
}

Status FaultFs::Link(const fs::path& from, const fs::path& to) {
  MutexLock lock(mu_);
  if (int err = CheckLocked(FsOp::kLink, from, &to)) return Fail(ErrnoError("link", to, err));
  auto node = FindFileLocked(from);
  Dir* dst = FindDirLocked(to.parent_path());
  if (node == nullptr || dst == nullptr) return Fail(ErrnoError("link", to, ENOENT));
  const std::string name = to.filename().string();
  if (dst->live.contains(name) || dirs_.contains(Key(to))) {
    return Fail(ErrnoError("link", to, EEXIST));
  }
  dst->live[name] = node;
  changes_.push_back({"", "", Key(to.parent_path()), name, std::move(node)});
  return Ok();
}

Status FaultFs::RemoveAll(const fs::path& path) {
  MutexLock lock(mu_);
  if (int err = CheckLocked(FsOp::kRemoveAll, path)) return Fail(ErrnoError("remove", path, err));
  const std::string key = Key(path);
  if (!dirs_.contains(key)) {
    Dir* d = FindDirLocked(path.parent_path());
    if (d != nullptr && d->live.erase(path.filename().string()) > 0) {
      changes_.push_back({Key(path.parent_path()), path.filename().string(), "", "", nullptr});
    }
    return Ok();
  }
  auto inside = [&](const std::string& k) { return k == key || k.starts_with(key + "/"); };
  std::erase_if(dirs_, [&](const auto& entry) { return inside(entry.first); });
  std::erase_if(changes_, [&](const NameChange& c) {
    return (!c.from_dir.empty() && inside(c.from_dir)) || (!c.to_dir.empty() && inside(c.to_dir));
  });
  return Ok();
}

std::optional<unsigned> FaultFs::ModeOf(const fs::path& path) {
  MutexLock lock(mu_);
  auto node = FindFileLocked(path);
  if (node == nullptr) return std::nullopt;
  return node->mode;
}

}  // namespace tavrix::platform
