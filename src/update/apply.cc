#include "update/apply.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "update/marker.h"
#include "update/version.h"

namespace tavrix::update {
namespace {

namespace fs = std::filesystem;

constexpr Duration kPollInterval = std::chrono::seconds(1);
constexpr size_t kCopyChunk = 1 << 16;

std::string PathText(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

fs::path WithSuffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += fs::path(std::u8string(suffix.begin(), suffix.end()));
  return out;
}

// Writes a new file `to` (which must not exist) with the bytes of `from`, flushes it to the
// disk and closes it. `after_first_part` runs once the first part is written. On failure the
// partial `to` is left for the caller to remove.
Status CopyDurably(platform::FileSystem& fsys, const fs::path& from, const fs::path& to,
                   const std::function<void()>& after_first_part = {}) {
  TAVRIX_ASSIGN_OR_RETURN(const std::string bytes, fsys.Read(from));
  if (bytes.empty()) return Failf("{} is empty", PathText(from));
  TAVRIX_ASSIGN_OR_RETURN(auto out, fsys.CreateNew(to, 0700));
  const std::string_view all(bytes);
  for (size_t at = 0; at < all.size(); at += kCopyChunk) {
    TAVRIX_RETURN_IF_ERROR(out->Write(all.substr(at, kCopyChunk)));
    if (at == 0 && after_first_part) after_first_part();
  }
  TAVRIX_RETURN_IF_ERROR(out->Sync());
  return out->Close();
}

class Applier {
 public:
  Applier(const ApplyParams& params, const log::Logger& log, platform::ServiceControl& service,
          Clock& clock, const StepHook& hook, platform::FileSystem& fsys)
      : p_(params),
        log_(log),
        service_(service),
        clock_(clock),
        hook_(hook),
        fsys_(fsys),
        backup_(WithSuffix(params.target, ".old")),
        fresh_(WithSuffix(params.target, ".new")) {}

  Status Run() {
    fs::path staged = p_.staged.empty() ? platform::ExecutablePath() : p_.staged;
    if (staged.empty()) {
      return Failf("locate the staged binary: the running executable's path is unknown");
    }
    if (p_.settle > Duration::zero()) clock_.Sleep({}, p_.settle);

    const bool installed = platform::ServiceInstalled(service_);
    // The operator's choice stands: a service that was stopped stays stopped.
    const bool was_running = installed && Running();
    if (was_running) {
      log_.Info("stopping the service before the swap");
      if (Status st = service_.Control("stop"); !st) {
        log_.Warn("service stop reported an error, continuing", {{"error", st.error()}});
      }
      if (Status st = waitFor(
              kStopWait, [&] { return !Running(); }, clock_);
          !st) {
        return Fail(Wrapf(st.error(), "service did not stop, refusing to swap: {}", st.error()));
      }
    } else if (p_.pid >= 1 &&
               !waitFor(
                   kStopWait, [&] { return !platform::ProcessExists(p_.pid); }, clock_)) {
      // The agent that asked for the update runs outside the service manager (a console
      // `run`) and goes on running: swapping under it would leave it on the old build while
      // the file says otherwise, and a later start would race it for the installation.
      return Failf(
          "the agent (pid {}) still runs outside the service manager — stop it (Ctrl+C in "
          "its console) and send the update again",
          p_.pid);
    }

    if (Status st = Swap(staged); !st) {
      // The target was never replaced: the previous build goes back to work.
      if (was_running) {
        if (Status started = service_.Control("start"); !started) {
          log_.Error("the previous binary would not start again", {{"error", started.error()}});
        }
      }
      return st;
    }
    log_.Info(
        "new binary installed",
        {{"version", p_.version}, {"target", PathText(p_.target)}, {"backup", PathText(backup_)}});

    if (!installed) {
      log_.Info(
          "not running under the service manager — restart the agent to activate the new "
          "version",
          {{"version", p_.version}});
      return Ok();
    }
    if (!was_running) {
      log_.Info(
          "the service was stopped before the update and stays stopped — start it to run the "
          "new version",
          {{"version", p_.version}});
      return Ok();
    }
    // Health is a marker of this version written after this point: the old agent has
    // stopped, so only the new build can write it. Comparing with the marker found now, not
    // with the wall clock, keeps a clock step from hiding or faking a check-in.
    const std::optional<HealthMarker> before = ReadMarker();
    if (Status st = service_.Control("start"); !st) {
      log_.Error("the new build would not start, rolling back", {{"error", st.error()}});
      return Rollback(st.error());
    }
    const Duration limit = p_.health_wait > Duration::zero() ? p_.health_wait : kDefaultHealthWait;
    Status healthy = waitFor(
        limit, [&] { return CheckedIn(before); }, clock_);
    if (!healthy) {
      log_.Error("the new build did not check in, rolling back",
                 {{"error", healthy.error()}, {"version", p_.version}});
      return Rollback(healthy.error());
    }
    log_.Info("update applied and confirmed by a check-in", {{"version", p_.version}});
    RemoveOldReleases();
    return Ok();
  }

