// The agent's state database: one SQLite file ("state.db") holding the tracked open orders,
// the stored command results, the started command runs, small metadata and the mirror of
// reservation discount terms.
//
// Each bucket ("orders", "commands", "attempts", "meta", "terms", "termsByRef") is a key/value
// table of byte strings. Every operation is one transaction, so each write is all or nothing
// and survives a power cut once it has returned. Nothing is cached: each call reads or writes
// the file (the poller keeps its own copy of the tracked orders and writes only what changed).
//
// The open store holds an exclusive lock on the file for its whole life, so a second agent
// (another process) cannot open it: its Open fails after the lock time-out.
//
// Thread-safety: every method may be called from any thread. Calls are serialised on the one
// database connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "discount/terms.h"
#include "platform/filesystem.h"
#include "state/tracked.h"

struct sqlite3;

namespace tavrix::state {

namespace fs = std::filesystem;

// Detail on errors from the database engine: its primary result code.
struct EngineError : ErrorDetail {
  explicit EngineError(int c) : Code(c) {}
  int Code;
};

// Whether a failed file or database write ran out of space.
bool DiskFull(const Error& err);
// Whether the database failed because another connection (another process) holds it.
bool Locked(const Error& err);
// Whether the database failed because its file or folder may not be written.
bool ReadOnly(const Error& err);

struct Options {
  // How long Open waits for a lock held by another process.
  std::chrono::milliseconds LockTimeout{3000};
  // Where a missing database file is created; null means the machine's file system. The
  // database engine itself always works on the machine's files.
  platform::FileSystem* FileSystem = nullptr;
};

class Store {
 public:
  // Opens or creates the database at `path` (new files get mode 0600) and creates any missing
  // bucket. A missing file is created exclusively, so two agents starting at once never end
  // up on two different files. A file that is not a usable database is deleted and created afresh;
  // a file held by another process is left alone. Errors: "state: open <path>: <engine error>".
  static Result<std::unique_ptr<Store>> Open(const fs::path& path, Options opts = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The database file.
  const fs::path& path() const { return path_; }
  // Why Open replaced the file it found (it was no usable database, and everything it held
  // is lost); none when the file was used or new.
  const std::optional<Error>& replacedDamage() const { return replaced_damage_; }

  // Closes the database; later calls fail. Called once, at shutdown (the destructor also
  // closes).
  Status Close();

  // Every tracked order by its store key. Entries that do not parse are left out.
  Result<std::map<std::string, Tracked>> TrackedOrders();
  // Replaces the whole set of tracked orders with `orders`.
  Status ReplaceTracked(const std::map<std::string, Tracked>& orders);
  // Writes the given rows and deletes the given keys, in one transaction; every other row is
  // left as it is. Deleting a missing key is no error. Nothing to write touches nothing.
  Status UpdateTracked(const std::map<std::string, Tracked>& put,
                       const std::set<std::string>& remove);
  // Deletes one tracked order and remembers its key for TakeDeletedTracked.
  Status DeleteTracked(std::string_view key);
  // The keys DeleteTracked removed since the last call, for a caller that keeps the tracked
  // set in memory.
  std::set<std::string> TakeDeletedTracked();
  // The first tracked order whose PosReserveRef equals `ref` (a linear scan), or nullopt.
  Result<std::optional<Tracked>> FindByReserveRef(std::string_view ref);

  // The stored result of a command (the bytes given to PutCommandResult); nullopt when there
  // is none or the read fails.
  std::optional<std::string> CommandResult(std::string_view id);
  Status PutCommandResult(std::string_view id, std::string_view result);

  // Runs of a command that started and have not finished, so a command that keeps taking the
  // agent down can be recognised after the restarts. BeginCommandAttempt counts one more
  // started run and returns how many were recorded before it (0 for a fresh id; a record
  // that does not parse counts as 0). EndCommandAttempt removes the record; removing a
  // missing one succeeds.
  Result<int> BeginCommandAttempt(std::string_view id);
  Status EndCommandAttempt(std::string_view id);

  // The stored text, or empty when missing or unreadable.
  std::string GetMeta(std::string_view key);
  Status PutMeta(std::string_view key, std::string_view value);

  // Stores terms unless the reservation code is empty or a stored record has a greater
  // revision (an equal revision overwrites). True when written.
  Result<bool> PutTerms(const discount::Terms& terms);
  // Writes every record with a reservation code, in order and without revision checks (a
  // later record of the same code wins). With `full_resync` both terms tables are emptied
  // first. All or nothing.
  Status PutTermsBatch(bool full_resync, const std::vector<discount::Terms>& terms);
  // The terms for an order: the reference index, when it has an entry for `pos_reserve_ref`,
  // decides the reservation code; otherwise `reservation_code` is used. Failures count as
  // absence.
  std::optional<discount::Terms> TermsFor(std::string_view pos_reserve_ref,
                                          std::string_view reservation_code);
  // Number of stored terms; 0 when the read fails.
  int64_t TermsCount();

 private:
  std::optional<std::string> getValue(std::string_view bucket, std::string_view key);
  Status putValue(std::string_view bucket, std::string_view key, std::string_view value);
  Status deleteValue(std::string_view bucket, std::string_view key);
  class Txn;
  Store(sqlite3* db, fs::path path) : path_(std::move(path)), db_(db) {}
  std::optional<discount::Terms> readTerms(Txn& txn, std::string_view reservation_code);
  Status putTerms(Txn& txn, const discount::Terms& terms);

  const fs::path path_;
  std::optional<Error> replaced_damage_;
  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);  // Null once closed
  std::set<std::string> deleted_tracked_ GUARDED_BY(mu_);
};

}  // namespace tavrix::state
