#include "state/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <limits>
#include <utility>

#include "platform/fs.h"

namespace tavrix::state {
namespace {

using discount::Terms;

constexpr const char* kBuckets[] = {"orders", "commands", "attempts",
                                    "meta",   "terms",    "termsByRef"};

Error EngineErr(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(std::move(text)).WithDetail(EngineError(rc & 0xff));
}

Error Closed() { return Error("database not open"); }

// A file the engine cannot use as a database, or one whose buckets cannot be made: both are
// replaced by a fresh file. A busy or locked file never is.
struct UnusableFile : ErrorDetail {};

Status Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(EngineErr(db, rc));
  return Ok();
}

// One prepared statement.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Status Prepared() const {
    if (rc_ != SQLITE_OK) return Fail(EngineErr(db_, rc_));
    return Ok();
  }
  // Binds byte strings to the parameters, first to last.
  template <class... Args>
  Status Bind(const Args&... args) {
    TAVRIX_RETURN_IF_ERROR(Prepared());
    sqlite3_reset(stmt_);
    int i = 0;
    for (std::string_view v : {std::string_view(args)...}) {
      // A zero-length blob needs a non-null pointer, or it is stored as NULL.
      int rc = sqlite3_bind_blob(stmt_, ++i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                                 SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) return Fail(EngineErr(db_, rc));
    }
    return Ok();
  }
  // True for a row, false when done.
  Result<bool> Step() {
    TAVRIX_RETURN_IF_ERROR(Prepared());
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(EngineErr(db_, rc));
  }
  Status Run() {
    TAVRIX_ASSIGN_OR_RETURN(bool row, Step());
    (void)row;
    return Ok();
  }
  std::string Column(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
  }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  bool ColumnNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

std::string Quoted(std::string_view bucket) { return fmt::format("\"{}\"", bucket); }

Status CreateBucket(sqlite3* db, std::string_view bucket) {
  std::string sql = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID",
      Quoted(bucket));
  TAVRIX_RETURN_IF_ERROR(Exec(db, sql.c_str()));
  // A table of that name from elsewhere, with other columns, is no bucket of ours.
  Stmt check(db, fmt::format("SELECT k, v FROM {} LIMIT 0", Quoted(bucket)));
  return check.Prepared();
}

void RemoveDatabaseFiles(const fs::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = path;
    p += suffix;
    fs::remove(p, ec);
  }
}

// Creates an empty, private database file unless one exists. SQLite would create it with
// the umask's mode; its journal files take the mode of the database file. The creation is
// exclusive: a file another process created meanwhile is used, never replaced.
Status CreateDatabaseFile(platform::FileSystem& fsys, const fs::path& path) {
  if (fsys.Exists(path)) return Ok();
  auto file = fsys.CreateNew(path, 0600);
  if (!file) {
    auto* code = file.error().As<platform::FsErrorCode>();
    if (code != nullptr && code->code == std::errc::file_exists) return Ok();
    return Fail(std::move(file).error());
  }
  TAVRIX_RETURN_IF_ERROR((*file)->Sync());
  TAVRIX_RETURN_IF_ERROR((*file)->Close());
  return fsys.SyncDir(path.parent_path());
}

Result<sqlite3*> OpenOnce(const fs::path& path, const Options& opts) {
  TAVRIX_RETURN_IF_ERROR(CreateDatabaseFile(
      opts.FileSystem != nullptr ? *opts.FileSystem : platform::RealFileSystem(), path));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = EngineErr(db, rc);
    sqlite3_close(db);
    return Fail(std::move(err));
  }
  auto fail = [&](Error err) {
    sqlite3_close(db);
    return Fail(std::move(err));
  };
  sqlite3_busy_timeout(db, static_cast<int>(opts.LockTimeout.count()));
  sqlite3_extended_result_codes(db, 1);
  // The lock taken by the first write below is then held until Close: one agent per file.
  // WAL with a full sync makes every commit durable with one flush of the log.
  for (const char* pragma :
       {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
    if (auto st = Exec(db, pragma); !st) return fail(st.error());
  }
  if (auto st = Exec(db, "BEGIN IMMEDIATE"); !st) return fail(st.error());
  for (const char* bucket : kBuckets) {
    if (auto st = CreateBucket(db, bucket); !st) {
      Error err = st.error();
      int code = err.As<EngineError>() ? err.As<EngineError>()->Code : 0;
      if (code != SQLITE_BUSY && code != SQLITE_LOCKED)
        err = std::move(err).WithDetail(UnusableFile{});
      return fail(std::move(err));
    }
  }
  // A write even when every bucket exists, so the exclusive lock is taken now.
  if (auto st = Exec(db, "PRAGMA user_version=1"); !st) return fail(st.error());
  if (auto st = Exec(db, "COMMIT"); !st) return fail(st.error());
  return db;
}

