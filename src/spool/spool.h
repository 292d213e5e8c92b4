// The durable outbound queue: one JSON file per item under the spool root, in "pending"
// until the backend accepts it ("sent") or rejects it ("dead").
//
// Every file is written under a temporary name, flushed and renamed into place, so a crash
// or power cut leaves either no file or a complete one; an item that EnqueueRaw reported as
// queued survives both. Leftover temporary files (names ending in ".tmp") are ignored.
//
// Thread-safety: every Spool method may be called from any thread; one mutex serialises the
// file operations and is never held while an item is being delivered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/filesystem.h"

namespace tavrix::spool {

namespace fs = std::filesystem;

// One spooled outbound message.
struct Item {
  std::string ID;         // identity and dedup key, e.g. "orders:<dedup key>", "check:<order key>"
  std::string Kind;       // "orders" or "check": selects the backend endpoint
  SysTime CreatedAt{};    // when the item was queued
  int64_t Seq = 0;        // process-local sequence number at queueing (0: unknown, not written)
  int64_t Attempts = 0;   // failed delivery attempts so far
  std::string LastError;  // text of the last failure
  std::string Payload;    // the request body, raw JSON exactly as queued

  // The file the item was read from; empty means the name derived from ID.
  std::string FileName;
  // The size of that file as read; 0: not read from a file (the size of MarshalItem counts).
  uint64_t FileBytes = 0;
};

// How much the spool may hold. Zero turns a limit off.
struct Limits {
  // Pending items may hold at most this many bytes together.
  uint64_t MaxPendingBytes = 0;
  // A new item is written only while the disk of the spool keeps this many bytes free
  // after it.
  uint64_t MinFreeBytes = 0;
};

// Detail of the error EnqueueRaw gives when an item does not fit: which limit it met.
struct FullDetail : ErrorDetail {
  enum class Limit { kCap, kFloor };
  explicit FullDetail(Limit l) : Limit(l) {}
  Limit Limit;
};

// The file content of `item`: a JSON object with two-space indentation, the payload spliced
// in as it is.
std::string MarshalItem(const Item& item);
// Parses a file's content. The payload member is kept as its raw text.
Result<Item> ParseItem(std::string_view text);

// The file name of an item id: letters, digits, '-', '.' and '_' kept, every other code point
// (or invalid UTF-8 byte) turned into '_', then '-', the FNV-1a hash of the id in 16 hex
// digits and ".json".
std::string FileNameFor(std::string_view id);

// What a spool holds, as seen from outside the process that owns it.
struct Inspection {
  int Pending = 0;  // item files in "pending", damaged ones included
  int Dead = 0;     // item files in "dead"
  // The earliest CreatedAt among the pending items that parse; none when no item does.
  std::optional<SysTime> OldestPendingAt;
};

// Reads the counts and the oldest pending item of the spool at `root` without creating,
// moving or rewriting anything and without a Spool, so it may run beside the agent that owns
// the spool (an item moved meanwhile may be missed or counted twice). A missing root or
// folder counts as empty; a folder that exists but cannot be listed is an error
// "spool: list <folder>: <cause>".
Result<Inspection> Inspect(const fs::path& root,
                           platform::FileSystem& fsys = platform::RealFileSystem());

class Spool {
 public:
  // Creates root/pending, root/sent and root/dead as needed. Errors: "spool: mkdir: ...".
  static Result<std::unique_ptr<Spool>> Open(const fs::path& root, Clock& clock = SystemClock());
  // The same on `fsys`, which must outlive the spool.
  static Result<std::unique_ptr<Spool>> Open(const fs::path& root, Clock& clock,
                                             platform::FileSystem& fsys);

  // Where the limits come from; asked afresh at every EnqueueRaw, Room and PruneSent, under
  // the spool's lock (so `source` must not call into the spool). Without a source nothing
  // is limited. Set it before the spool is shared.
  void SetLimits(std::function<Limits()> source);

  // Queues a new item unless one with the same id is in any directory: (true) when written,
  // (false) when the id is known. The payload is the request body as serialised; it must be
  // one JSON value in valid UTF-8 and is kept byte for byte (so "1.50" stays "1.50"), else
  // the call fails with "spool: marshal <id>: ...". On success the file is durable and the
  // pusher's wake signal is posted.
  //
  // An item that does not fit the limits is not written: the error "spool: full: ..." then
  // carries a FullDetail. Nothing already queued is ever dropped to make room.
  Result<bool> EnqueueRaw(std::string_view kind, std::string_view id, std::string_view payload);

