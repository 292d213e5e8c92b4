// A file layer for the database engine in tests: it wraps the machine's default layer,
// becomes the default while it lives, and numbers the engine's file calls (reads, writes,
// truncations, flushes, opens and deletions) from 1.
//
//   FaultVfs vfs;
//   vfs.CutAt(12);      // the 12th call and every later one do nothing and fail
//   ... write ...; store.reset();
//   vfs.LoseUnflushed();  // undo what no flush made durable, as a power cut would
//
// A cut models the process dying at that call (kill -9): what was written before it is in
// the files; OnCut lets a test stop the process's other files at the same moment. LoseUnflushed
// then models the machine losing power there instead: every write and truncation since the file's
// last flush is undone. FailWrites makes writes, truncations and flushes fail with a code
// (SQLITE_FULL for a full disk) until it is switched off.
//
// Thread-safety: one test thread; the engine calls it under its own connection lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tavrix::state::testing_util {

class FaultVfs {
 public:
  FaultVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "tavrix-fault";
    vfs_.pAppData = this;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &Open;
    vfs_.xDelete = &Delete;
    sqlite3_vfs_register(&vfs_, /*makeDflt=*/1);
  }
  ~FaultVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // File calls made since the start or the last Reset.
  int64_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Numbers calls afresh, forgets the cut and the pending undo, and lets writes pass.
  void Reset() {
    std::lock_guard lock(mu_);
    calls_ = 0;
    cut_at_ = 0;
    fail_code_ = SQLITE_OK;
    undo_.clear();
    on_cut_ = nullptr;
  }
  // From call `n` (counted since the last Reset) on, every call does nothing and fails.
  void CutAt(int64_t n) {
    std::lock_guard lock(mu_);
    cut_at_ = n;
  }
  // Runs `f` once, at the call the cut falls on, before that call fails.
  void OnCut(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_cut_ = std::move(f);
  }
  bool cut() const {
    std::lock_guard lock(mu_);
    return cut_at_ > 0 && calls_ >= cut_at_;
  }
  // Writes, truncations and flushes fail with `code` (SQLITE_OK: they pass again).
  void FailWrites(int code) {
    std::lock_guard lock(mu_);
    fail_code_ = code;
  }
  // Undoes every write and truncation no flush made durable, newest first. Call once the
  // engine has closed the files.
  void LoseUnflushed() {
    std::lock_guard lock(mu_);
    for (auto& [path, steps] : undo_) {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) break;
        {
          std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
          int64_t keep = std::min<int64_t>(static_cast<int64_t>(it->Old.size()),
                                           std::max<int64_t>(0, it->OldSize - it->Offset));
          if (keep > 0) {
            f.seekp(it->Offset);
            f.write(it->Old.data(), keep);
          }
        }
        std::filesystem::resize_file(path, static_cast<uintmax_t>(it->OldSize), ec);
      }
    }
    undo_.clear();
  }

 private:
  // What a write or truncation replaced: the bytes from `offset` and the file's size before.
  struct Undo {
    int64_t Offset = 0;
    std::string Old;
    int64_t OldSize = 0;
  };
  struct File {
    sqlite3_file Base;
    FaultVfs* Owner;
    std::string* Path;  // null for a file without a name
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  // Counts one call; the code it must fail with, or SQLITE_OK to go ahead.
  int Enter(bool writes) {
    std::unique_lock lock(mu_);
    ++calls_;
    if (cut_at_ > 0 && calls_ >= cut_at_) {
      if (auto f = std::exchange(on_cut_, nullptr)) {
        lock.unlock();
        f();
      }
      return SQLITE_IOERR;
    }
    if (writes && fail_code_ != SQLITE_OK) return fail_code_;
    return SQLITE_OK;
  }
  void Remember(File* f, int64_t offset, int64_t length) {
    if (f->Path == nullptr) return;
    Undo u;
    u.Offset = offset;
    sqlite3_int64 size = 0;
    f->real()->pMethods->xFileSize(f->real(), &size);
    u.OldSize = size;
    if (length > 0 && offset < size) {
      u.Old.resize(static_cast<size_t>(std::min<int64_t>(length, size - offset)));
      f->real()->pMethods->xRead(f->real(), u.Old.data(), static_cast<int>(u.Old.size()), offset);
    }
    std::lock_guard lock(mu_);
    undo_[*f->Path].push_back(std::move(u));
  }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                  int* out_flags) {
    auto* self = static_cast<FaultVfs*>(vfs->pAppData);
    File* f = Of(file);
    f->Base.pMethods = nullptr;
    if (int rc = self->Enter(false); rc != SQLITE_OK) return SQLITE_CANTOPEN;
    int rc = self->real_->xOpen(self->real_, name, f->real(), flags, out_flags);
    if (rc != SQLITE_OK || f->real()->pMethods == nullptr) return rc;
    f->Owner = self;
    f->Path = name != nullptr ? new std::string(name) : nullptr;
    f->Base.pMethods = &kMethods;
    return SQLITE_OK;
  }
  static int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    auto* self = static_cast<FaultVfs*>(vfs->pAppData);
    if (int rc = self->Enter(true); rc != SQLITE_OK) return rc;
    return self->real_->xDelete(self->real_, name, sync_dir);
  }

  static int Close(sqlite3_file* file) {
    File* f = Of(file);
    int rc = f->real()->pMethods->xClose(f->real());
    delete f->Path;
    f->Path = nullptr;
    return rc;
  }
  static int Read(sqlite3_file* file, void* buf, int n, sqlite3_int64 offset) {
    File* f = Of(file);
    if (int rc = f->Owner->Enter(false); rc != SQLITE_OK) return SQLITE_IOERR_READ;
    return f->real()->pMethods->xRead(f->real(), buf, n, offset);
  }
  static int Write(sqlite3_file* file, const void* buf, int n, sqlite3_int64 offset) {
    File* f = Of(file);
    if (int rc = f->Owner->Enter(true); rc != SQLITE_OK) return rc;
    f->Owner->Remember(f, offset, n);
    return f->real()->pMethods->xWrite(f->real(), buf, n, offset);
  }
  static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    File* f = Of(file);
    if (int rc = f->Owner->Enter(true); rc != SQLITE_OK) return rc;
    sqlite3_int64 old = 0;
    f->real()->pMethods->xFileSize(f->real(), &old);
    if (size < old) f->Owner->Remember(f, size, old - size);
    return f->real()->pMethods->xTruncate(f->real(), size);
  }
  static int Sync(sqlite3_file* file, int flags) {
    File* f = Of(file);
    if (int rc = f->Owner->Enter(true); rc != SQLITE_OK) return rc;
    int rc = f->real()->pMethods->xSync(f->real(), flags);
    if (rc == SQLITE_OK && f->Path != nullptr) {
      std::lock_guard lock(f->Owner->mu_);
      f->Owner->undo_.erase(*f->Path);
    }
    return rc;
  }
  static int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    File* f = Of(file);
    return f->real()->pMethods->xFileSize(f->real(), size);
  }
  static int Lock(sqlite3_file* file, int level) {
    return Of(file)->real()->pMethods->xLock(Of(file)->real(), level);
  }
  static int Unlock(sqlite3_file* file, int level) {
    return Of(file)->real()->pMethods->xUnlock(Of(file)->real(), level);
  }
  static int CheckReservedLock(sqlite3_file* file, int* out) {
    return Of(file)->real()->pMethods->xCheckReservedLock(Of(file)->real(), out);
  }
  static int FileControl(sqlite3_file* file, int op, void* arg) {
    return Of(file)->real()->pMethods->xFileControl(Of(file)->real(), op, arg);
  }
  static int SectorSize(sqlite3_file* file) {
    return Of(file)->real()->pMethods->xSectorSize(Of(file)->real());
  }
  static int DeviceCharacteristics(sqlite3_file* file) {
    return Of(file)->real()->pMethods->xDeviceCharacteristics(Of(file)->real());
  }
  static int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    auto* m = Of(file)->real()->pMethods;
    return m->iVersion >= 2 ? m->xShmMap(Of(file)->real(), region, size, extend, out)
                            : SQLITE_IOERR;
  }
  static int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    return Of(file)->real()->pMethods->xShmLock(Of(file)->real(), offset, n, flags);
  }
  static void ShmBarrier(sqlite3_file* file) {
    Of(file)->real()->pMethods->xShmBarrier(Of(file)->real());
  }
  static int ShmUnmap(sqlite3_file* file, int del) {
    return Of(file)->real()->pMethods->xShmUnmap(Of(file)->real(), del);
  }

  static constexpr sqlite3_io_methods kMethods = {2,
                                                  &Close,
                                                  &Read,
                                                  &Write,
                                                  &Truncate,
                                                  &Sync,
                                                  &FileSize,
                                                  &Lock,
                                                  &Unlock,
                                                  &CheckReservedLock,
                                                  &FileControl,
                                                  &SectorSize,
                                                  &DeviceCharacteristics,
                                                  &ShmMap,
                                                  &ShmLock,
                                                  &ShmBarrier,
                                                  &ShmUnmap,
                                                  nullptr,
                                                  nullptr};

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  mutable std::mutex mu_;
  int64_t calls_ = 0;
  int64_t cut_at_ = 0;
  int fail_code_ = SQLITE_OK;
  std::map<std::string, std::vector<Undo>> undo_;
  std::function<void()> on_cut_;
};

}  // namespace tavrix::state::testing_util
