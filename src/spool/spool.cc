#include "spool/spool.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/filesystem.h"
#include "platform/fs.h"

namespace tavrix::spool {
namespace {

constexpr std::string_view kJsonExt = ".json";

// Texts in item files use nlohmann's escaping ("\b", invalid UTF-8 as U+FFFD), which differs
// from json::Writer's; a rewritten item (MarkRetry, move) must keep the bytes of its file.
std::string Quote(std::string_view s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Len(std::string_view s) {
  char32_t c;
  return text::DecodeRune(s, 0, &c);
}

bool IsItemFile(const platform::DirEntry& e) {
  return !e.is_dir && text::EndsWith(e.name, kJsonExt);
}

// The bytes an item's file holds: as read, or as it would be written.
uint64_t SizeOf(const Item& item) {
  return item.FileBytes != 0 ? item.FileBytes : MarshalItem(item).size();
}

uint64_t Less(uint64_t total, uint64_t minus) { return total > minus ? total - minus : 0; }

Status SyncDirs(platform::FileSystem& fsys, std::initializer_list<const fs::path*> dirs) {
  for (const fs::path* d : dirs) TAVRIX_RETURN_IF_ERROR(fsys.SyncDir(*d));
  return Ok();
}

}  // namespace

std::string FileNameFor(std::string_view id) {
  std::string out;
  out.reserve(id.size() + 22);
  for (size_t i = 0; i < id.size();) {
    char c = id[i];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    out += keep ? c : '_';
    size_t n = Utf8Len(id.substr(i));
    i += n == 0 ? 1 : n;
  }
  return fmt::format("{}-{:016x}.json", out, text::Fnv1a64(id));
}

std::string MarshalItem(const Item& item) {
  std::string out = "{\n  \"id\": " + Quote(item.ID) + ",\n  \"kind\": " + Quote(item.Kind) +
                    ",\n  \"createdAt\": " + Quote(FormatRFC3339Nano(item.CreatedAt));
  if (item.Seq != 0) out += fmt::format(",\n  \"seq\": {}", item.Seq);
  out += fmt::format(",\n  \"attempts\": {}", item.Attempts);
  if (!item.LastError.empty()) out += ",\n  \"lastError\": " + Quote(item.LastError);
  out += ",\n  \"payload\": ";
  out += item.Payload.empty() ? std::string_view("null") : std::string_view(item.Payload);
  out += "\n}\n";
  return out;
}

Result<Item> ParseItem(std::string_view text) {
  // The members of an item, each as the raw text of its last occurrence (a repeated member
  // counts with its last value); empty when absent.
  struct {
    std::string_view Id, Kind, CreatedAt, Seq, Attempts, LastError, Payload;
  } raw;
  size_t start = text.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos || text[start] != '{') {
    // The reader takes null for an object without members; an item must be an object.
    if (!json::Validate(text)) return Failf("invalid JSON");
    return Failf("not a JSON object");
  }
  auto walked = json::ForEachMember(text, [&](const std::string& key, std::string_view value) {
    if (key == "id") raw.Id = value;
    if (key == "kind") raw.Kind = value;
    if (key == "createdAt") raw.CreatedAt = value;
    if (key == "seq") raw.Seq = value;
    if (key == "attempts") raw.Attempts = value;
    if (key == "lastError") raw.LastError = value;
    if (key == "payload") raw.Payload = value;
    return Ok();
  });
  if (!walked) return Failf("invalid JSON");