 private:
  void Step(std::string_view name) const {
    if (hook_) hook_(name);
  }

  bool Running() { return platform::ServiceRunning(service_); }

  void RemoveQuietly(const fs::path& p) const {
    // A missing file, or one that will not go, is left to the caller's check.
    (void)fsys_.Remove(p);
  }

  // A second name for `from` without touching it: a hard link, or a flushed copy where the
  // file system has none.
  Status KeepAs(const fs::path& from, const fs::path& to) const {
    if (fsys_.Link(from, to)) return Ok();
    RemoveQuietly(to);
    if (Status st = CopyDurably(fsys_, from, to); !st) {
      RemoveQuietly(to);
      return st;
    }
    return Ok();
  }

  // Makes a rename in the target's folder durable. The rename itself has happened; a folder
  // that cannot be flushed changes nothing the applier could act on.
  void SyncFolderOf(const fs::path& p) const { (void)fsys_.SyncDir(p.parent_path()); }

  std::optional<HealthMarker> ReadMarker() const {
    auto m = readHealth(p_.data_dir, fsys_);
    if (!m) return std::nullopt;
    return *m;
  }

  // Whether a marker of the new version replaced `before` (the marker found before the start).
  bool CheckedIn(const std::optional<HealthMarker>& before) const {
    auto m = ReadMarker();
    if (!m || m->version != p_.version) return false;
    return !before || before->version != m->version || before->at != m->at;
  }

  // Old releases do not pile up: the staging folders of other versions go, and of the builds
  // kept as <target>.failed-<version> only the newest stays. The staging folder of this
  // version holds the running applier and the next update removes it; a newer version's
  // folder may be being staged by the agent that runs now, and is left to its own update.
  std::vector<platform::DirEntry> Entries(const fs::path& dir) const {
    return fsys_.List(dir).value_or(std::vector<platform::DirEntry>{});
  }

  void RemoveOldReleases() const {
    const fs::path updates = UpdateDir(p_.data_dir);
    for (const platform::DirEntry& e : Entries(updates)) {
      if (!e.is_dir) continue;
      if (e.name == p_.version || CompareVersions(e.name, p_.version) > 0) continue;
      const fs::path dir = updates / e.name;
      if (Status rm = fsys_.RemoveAll(dir); !rm) {
        log_.Warn("cannot remove an old release",
                  {{"path", PathText(dir)}, {"error", platform::FsMessage(rm.error())}});
      }
    }
    const std::string prefix = PathText(WithSuffix(p_.target.filename(), ".failed-"));
    const fs::path folder = p_.target.parent_path();
    std::vector<std::pair<fs::file_time_type, fs::path>> failed;
    for (const platform::DirEntry& e : Entries(folder)) {
      if (e.name.starts_with(prefix)) {
        const fs::path path = folder / e.name;
        failed.emplace_back(fsys_.ModTime(path).value_or(fs::file_time_type{}), path);
      }
    }
    std::sort(failed.begin(), failed.end());
    for (size_t i = 0; i + 1 < failed.size(); ++i) RemoveQuietly(failed[i].second);
  }

  // Backup, copy beside the target, rename over it. The target holds the complete old
  // executable until the rename puts the complete new one in its place.
  Status Swap(const fs::path& staged) {
    RemoveQuietly(backup_);
    if (Status st = KeepAs(p_.target, backup_); !st) {
      return Fail(Wrapf(st.error(), "back up the installed binary: {}", st.error()));
    }
    SyncFolderOf(backup_);
    Step("backup");

    if (Status st = Install(staged); !st) {
      RemoveQuietly(fresh_);
      RemoveQuietly(backup_);
      return Fail(Wrapf(st.error(), "install the new binary: {}", st.error()));
    }
    Step("installed");
    return Ok();
  }

