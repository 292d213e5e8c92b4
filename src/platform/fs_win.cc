// Windows file helpers.
//
// Permission bits do not protect a file on Windows, so a private mode (no group or other
// bits: 0600, 0700) becomes an access list instead: full control for SYSTEM and the
// Administrators group, nothing for anyone else, nothing inherited from the parent folder.
// A private folder hands that list down to everything later created inside it (the state
// database, the log files). Other modes leave the default, inherited security.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/win_util_win.h"

namespace tavrix::platform {
namespace {

using win::PathError;

// PathError with the code as a FsErrorCode detail.
Error CodedPathError(std::string_view op, const fs::path& path, DWORD code) {
  return PathError(op, path, code)
      .WithDetail(FsErrorCode(std::error_code(static_cast<int>(code), std::system_category())));
}

bool IsPrivate(unsigned mode) { return (mode & 077) == 0; }

// Owns a security descriptor made from SDDL text.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool directory) {
    // P: protected (no inherited entries); OICI: files and folders created inside inherit.
    const wchar_t* sddl =
        directory ? L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" : L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_,
                                                                nullptr)) {
      error_ = ::GetLastError();
      sd_ = nullptr;
    }
    attrs_.nLength = sizeof attrs_;
    attrs_.lpSecurityDescriptor = sd_;
    attrs_.bInheritHandle = FALSE;
  }
  ~PrivateSecurity() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  DWORD error() const { return error_; }
  SECURITY_ATTRIBUTES* attrs() { return &attrs_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
  DWORD error_ = 0;
};

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  bool Close() {
    if (h_ == INVALID_HANDLE_VALUE) return true;
    BOOL r = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return r != FALSE;
  }

 private:
  HANDLE h_;
};

Status WriteAll(HANDLE h, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return Fail(CodedPathError("write", path, ::GetLastError()));
    }
    data.remove_prefix(written);
  }
  return Ok();
}

class WinFile final : public WritableFile {
 public:
  WinFile(HANDLE h, fs::path path) : h_(h), path_(std::move(path)) {}

  Status Write(std::string_view data) override { return WriteAll(h_.get(), data, path_); }
  Status Sync() override {
    if (!::FlushFileBuffers(h_.get())) return Fail(CodedPathError("sync", path_, ::GetLastError()));
    return Ok();
  }
  Status Close() override {
    if (!h_.Close()) return Fail(CodedPathError("close", path_, ::GetLastError()));
    return Ok();
  }

 private:
  Handle h_;
  fs::path path_;
};

}  // namespace

namespace internal {

Result<std::string> ReadFile(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return Fail(PathError("open", path, ::GetLastError()));
  std::string out;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return Fail(PathError("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// A rename made with MOVEFILE_WRITE_THROUGH is on disk when it returns, and Windows has no
// flush of a folder's entries; what is left to check is that the folder exists.
Status SyncDir(const fs::path& dir) {
  fs::path d = dir.empty() ? fs::path(".") : dir;
  DWORD attrs = ::GetFileAttributesW(d.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(PathError("open", d, ::GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Fail(PathError("open", d, ERROR_DIRECTORY));
  }
  return Ok();
}

Result<std::unique_ptr<WritableFile>> CreateNewFile(const fs::path& path, unsigned mode) {
  PrivateSecurity security(/*directory=*/false);
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (IsPrivate(mode)) {
    if (security.error() != 0) return Fail(CodedPathError("create", path, security.error()));
    sa = security.attrs();
  }
  // CREATE_NEW fails on an existing name (ERROR_FILE_EXISTS), never replaces it.
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) {
      // Callers test for an existing name portably, by std::errc::file_exists.
      return Fail(PathError("create", path, e)
                      .WithDetail(FsErrorCode(std::make_error_code(std::errc::file_exists))));
    }
    return Fail(CodedPathError("create", path, e));
  }
  return std::make_unique<WinFile>(h, path);
}

// With MOVEFILE_WRITE_THROUGH the rename is on disk when it returns; the renamed file keeps
// the access list it was created with.
Status RenameFile(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(CodedPathError("rename", to, ::GetLastError()));
  }
  return Ok();
}

Status SwapInFile(const fs::path& path, const fs::path& spare, std::string_view data,
                  unsigned mode) {
  // Windows swaps no names in one step; the caller writes a temporary file instead.
  (void)spare, (void)data, (void)mode;
  return Fail(CodedPathError("swap", path, ERROR_NOT_SUPPORTED));
}

Status MakeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && parent != dir.root_path()) {
    TAVRIX_RETURN_IF_ERROR(MakeDirs(parent, mode));
  }
  PrivateSecurity security(/*directory=*/true);
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (IsPrivate(mode)) {
    if (security.error() != 0) return Fail(PathError("mkdir", dir, security.error()));
    sa = security.attrs();
  }
  if (!::CreateDirectoryW(dir.c_str(), sa)) {
    DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return Fail(PathError("mkdir", dir, e));
  }
  if (!fs::is_directory(dir, ec)) return Failf("mkdir {}: not a directory", win::PathText(dir));
  return Ok();
}

}  // namespace internal

std::FILE* OpenFile(const fs::path& path, const char* mode) {
  return ::_wfopen(path.c_str(), win::Wide(mode).c_str());
}

std::FILE* OpenSharedForRead(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    errno = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT
            : code == ERROR_ACCESS_DENIED                                ? EACCES
                                                                         : EIO;
    return nullptr;
  }
  // The descriptor owns the handle from here, and the stream owns the descriptor.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "rb");
  if (f == nullptr) ::_close(fd);
  return f;
}

bool HasPermissionBits() { return false; }

}  // namespace tavrix::platform