  auto str = [](std::string_view name, std::string_view value, std::string* out) -> Status {
    if (value.empty() || json::IsNull(value)) return Ok();
    if (value[0] != '"') return Failf("member {:?} is not a string", name);
    return json::ReadString(name, value, out);
  };
  auto integer = [](std::string_view name, std::string_view value, int64_t* out) -> Status {
    if (value.empty() || json::IsNull(value)) return Ok();
    if (!json::ReadInt(name, value, out)) return Failf("member {:?} is not an integer", name);
    return Ok();
  };
  Item item;
  TAVRIX_RETURN_IF_ERROR(str("id", raw.Id, &item.ID));
  TAVRIX_RETURN_IF_ERROR(str("kind", raw.Kind, &item.Kind));
  std::string created;
  TAVRIX_RETURN_IF_ERROR(str("createdAt", raw.CreatedAt, &created));
  if (!created.empty()) {
    TAVRIX_ASSIGN_OR_RETURN(item.CreatedAt, ParseRFC3339(created));
  }
  TAVRIX_RETURN_IF_ERROR(integer("seq", raw.Seq, &item.Seq));
  TAVRIX_RETURN_IF_ERROR(integer("attempts", raw.Attempts, &item.Attempts));
  TAVRIX_RETURN_IF_ERROR(str("lastError", raw.LastError, &item.LastError));
  // Without a payload there is nothing to post, and a retry would rewrite the file as
  // something that no longer parses: such a file is damaged.
  if (raw.Payload.empty()) return Failf("member \"payload\" is missing");
  item.Payload = std::string(raw.Payload);
  return item;
}

Result<Inspection> Inspect(const fs::path& root, platform::FileSystem& fsys) {
  Inspection out;
  auto list = [&](const fs::path& dir) -> Result<std::vector<platform::DirEntry>> {
    if (!fsys.Exists(dir)) return std::vector<platform::DirEntry>{};
    auto entries = fsys.List(dir);
    if (!entries) {
      return Failf("spool: list {}: {}", dir.string(), platform::FsMessage(entries.error()));
    }
    std::erase_if(*entries, [](const platform::DirEntry& e) { return !IsItemFile(e); });
    return entries;
  };
  const fs::path pending = root / "pending";
  TAVRIX_ASSIGN_OR_RETURN(auto pending_items, list(pending));
  TAVRIX_ASSIGN_OR_RETURN(auto dead_items, list(root / "dead"));
  out.Pending = static_cast<int>(pending_items.size());
  out.Dead = static_cast<int>(dead_items.size());
  for (const platform::DirEntry& e : pending_items) {
    auto content = fsys.Read(pending / e.name);
    if (!content) continue;  // delivered meanwhile, or unreadable
    auto item = ParseItem(*content);
    if (!item) continue;
    if (!out.OldestPendingAt || item->CreatedAt < *out.OldestPendingAt) {
      out.OldestPendingAt = item->CreatedAt;
    }
  }
  return out;
}

Result<std::unique_ptr<Spool>> Spool::Open(const fs::path& root, Clock& clock) {
  return Open(root, clock, platform::RealFileSystem());
}

Result<std::unique_ptr<Spool>> Spool::Open(const fs::path& root, Clock& clock,
                                           platform::FileSystem& fsys) {
  std::unique_ptr<Spool> s(new Spool(root, clock, fsys));
  for (Dir d : {Dir::kPending, Dir::kSent, Dir::kDead}) {
    if (auto st = fsys.MakeDirs(s->DirPath(d), 0700); !st) {
      return Fail(Wrapf(st.error(), "spool: mkdir: {}", st.error().text()));
    }
  }
  {
    MutexLock lock(s->mu_);
    s->pending_bytes_ = s->DirBytesLocked(Dir::kPending);
    s->sent_bytes_ = s->DirBytesLocked(Dir::kSent);
  }
  return s;
}

void Spool::SetLimits(std::function<Limits()> source) {
  MutexLock lock(mu_);
  limits_ = std::move(source);
}

Limits Spool::LimitsLocked() const { return limits_ ? limits_() : Limits{}; }

uint64_t Spool::DirBytesLocked(Dir dir) {
  const fs::path path = DirPath(dir);
  auto entries = fs_.List(path);
  if (!entries) return 0;
  uint64_t total = 0;
  for (const platform::DirEntry& e : *entries) {
    if (!IsItemFile(e)) continue;
    if (auto n = fs_.FileSize(path / e.name)) total += *n;
  }
  return total;
}

Status Spool::FitsLocked(uint64_t bytes) {
  const Limits lim = LimitsLocked();
  if (lim.MaxPendingBytes > 0 && pending_bytes_ + bytes > lim.MaxPendingBytes) {
    last_refused_bytes_ = bytes;
    return Fail(Errorf("spool: full: the pending items hold {} bytes, the cap is {} bytes",
                       pending_bytes_, lim.MaxPendingBytes)
                    .WithDetail(FullDetail(FullDetail::Limit::kCap)));
  }
  if (lim.MinFreeBytes > 0) {
    // Free space that cannot be read is no reason to stop queueing.
    auto free = fs_.FreeSpace(root_);
    if (free && *free < lim.MinFreeBytes + bytes) {
      last_refused_bytes_ = bytes;
      return Fail(Errorf("spool: full: {} bytes free on the disk of {}, the floor is {} bytes",
                         *free, root_.string(), lim.MinFreeBytes)
                      .WithDetail(FullDetail(FullDetail::Limit::kFloor)));
    }
  }
  return Ok();
}

Status Spool::Room() {
  MutexLock lock(mu_);
  return FitsLocked(last_refused_bytes_);
}

std::optional<SysTime> Spool::OldestPendingAt() {
  bool known;
  {
    MutexLock lock(mu_);
    known = created_known_;
  }
  if (!known) (void)Pending();  // learns every pending item's time
  MutexLock lock(mu_);
  std::optional<SysTime> oldest;
  for (const auto& [name, at] : pending_created_) {
    if (!oldest || at < *oldest) oldest = at;
  }
  return oldest;
}

uint64_t Spool::PendingBytes() {
  MutexLock lock(mu_);
  return pending_bytes_;
}

fs::path Spool::DirPath(Dir dir) const {
  switch (dir) {
    case Dir::kPending:
      return root_ / "pending";
    case Dir::kSent:
      return root_ / "sent";
    case Dir::kDead:
      return root_ / "dead";
  }
  return root_;
}

bool Spool::ExistsLocked(const std::string& name) const {
  for (Dir d : {Dir::kPending, Dir::kSent, Dir::kDead}) {
    if (fs_.Exists(DirPath(d) / name)) return true;
  }
  return false;
}

Status Spool::writeLocked(const fs::path& path, const Item& item) {
  return platform::WriteFileAtomic(fs_, path, MarshalItem(item), 0600);
}

Result<bool> Spool::EnqueueRaw(std::string_view kind, std::string_view id,
                               std::string_view payload) {
  // nlohmann refuses invalid UTF-8 and lone surrogates as well; json::Validate refuses what
  // ParseItem could not read back: nesting beyond the reader's limit, counted with the level
  // the payload sits at inside the item object.
  if (!nlohmann::json::accept(payload) || !json::Validate(fmt::format("[{}]", payload))) {
    return Failf("spool: marshal {}: payload is not one JSON value", id);
  }
  std::string name = FileNameFor(id);
  {
    MutexLock lock(mu_);
    if (ExistsLocked(name)) return false;
    Item item;
    item.ID = std::string(id);
    item.Kind = std::string(kind);
    item.CreatedAt = clock_.Now();
    item.Seq = seq_ + 1;
    item.Payload = std::string(payload);
    const std::string content = MarshalItem(item);
    TAVRIX_RETURN_IF_ERROR(FitsLocked(content.size()));
    ++seq_;
    TAVRIX_RETURN_IF_ERROR(
        platform::WriteFileAtomic(fs_, DirPath(Dir::kPending) / name, content, 0600));
    pending_bytes_ += content.size();
    pending_created_[name] = item.CreatedAt;
  }
  wake_.Notify();
  return true;
}

bool Spool::Has(std::string_view id) {
  std::string name = FileNameFor(id);
  MutexLock lock(mu_);
  return ExistsLocked(name);
}

Result<std::vector<Item>> Spool::Pending(std::vector<std::string>* damaged) {
  MutexLock lock(mu_);
  const fs::path pending = DirPath(Dir::kPending);
  auto entries = fs_.List(pending);
  if (!entries) {
    return Failf("spool: list {}: {}", pending.string(), platform::FsMessage(entries.error()));
  }
  std::vector<Item> items;
  std::map<std::string, SysTime> created;
  bool moved_dead = false;
  uint64_t bytes = 0;  // of the pending items that stay
  for (platform::DirEntry& e : *entries) {
    if (!IsItemFile(e)) continue;
    auto content = fs_.Read(pending / e.name);
    if (!content) {
      if (auto n = fs_.FileSize(pending / e.name)) bytes += *n;
      continue;
    }
    auto item = ParseItem(*content);
    if (!item) {
      const std::string dead_name =
          e.name.substr(0, e.name.size() - std::string_view(".json").size()) + ".damaged.json";
      if (fs_.Rename(pending / e.name, DirPath(Dir::kDead) / dead_name)) {
        moved_dead = true;
        if (damaged != nullptr) damaged->push_back(e.name);
      }
      continue;
    }
    created[e.name] = item->CreatedAt;
    item->FileName = std::move(e.name);
    item->FileBytes = content->size();
    bytes += content->size();
    items.push_back(std::move(*item));
  }
  pending_bytes_ = bytes;
  pending_created_ = std::move(created);
  created_known_ = true;
  if (moved_dead) {
    const fs::path dead = DirPath(Dir::kDead);
    (void)SyncDirs(fs_, {&pending, &dead});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    if (a.Seq != b.Seq) return a.Seq < b.Seq;
    return a.FileName < b.FileName;
  });
  return items;
}