  Status Install(const fs::path& staged) {
    RemoveQuietly(fresh_);  // left by an earlier attempt that did not finish
    TAVRIX_RETURN_IF_ERROR(CopyDurably(fsys_, staged, fresh_, [&] { Step("copy"); }));
    TAVRIX_RETURN_IF_ERROR(fsys_.Rename(fresh_, p_.target));
    SyncFolderOf(p_.target);
    return Ok();
  }

  // Puts the previous executable back and starts it; the new one is kept as
  // <target>.failed-<version>. Always an error: the update did not happen.
  Status Rollback(const Error& cause) {
    if (Running()) {
      (void)service_.Control("stop");  // the wait below tells whether it stopped
      (void)waitFor(
          kStopWait, [&] { return !Running(); }, clock_);  // rename decides
    }
    const fs::path failed = WithSuffix(p_.target, ".failed-" + p_.version);
    RemoveQuietly(failed);
    // Keeping the failed build is a courtesy for whoever looks into it; the restore matters.
    (void)KeepAs(p_.target, failed);
    Step("rollback-kept");

    if (Status st = fsys_.Rename(backup_, p_.target); !st) {
      return Fail(Wrapf(st.error(),
                        "update failed ({}) and rollback could not restore {} from {}: {}", cause,
                        PathText(p_.target), PathText(backup_), st.error()));
    }
    SyncFolderOf(p_.target);
    Step("restored");

    if (Status st = service_.Control("start"); !st) {
      return Fail(Wrapf(st.error(),
                        "update failed ({}), previous binary restored but will not start: {}",
                        cause, st.error()));
    }
    log_.Warn("rolled back to the previous binary",
              {{"failedVersion", p_.version}, {"kept", PathText(failed)}});
    RemoveOldReleases();
    return Fail(Wrapf(cause, "update to {} rolled back: {}", p_.version, cause));
  }

  const ApplyParams& p_;
  const log::Logger& log_;
  platform::ServiceControl& service_;
  Clock& clock_;
  const StepHook& hook_;
  platform::FileSystem& fsys_;
  const fs::path backup_;
  const fs::path fresh_;
};

}  // namespace

Status Apply(const ApplyParams& params, const log::Logger& log, platform::ServiceControl& service,
             Clock& clock, const StepHook& hook, platform::FileSystem& fsys) {
  return Applier(params, log, service, clock, hook, fsys).Run();
}

Status waitFor(Duration limit, const std::function<bool()>& condition, Clock& clock) {
  const auto deadline = clock.Monotonic() + limit;
  while (true) {
    if (condition()) return Ok();
    if (clock.Monotonic() > deadline) return Failf("timed out after {}", compactDuration(limit));
    clock.Sleep({}, kPollInterval);
  }
}

Result<Duration> parseDuration(std::string_view text) {
  auto invalid = [&] { return Failf("invalid duration {}", text::QuoteText(text)); };
  if (text == "0") return Duration::zero();
  if (text.empty()) return invalid();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::string_view s = text;
  int64_t total = 0;
  while (!s.empty()) {
    // A decimal number: digits, optionally a fraction.
    size_t i = 0;
    uint64_t whole = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (static_cast<uint64_t>(kMax) - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    const size_t whole_digits = i;
    uint64_t frac = 0, scale = 1;
    size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale <= 1'000'000'000'000ULL) {  // digits past nanoseconds of an hour do not count
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++frac_digits;
        ++i;
      }
    }
    if (whole_digits == 0 && frac_digits == 0) return invalid();
    s.remove_prefix(i);

    size_t u = 0;
    while (u < s.size() && (s[u] < '0' || s[u] > '9') && s[u] != '.') ++u;
    const std::string_view unit_text = s.substr(0, u);
    int64_t unit = 0;
    if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text.empty()) {
      return Failf("missing unit in duration {}", text::QuoteText(text));
    } else {
      return Failf("unknown unit {} in duration {}", text::QuoteText(unit_text),
                   text::QuoteText(text));
    }
    s.remove_prefix(u);

    if (overflow || whole > static_cast<uint64_t>(kMax / unit)) return invalid();
    int64_t part = static_cast<int64_t>(whole) * unit;
    // frac * unit may pass 64 bits; the product's 64-bit mantissa in a long double still
    // gives the whole nanoseconds of the fraction.
    part += static_cast<int64_t>(static_cast<long double>(frac) * unit / scale);
    if (part > kMax - total) return invalid();
    total += part;
  }
  return Duration(total);
}

std::string compactDuration(Duration d) { return FormatDuration(d); }

}  // namespace tavrix::update