bool Unusable(const Error& err) {
  if (err.As<UnusableFile>()) return true;
  auto* e = err.As<EngineError>();
  return e != nullptr && (e->Code == SQLITE_NOTADB || e->Code == SQLITE_CORRUPT);
}

}  // namespace

bool Locked(const Error& err) {
  auto* e = err.As<EngineError>();
  return e != nullptr && (e->Code == SQLITE_BUSY || e->Code == SQLITE_LOCKED);
}

bool ReadOnly(const Error& err) {
  if (auto* e = err.As<EngineError>()) return e->Code == SQLITE_READONLY;
  auto* code = err.As<platform::FsErrorCode>();
  return code != nullptr && (code->code == std::errc::read_only_file_system ||
                             code->code == std::errc::permission_denied);
}

bool DiskFull(const Error& err) {
  if (auto* e = err.As<EngineError>()) return e->Code == SQLITE_FULL;
  auto* code = err.As<platform::FsErrorCode>();
  return code != nullptr && code->code == std::errc::no_space_on_device;
}

// One engine transaction; rolled back unless committed.
class Store::Txn {
 public:
  explicit Txn(sqlite3* db) : db_(db) {}
  ~Txn() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Status Begin(bool write) {
    if (db_ == nullptr) return Fail(Closed());
    TAVRIX_RETURN_IF_ERROR(Exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN"));
    open_ = true;
    return Ok();
  }
  Status Commit() {
    TAVRIX_RETURN_IF_ERROR(Exec(db_, "COMMIT"));
    open_ = false;
    return Ok();
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  bool open_ = false;
};

Result<std::unique_ptr<Store>> Store::Open(const fs::path& path, Options opts) {
  auto db = OpenOnce(path, opts);
  std::optional<Error> damage;
  if (!db && Unusable(db.error())) {
    damage = db.error();
    RemoveDatabaseFiles(path);
    db = OpenOnce(path, opts);
  }
  if (!db) return Fail(Wrapf(db.error(), "state: open {}: {}", path.string(), db.error().text()));
  std::unique_ptr<Store> store(new Store(*db, path));
  store->replaced_damage_ = std::move(damage);
  return store;
}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return Fail(EngineErr(db_, rc));
  db_ = nullptr;
  return Ok();
}

Result<std::map<std::string, Tracked>> Store::TrackedOrders() {
  MutexLock lock(mu_);
  Txn txn(db_);
  TAVRIX_RETURN_IF_ERROR(txn.Begin(false));
  Stmt q(db_, "SELECT k, v FROM \"orders\"");
  TAVRIX_RETURN_IF_ERROR(q.Prepared());
  std::map<std::string, Tracked> out;
  while (true) {
    TAVRIX_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    if (auto t = ParseTracked(q.Column(1))) out.emplace(q.Column(0), std::move(*t));
  }
  TAVRIX_RETURN_IF_ERROR(txn.Commit());
  return out;
}

Status Store::ReplaceTracked(const std::map<std::string, Tracked>& orders) {
  MutexLock lock(mu_);
  Txn txn(db_);
  TAVRIX_RETURN_IF_ERROR(txn.Begin(true));
  TAVRIX_RETURN_IF_ERROR(Exec(db_, "DELETE FROM \"orders\""));
  Stmt put(db_, "INSERT INTO \"orders\" (k, v) VALUES (?, ?)");
  for (const auto& [key, t] : orders) {
    TAVRIX_RETURN_IF_ERROR(put.Bind(key, MarshalTracked(t)));
    TAVRIX_RETURN_IF_ERROR(put.Run());
  }
  return txn.Commit();
}

Status Store::UpdateTracked(const std::map<std::string, Tracked>& put,
                            const std::set<std::string>& remove) {
  if (put.empty() && remove.empty()) return Ok();
  MutexLock lock(mu_);
  Txn txn(db_);
  TAVRIX_RETURN_IF_ERROR(txn.Begin(true));
  if (!put.empty()) {
    Stmt upsert(db_, "INSERT OR REPLACE INTO \"orders\" (k, v) VALUES (?, ?)");
    for (const auto& [key, t] : put) {
      TAVRIX_RETURN_IF_ERROR(upsert.Bind(key, MarshalTracked(t)));
      TAVRIX_RETURN_IF_ERROR(upsert.Run());
    }
  }
  if (!remove.empty()) {
    Stmt del(db_, "DELETE FROM \"orders\" WHERE k = ?");
    for (const std::string& key : remove) {
      TAVRIX_RETURN_IF_ERROR(del.Bind(key));
      TAVRIX_RETURN_IF_ERROR(del.Run());
    }
  }
  return txn.Commit();
}

Status Store::DeleteTracked(std::string_view key) {
  TAVRIX_RETURN_IF_ERROR(deleteValue("orders", key));
  MutexLock lock(mu_);
  deleted_tracked_.emplace(key);
  return Ok();
}

std::set<std::string> Store::TakeDeletedTracked() {
  MutexLock lock(mu_);
  return std::exchange(deleted_tracked_, {});
}

Result<std::optional<Tracked>> Store::FindByReserveRef(std::string_view ref) {
  TAVRIX_ASSIGN_OR_RETURN(auto orders, TrackedOrders());
  for (auto& [key, t] : orders) {
    if (t.PosReserveRef == ref) return std::optional<Tracked>(std::move(t));
  }
  return std::optional<Tracked>();
}

// One value of a plain key/value bucket; nullopt when absent or unreadable. `bucket` is one
// of the fixed bucket names, never outside input.
std::optional<std::string> Store::getValue(std::string_view bucket, std::string_view key) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return std::nullopt;
  Stmt q(db_, fmt::format("SELECT v FROM \"{}\" WHERE k = ?", bucket));
  if (!q.Bind(key)) return std::nullopt;
  auto row = q.Step();
  if (!row || !*row) return std::nullopt;
  return q.Column(0);
}