Status Spool::MarkRetry(std::string_view last_error, const Item& item) {
  Item next = item;
  next.Attempts++;
  next.LastError = std::string(last_error);
  next.FileBytes = 0;
  std::string name = item.FileName.empty() ? FileNameFor(item.ID) : item.FileName;
  MutexLock lock(mu_);
  TAVRIX_RETURN_IF_ERROR(writeLocked(DirPath(Dir::kPending) / name, next));
  pending_bytes_ = Less(pending_bytes_, SizeOf(item)) + SizeOf(next);
  return Ok();
}

Status Spool::move(Dir dir, std::optional<std::string_view> last_error, const Item& item) {
  std::string name = item.FileName.empty() ? FileNameFor(item.ID) : item.FileName;
  const fs::path from = DirPath(Dir::kPending) / name;
  const fs::path to = DirPath(dir) / name;
  MutexLock lock(mu_);
  const uint64_t bytes = SizeOf(item);
  if (last_error) {
    Item next = item;
    next.LastError = std::string(*last_error);
    next.FileBytes = 0;
    TAVRIX_RETURN_IF_ERROR(writeLocked(to, next));
    if (dir == Dir::kSent) sent_bytes_ += SizeOf(next);
    if (auto st = fs_.Remove(from); !st) {
      return Failf("spool: remove {}: {}", from.string(), platform::FsMessage(st.error()));
    }
    pending_created_.erase(name);
    pending_bytes_ = Less(pending_bytes_, bytes);
    return fs_.SyncDir(from.parent_path());
  }
  // The pending file already holds exactly this item, flushed when it was written, so a
  // rename moves it atomically without writing and flushing its content once more.
  if (auto st = fs_.Rename(from, to); !st) {
    return Failf("spool: move {}: {}", from.string(), platform::FsMessage(st.error()));
  }
  // The delivery time, which the retention of "sent" counts from.
  (void)fs_.SetModTime(to, std::chrono::file_clock::from_sys(clock_.Now()));
  pending_created_.erase(name);
  pending_dirty_ = true;
  (dir == Dir::kSent ? sent_dirty_ : dir == Dir::kDead ? dead_dirty_ : pending_dirty_) = true;
  pending_bytes_ = Less(pending_bytes_, bytes);
  if (dir == Dir::kSent) {
    sent_bytes_ += bytes;
    // Pruned to below the cap rather than to it, so that not every delivery lists "sent".
    const uint64_t cap = LimitsLocked().MaxPendingBytes;
    if (cap > 0 && sent_bytes_ > cap) {
      PruneSentLocked(std::nullopt, cap - cap / 8);
      sent_dirty_ = true;
    }
  }
  return Ok();
}