  // Whether a file for the id exists in any directory; failures count as absence.
  bool Has(std::string_view id);

  // Ok when an item as large as the last one refused (1 KiB before any was) would fit the
  // limits now; otherwise the error EnqueueRaw would give for it.
  Status Room();
  // Bytes of the pending items, as written or last read by Pending.
  uint64_t PendingBytes();
  // The earliest CreatedAt of the pending items; none when nothing is pending. Kept in memory
  // from what Pending read and what was queued and moved since; the first call before any
  // Pending calls it (an item it could not read counts from the next Pending on).
  std::optional<SysTime> OldestPendingAt();

  // Posted by every successful EnqueueRaw; the pusher waits on it.
  WakeSignal& Wake() { return wake_; }

  // Every readable pending item, oldest first (by CreatedAt, then Seq). A file that does not
  // parse is moved into "dead" as "<name without .json>.damaged.json" (its content kept),
  // named in *damaged when given, and left out; an unreadable one is left out this time.
  // Under its new name the damaged file no longer stands for its id, so Has and EnqueueRaw
  // treat the id as never queued and a closed check can be queued again.
  Result<std::vector<Item>> Pending(std::vector<std::string>* damaged = nullptr);

  // Rewrites the item's pending file with one more attempt and `last_error`.
  Status MarkRetry(std::string_view last_error, const Item& item);

  enum class Dir { kPending, kSent, kDead };

  // Moves the item from "pending" into `dir`. With an override the item is rewritten there
  // with that LastError and then its pending file deleted; without one the file is renamed
  // and its modification time set to now (the delivery time PruneSent counts from).
  // Either way nothing is deleted when the target cannot be written.
  //
  // NOTE: a rename makes the directory change atomic but not yet durable; SyncMoves() makes
  // it durable. Until then a power cut may bring the item back into "pending", so it is
  // delivered once more, never lost.
  Status move(Dir dir, std::optional<std::string_view> last_error, const Item& item);
  // Flushes the directories changed by renaming moves since the last call.
  Status SyncMoves();

  struct QueueCounts {
    int Pending = 0;
    int Dead = 0;
  };
  // Items in "pending" and "dead"; a directory that cannot be listed counts 0.
  QueueCounts Counts();

  // Deletes "sent" files modified before now minus `retention`, then, oldest first, as many
  // more as it takes for "sent" to hold no more bytes than the pending items may. Failures
  // are ignored. A move into "sent" that takes it past that cap prunes it the same way (by
  // bytes only) to seven eighths of the cap.
  void PruneSent(Duration retention);

  const fs::path& root() const { return root_; }
  fs::path DirPath(Dir dir) const;

 private:
  Spool(fs::path root, Clock& clock, platform::FileSystem& fsys)
      : root_(std::move(root)), clock_(clock), fs_(fsys) {}
  Status writeLocked(const fs::path& path, const Item& item) REQUIRES(mu_);
  Limits LimitsLocked() const REQUIRES(mu_);
  // The bytes of the item files in `dir`, as far as their sizes can be read.
  uint64_t DirBytesLocked(Dir dir) REQUIRES(mu_);
  // Ok when `bytes` more fit the limits; the refusal otherwise.
  Status FitsLocked(uint64_t bytes) REQUIRES(mu_);
  // Removes "sent" files older than `cutoff` (when given), then the oldest until at most
  // `target` bytes stay (when given). True when a file was removed.
  bool PruneSentLocked(std::optional<fs::file_time_type> cutoff, std::optional<uint64_t> target)
      REQUIRES(mu_);
  bool ExistsLocked(const std::string& name) const REQUIRES(mu_);

  const fs::path root_;
  Clock& clock_;
  platform::FileSystem& fs_;
  Mutex mu_;
  int64_t seq_ GUARDED_BY(mu_) = 0;
  bool pending_dirty_ GUARDED_BY(mu_) = false;  // a rename out of "pending" awaits SyncMoves
  bool sent_dirty_ GUARDED_BY(mu_) = false;
  bool dead_dirty_ GUARDED_BY(mu_) = false;
  std::function<Limits()> limits_ GUARDED_BY(mu_);
  uint64_t pending_bytes_ GUARDED_BY(mu_) = 0;
  // CreatedAt of each pending file by name; complete once created_known_.
  std::map<std::string, SysTime> pending_created_ GUARDED_BY(mu_);
  bool created_known_ GUARDED_BY(mu_) = false;
  uint64_t sent_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t last_refused_bytes_ GUARDED_BY(mu_) = 1024;
  WakeSignal wake_;
};

}  // namespace tavrix::spool