Status Store::putValue(std::string_view bucket, std::string_view key, std::string_view value) {
  MutexLock lock(mu_);
  Txn txn(db_);
  TAVRIX_RETURN_IF_ERROR(txn.Begin(true));
  Stmt put(db_, fmt::format("INSERT OR REPLACE INTO \"{}\" (k, v) VALUES (?, ?)", bucket));
  TAVRIX_RETURN_IF_ERROR(put.Bind(key, value));
  TAVRIX_RETURN_IF_ERROR(put.Run());
  return txn.Commit();
}

Status Store::deleteValue(std::string_view bucket, std::string_view key) {
  MutexLock lock(mu_);
  Txn txn(db_);
  TAVRIX_RETURN_IF_ERROR(txn.Begin(true));
  Stmt del(db_, fmt::format("DELETE FROM \"{}\" WHERE k = ?", bucket));
  TAVRIX_RETURN_IF_ERROR(del.Bind(key));
  TAVRIX_RETURN_IF_ERROR(del.Run());
  return txn.Commit();
}

std::optional<std::string> Store::CommandResult(std::string_view id) {
  return getValue("commands", id);
}

Status Store::PutCommandResult(std::string_view id, std::string_view result) {
  return putValue("commands", id, result);
}

Result<int> Store::BeginCommandAttempt(std::string_view id) {
  MutexLock lock(mu_);
  Txn txn(db_);
  TAVRIX_RETURN_IF_ERROR(txn.Begin(true));
  Stmt get(db_, "SELECT v FROM \"attempts\" WHERE k = ?");
  TAVRIX_RETURN_IF_ERROR(get.Bind(id));
  TAVRIX_ASSIGN_OR_RETURN(bool row, get.Step());
  int before = 0;
  if (row) {
    std::string text = get.Column(0);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), before);
    if (ec != std::errc() || end != text.data() + text.size() || before < 0) before = 0;
  }
  Stmt put(db_, "INSERT OR REPLACE INTO \"attempts\" (k, v) VALUES (?, ?)");
  const int after = before < std::numeric_limits<int>::max() ? before + 1 : before;
  TAVRIX_RETURN_IF_ERROR(put.Bind(id, std::to_string(after)));
  TAVRIX_RETURN_IF_ERROR(put.Run());
  TAVRIX_RETURN_IF_ERROR(txn.Commit());
  return before;
}