Status Spool::SyncMoves() {
  MutexLock lock(mu_);
  for (auto [dir, dirty] :
       {std::pair{Dir::kSent, &sent_dirty_}, std::pair{Dir::kDead, &dead_dirty_},
        std::pair{Dir::kPending, &pending_dirty_}}) {
    if (!*dirty) continue;
    TAVRIX_RETURN_IF_ERROR(fs_.SyncDir(DirPath(dir)));
    *dirty = false;
  }
  return Ok();
}

Spool::QueueCounts Spool::Counts() {
  MutexLock lock(mu_);
  auto count = [&](Dir d) {
    auto entries = fs_.List(DirPath(d));
    if (!entries) return 0;
    return static_cast<int>(std::count_if(entries->begin(), entries->end(), IsItemFile));
  };
  return {count(Dir::kPending), count(Dir::kDead)};
}

void Spool::PruneSent(Duration retention) {
  MutexLock lock(mu_);
  const auto cutoff = std::chrono::file_clock::from_sys(clock_.Now() - retention);
  const uint64_t cap = LimitsLocked().MaxPendingBytes;
  if (PruneSentLocked(cutoff, cap > 0 ? std::optional<uint64_t>(cap) : std::nullopt)) {
    (void)fs_.SyncDir(DirPath(Dir::kSent));
  }
}

bool Spool::PruneSentLocked(std::optional<fs::file_time_type> cutoff,
                            std::optional<uint64_t> target) {
  const fs::path sent = DirPath(Dir::kSent);
  auto entries = fs_.List(sent);
  if (!entries) return false;
  struct Kept {
    fs::file_time_type Mtime;
    std::string Name;
    uint64_t Bytes;
  };
  std::vector<Kept> kept;  // files whose time is known and that may go for the cap
  uint64_t total = 0;
  bool removed = false;
  for (platform::DirEntry& e : *entries) {
    if (!IsItemFile(e)) continue;
    const fs::path path = sent / e.name;
    auto bytes = fs_.FileSize(path);
    auto mtime = fs_.ModTime(path);
    if (mtime && cutoff && *mtime < *cutoff && fs_.Remove(path)) {
      removed = true;
      continue;
    }
    const uint64_t n = bytes ? *bytes : 0;
    total += n;
    if (mtime) kept.push_back({*mtime, std::move(e.name), n});
  }
  if (target && total > *target) {
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      return a.Mtime != b.Mtime ? a.Mtime < b.Mtime : a.Name < b.Name;
    });
    for (const Kept& k : kept) {
      if (total <= *target) break;
      if (fs_.Remove(sent / k.Name)) {
        total = Less(total, k.Bytes);
        removed = true;
      }
    }
  }
  sent_bytes_ = total;
  return removed;
}

}  // namespace tavrix::spool
