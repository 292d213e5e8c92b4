#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fs.h"
#include "platform/fs_internal.h"

namespace tavrix::platform {
namespace {

Error SysErr(std::string_view op, const fs::path& path, int err) {
  return Errorf("{} {}: {}", op, path.string(), std::strerror(err))
      .WithDetail(FsErrorCode(std::error_code(err, std::system_category())));
}

Status WriteAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

class PosixFile final : public WritableFile {
 public:
  PosixFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Status Write(std::string_view data) override { return WriteAll(fd_, data, path_); }
  Status Sync() override {
    if (::fsync(fd_) != 0) return Fail(SysErr("sync", path_, errno));
    return Ok();
  }
  Status Close() override {
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return Fail(SysErr("close", path_, errno));
    return Ok();
  }

 private:
  int fd_;
  fs::path path_;
};

}  // namespace

namespace internal {

Result<std::unique_ptr<WritableFile>> CreateNewFile(const fs::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysErr("create", path, errno));
  // The umask may have narrowed the mode; set it exactly.
  ::fchmod(fd, mode);
  return std::make_unique<PosixFile>(fd, path);
}

Status RenameFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysErr("rename", to, errno));
  return Ok();
}

Status SwapInFile(const fs::path& path, const fs::path& spare, std::string_view data,
                  unsigned mode) {
  int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(SysErr("open", spare, errno));
  auto fail = [&](std::string_view op) {
    const int e = errno;
    ::close(fd);
    return Fail(SysErr(op, spare, e));
  };
  // Whatever the umask or an earlier file left, the mode exactly.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  // Written over in place and cut to size: cutting a file to nothing first would make ext4
  // start writing it out at the close.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return fail("truncate");
  if (::close(fd) != 0) return Fail(SysErr("close", spare, errno));
  // A swap takes any kind of name: a folder or a link in the file's place must stay there
  // and fail the write, as a rename over it would.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(SysErr("swap", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    return Ok();
  }
  if (errno != ENOENT) return Fail(SysErr("swap", path, errno));
  // The first write: nothing to swap with yet.
  if (::rename(spare.c_str(), path.c_str()) != 0) return Fail(SysErr("rename", path, errno));
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(SysErr("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status SyncDir(const fs::path& dir) {
  fs::path d = dir.empty() ? fs::path(".") : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysErr("open", d, errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysErr("sync", d, e));
  return Ok();
}

Status MakeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    TAVRIX_RETURN_IF_ERROR(MakeDirs(dir.parent_path(), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysErr("mkdir", dir, errno));
  if (!fs::is_directory(dir, ec)) return Failf("mkdir {}: not a directory", dir.string());
  return Ok();
}

}  // namespace internal

std::FILE* OpenFile(const fs::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::FILE* OpenSharedForRead(const fs::path& path) { return std::fopen(path.c_str(), "rb"); }

bool HasPermissionBits() { return true; }

}  // namespace tavrix::platform