Status Store::EndCommandAttempt(std::string_view id) { return deleteValue("attempts", id); }

std::string Store::GetMeta(std::string_view key) { return getValue("meta", key).value_or(""); }

Status Store::PutMeta(std::string_view key, std::string_view value) {
  return putValue("meta", key, value);
}

std::optional<Terms> Store::readTerms(Txn& txn, std::string_view reservation_code) {
  Stmt q(txn.db(), "SELECT v FROM \"terms\" WHERE k = ?");
  if (!q.Bind(reservation_code)) return std::nullopt;
  auto row = q.Step();
  if (!row || !*row) return std::nullopt;
  std::string value = q.Column(0);
  if (value.empty()) return std::nullopt;
  auto terms = discount::ParseTerms(value);
  if (!terms) return std::nullopt;
  return std::move(*terms);
}

Status Store::putTerms(Txn& txn, const Terms& terms) {
  Stmt put(txn.db(), "INSERT OR REPLACE INTO \"terms\" (k, v) VALUES (?, ?)");
  TAVRIX_RETURN_IF_ERROR(put.Bind(terms.ReservationCode, discount::MarshalTerms(terms)));
  TAVRIX_RETURN_IF_ERROR(put.Run());
  if (terms.PosReserveRef.empty()) return Ok();
  Stmt index(txn.db(), "INSERT OR REPLACE INTO \"termsByRef\" (k, v) VALUES (?, ?)");
  TAVRIX_RETURN_IF_ERROR(index.Bind(terms.PosReserveRef, terms.ReservationCode));
  return index.Run();
}

Result<bool> Store::PutTerms(const Terms& terms) {
  if (terms.ReservationCode.empty()) return false;
  MutexLock lock(mu_);
  Txn txn(db_);
  TAVRIX_RETURN_IF_ERROR(txn.Begin(true));
  if (auto old = readTerms(txn, terms.ReservationCode); old && old->Revision > terms.Revision) {
    return false;
  }
  TAVRIX_RETURN_IF_ERROR(putTerms(txn, terms));
  TAVRIX_RETURN_IF_ERROR(txn.Commit());
  return true;
}

Status Store::PutTermsBatch(bool full_resync, const std::vector<Terms>& terms) {
  // An empty page of changes, the usual one, writes nothing: no transaction to commit.
  if (!full_resync && terms.empty()) return Ok();
  MutexLock lock(mu_);
  Txn txn(db_);
  TAVRIX_RETURN_IF_ERROR(txn.Begin(true));
  if (full_resync) {
    for (const char* bucket : {"terms", "termsByRef"}) {
      TAVRIX_RETURN_IF_ERROR(
          Exec(db_, fmt::format("DROP TABLE IF EXISTS {}", Quoted(bucket)).c_str()));
      TAVRIX_RETURN_IF_ERROR(CreateBucket(db_, bucket));
    }
  }
  for (const Terms& t : terms) {
    if (t.ReservationCode.empty()) continue;
    TAVRIX_RETURN_IF_ERROR(putTerms(txn, t));
  }
  return txn.Commit();
}

std::optional<Terms> Store::TermsFor(std::string_view pos_reserve_ref,
                                     std::string_view reservation_code) {
  MutexLock lock(mu_);
  Txn txn(db_);
  if (!txn.Begin(false)) return std::nullopt;
  std::string code(reservation_code);
  if (!pos_reserve_ref.empty()) {
    Stmt q(db_, "SELECT v FROM \"termsByRef\" WHERE k = ?");
    if (!q.Bind(pos_reserve_ref)) return std::nullopt;
    auto row = q.Step();
    if (!row) return std::nullopt;
    if (*row) {
      std::string indexed = q.Column(0);
      if (!indexed.empty()) code = std::move(indexed);
    }
  }
  if (code.empty()) return std::nullopt;
  auto terms = readTerms(txn, code);
  (void)txn.Commit();
  return terms;
}

int64_t Store::TermsCount() {
  MutexLock lock(mu_);
  if (db_ == nullptr) return 0;
  Stmt q(db_, "SELECT count(*) FROM \"terms\"");
  auto row = q.Step();
  if (!row || !*row) return 0;
  return q.ColumnInt(0);
}

}  // namespace tavrix::state
