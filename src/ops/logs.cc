#include "ops/logs.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "logging/setup.h"
#include "platform/fs.h"
#include "update/apply.h"

namespace tavrix::ops {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

// The rank of a level name (TRACE 0 .. ERROR 4); nothing for another text.
std::optional<int> LevelRank(std::string_view name) {
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    if (text::AsciiLower(name) == text::AsciiLower(kLevels[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

// The instant a --since value names.
Result<SysTime> SinceTime(std::string_view since, SysTime now) {
  if (auto d = update::parseDuration(since)) return now - *d;
  if (auto t = ParseRFC3339(since)) return *t;
  return Failf("{} is neither a duration (90m, 2h) nor an RFC 3339 time", text::QuoteText(since));
}

// A text value as key=value shows it: bare when it has no space, quote or '=', quoted
// otherwise.
std::string ShowValue(std::string_view v) {
  const bool plain = !v.empty() && v.find_first_of(" \t\"=\n\r") == std::string_view::npos;
  return plain ? std::string(v) : text::QuoteText(v);
}

struct Parsed {
  bool record = false;
  std::string time, level, msg, rest;
};

Parsed ParseLine(std::string_view line) {
  Parsed p;
  std::string attrs;
  Status read =
      json::ForEachMember(line, [&](const std::string& key, std::string_view raw) -> Status {
        std::string text;
        const bool is_text = !raw.empty() && raw[0] == '"';
        if (is_text) {
          TAVRIX_RETURN_IF_ERROR(json::ReadString(key, raw, &text));
        } else {
          text = std::string(raw);
        }
        if (key == "time") {
          p.time = std::move(text);
        } else if (key == "level") {
          p.level = std::move(text);
        } else if (key == "msg") {
          p.msg = std::move(text);
        } else {
          // Numbers, yes/no and objects as written.
          attrs += " " + key + "=" + (is_text ? ShowValue(text) : text);
        }
        return Ok();
      });
  p.record = read && !p.level.empty() && !p.time.empty();
  p.rest = std::move(attrs);
  return p;
}

// The filter of the flags over one line; a line that is not a record always passes.
class Filter {
 public:
  Filter(std::optional<int> min_rank, std::optional<SysTime> since)
      : min_rank_(min_rank), since_(since) {}
  bool Pass(const Parsed& p) const {
    if (!p.record) return true;
    if (min_rank_) {
      const std::optional<int> rank = LevelRank(p.level);
      if (rank && *rank < *min_rank_) return false;
    }
    if (since_) {
      auto t = ParseRFC3339(p.time);
      if (t && *t < *since_) return false;
    }
    return true;
  }

 private:
  std::optional<int> min_rank_;
  std::optional<SysTime> since_;
};

std::string Format(const Parsed& p, std::string_view line) {
  if (!p.record) return std::string(line);
  return fmt::format("{} {:<5} {}{}", p.time, p.level, p.msg, p.rest);
}

// The log files oldest first: the rotated "tavrix-<UTC time>[-n].log" copies by name (their
// names sort by time), then tavrix.log.
std::vector<fs::path> LogFiles(const fs::path& folder) {
  std::vector<fs::path> rotated;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::u8string name = it->path().filename().u8string();  // any name, on every system
    if (name.starts_with(u8"tavrix-") && name.ends_with(u8".log")) rotated.push_back(it->path());
  }
  std::sort(rotated.begin(), rotated.end());
  if (platform::Exists(folder / logging::kLogFileName)) {
    rotated.push_back(folder / logging::kLogFileName);
  }
  return rotated;
}

// Reads a file from `offset` to its end; *offset moves past the last complete line, and only
// complete lines are handed to `line`.
template <class F>
Status ReadLines(const fs::path& file, uint64_t* offset, F&& line) {
  std::FILE* f = platform::OpenSharedForRead(file);
  if (f == nullptr) {
    const std::u8string name = file.u8string();
    return Failf("read {}: {}", std::string(name.begin(), name.end()), std::strerror(errno));
  }
  std::string data;
  if (std::fseek(f, static_cast<long>(*offset), SEEK_SET) == 0) {
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  }
  std::fclose(f);
  size_t start = 0;
  for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view l(data.data() + start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
  }
  *offset += start;
  return Ok();
}

uint64_t FileSize(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

void Print(std::FILE* out, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), out);
  std::fputc('\n', out);
}

}  // namespace

void AddLogsFlags(CLI::App& app, LogsFlags* f) {
  app.add_flag("-f,--follow", f->follow, "keep printing new records until Ctrl+C");
  app.add_option("--level", f->level, "the lowest level shown: TRACE, DEBUG, INFO, WARN or ERROR")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return LevelRank(v) ? "" : "not a level (TRACE, DEBUG, INFO, WARN or ERROR): " + v;
          },
          "LEVEL"));
  app.add_option("--since", f->since,
                 "only records from this far back (90m, 2h, 1h30m) or since an RFC 3339 time")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            auto t = SinceTime(v, SysTime{});
            return t ? "" : t.error().text();
          },
          "DURATION|TIME"));
  app.add_option("-n,--lines", f->lines, "at most this many of the last records; 0: all")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
}

std::string FormatLogRecord(std::string_view line) { return Format(ParseLine(line), line); }

Status logs(const LogsFlags& f, const fs::path& dir, std::FILE* out, std::stop_token st,
            SysTime now, Duration poll) {
  std::optional<SysTime> since;
  if (!f.since.empty()) {
    TAVRIX_ASSIGN_OR_RETURN(SysTime t, SinceTime(f.since, now));
    since = t;
  }
  const Filter filter(f.level.empty() ? std::nullopt : LevelRank(f.level), since);
  const fs::path folder = dir / "logs";
  const fs::path current = folder / logging::kLogFileName;

  // The last f.lines records that pass, across the files, oldest first.
  std::deque<std::string> shown;
  uint64_t offset = 0;
  for (const fs::path& file : LogFiles(folder)) {
    uint64_t at = 0;
    TAVRIX_RETURN_IF_ERROR(ReadLines(file, &at, [&](std::string_view line) {
      const Parsed p = ParseLine(line);
      if (!filter.Pass(p)) return;
      shown.push_back(Format(p, line));
      if (f.lines > 0 && shown.size() > static_cast<size_t>(f.lines)) shown.pop_front();
    }));
    if (file == current) offset = at;
  }
  for (const std::string& s : shown) Print(out, s);
  std::fflush(out);
  if (!f.follow) return Ok();

  while (SystemClock().Sleep(st, poll)) {
    if (!platform::Exists(current)) continue;
    // A file shorter than what was read is a new one after a rotation: read it from its start.
    if (FileSize(current) < offset) offset = 0;
    TAVRIX_RETURN_IF_ERROR(ReadLines(current, &offset, [&](std::string_view line) {
      const Parsed p = ParseLine(line);
      if (filter.Pass(p)) Print(out, Format(p, line));
    }));
    std::fflush(out);
  }
  return Ok();
}

}  // namespace tavrix::ops
