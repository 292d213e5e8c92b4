#include "platform/filesystem.h"

#include <random>

#include "platform/fs.h"
#include "platform/fs_internal.h"

namespace tavrix::platform {
namespace {

std::string PathText(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

Error CodeError(std::string_view op, const fs::path& path, std::error_code ec) {
  return Errorf("{} {}: {}", op, PathText(path), ec.message()).WithDetail(FsErrorCode(ec));
}

class RealFs final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> CreateNew(const fs::path& path, unsigned mode) override {
    return internal::CreateNewFile(path, mode);
  }
  Result<std::string> Read(const fs::path& path) override { return internal::ReadFile(path); }
  Status Rename(const fs::path& from, const fs::path& to) override {
    return internal::RenameFile(from, to);
  }
  Status Remove(const fs::path& path) override {
    std::error_code ec;
    if (fs::remove(path, ec)) return Ok();
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return Fail(CodeError("remove", path, ec));
  }
  Status SyncDir(const fs::path& dir) override { return internal::SyncDir(dir); }
  Result<std::vector<DirEntry>> List(const fs::path& dir) override {
    std::error_code ec;
    std::vector<DirEntry> out;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code dec;
      out.push_back({it->path().filename().string(), it->is_directory(dec)});
    }
    if (ec) return Fail(CodeError("list", dir, ec));
    return out;
  }
  Status MakeDirs(const fs::path& dir, unsigned mode) override {
    return internal::MakeDirs(dir, mode);
  }
  bool Exists(const fs::path& path) override {
    std::error_code ec;
    return fs::exists(path, ec);
  }
  Result<fs::file_time_type> ModTime(const fs::path& path) override {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return Fail(CodeError("stat", path, ec));
    return t;
  }
  Status SetModTime(const fs::path& path, fs::file_time_type time) override {
    std::error_code ec;
    fs::last_write_time(path, time, ec);
    if (ec) return Fail(CodeError("chtimes", path, ec));
    return Ok();
  }
  Status Link(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) return Fail(CodeError("link", to, ec));
    return Ok();
  }
  Status RemoveAll(const fs::path& path) override {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return Fail(CodeError("remove", path, ec));
    return Ok();
  }
  Result<uint64_t> FileSize(const fs::path& path) override {
    std::error_code ec;
    const uintmax_t n = fs::file_size(path, ec);
    if (ec) return Fail(CodeError("stat", path, ec));
    return static_cast<uint64_t>(n);
  }
  Result<uint64_t> FreeSpace(const fs::path& path) override {
    std::error_code ec;
    const fs::space_info info = fs::space(path, ec);
    if (ec) return Fail(CodeError("statfs", path, ec));
    return static_cast<uint64_t>(info.available);
  }
  Status SwapIn(const fs::path& path, const fs::path& spare, std::string_view data,
                unsigned mode) override {
    return internal::SwapInFile(path, spare, data, mode);
  }
};

}  // namespace

Status FileSystem::Link(const fs::path& from, const fs::path& to) {
  (void)from;
  return Fail(CodeError("link", to, std::make_error_code(std::errc::not_supported)));
}

Status FileSystem::RemoveAll(const fs::path& path) {
  return Fail(CodeError("remove", path, std::make_error_code(std::errc::not_supported)));
}

Result<uint64_t> FileSystem::FileSize(const fs::path& path) {
  TAVRIX_ASSIGN_OR_RETURN(std::string content, Read(path));
  return static_cast<uint64_t>(content.size());
}

Result<uint64_t> FileSystem::FreeSpace(const fs::path& path) {
  return Fail(CodeError("statfs", path, std::make_error_code(std::errc::not_supported)));
}

Status FileSystem::SwapIn(const fs::path& path, const fs::path& spare, std::string_view data,
                          unsigned mode) {
  (void)spare, (void)data, (void)mode;
  return Fail(CodeError("swap", path, std::make_error_code(std::errc::not_supported)));
}

std::string FsMessage(const Error& err) {
  if (auto* d = err.As<FsErrorCode>()) return d->code.message();
  return err.text();
}

FileSystem& RealFileSystem() {
  static RealFs fs;
  return fs;
}

Status WriteFileAtomic(FileSystem& fsys, const fs::path& path, std::string_view data, unsigned mode,
                       Durability durability) {
  const bool flush = durability == Durability::kDurable;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = path;
  tmp += fmt::format(".{:016x}.tmp", rng());
  TAVRIX_ASSIGN_OR_RETURN(auto file, fsys.CreateNew(tmp, mode));
  auto fail = [&](Error err) {
    file.reset();
    (void)fsys.Remove(tmp);
    return Fail(std::move(err));
  };
  if (auto st = file->Write(data); !st) return fail(std::move(st).error());
  // Flushed before the rename: otherwise a power cut may leave the new name on an empty or
  // partly written file.
  if (flush) {
    if (auto st = file->Sync(); !st) return fail(std::move(st).error());
  }
  if (auto st = file->Close(); !st) return fail(std::move(st).error());
  if (auto st = fsys.Rename(tmp, path); !st) return fail(std::move(st).error());
  return flush ? fsys.SyncDir(path.parent_path()) : Ok();
}

Status RewriteFile(FileSystem& fsys, const fs::path& path, std::string_view data, unsigned mode) {
  fs::path spare = path;
  spare += ".spare";
  if (fsys.SwapIn(path, spare, data, mode)) return Ok();
  return WriteFileAtomic(fsys, path, data, mode, Durability::kReplaceOnly);
}

// The helpers of platform/fs.h are the machine's file system's.

Result<std::string> ReadFile(const fs::path& path) { return RealFileSystem().Read(path); }

Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode,
                       Durability durability) {
  return WriteFileAtomic(RealFileSystem(), path, data, mode, durability);
}

Status MakeDirs(const fs::path& dir, unsigned mode) { return RealFileSystem().MakeDirs(dir, mode); }

Status SyncDir(const fs::path& dir) { return RealFileSystem().SyncDir(dir); }

bool Exists(const fs::path& path) { return RealFileSystem().Exists(path); }

}  // namespace tavrix::platform
