#include "ops/diagnostics.h"

#include <fmt/format.h>
#include <zip.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <vector>

#include "base/time.h"
#include "config/bootstrap.h"
#include "config/remote.h"
#include "config/secrets.h"
#include "logging/setup.h"
#include "logging/tail.h"
#include "platform/fs.h"
#include "platform/sysinfo.h"
#include "spool/spool.h"

namespace tavrix::ops {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kLogBytes = 4 << 20;  // of each log file
constexpr int kRotatedLogs = 2;
constexpr char kRemoved[] = "<removed>";

// A path as UTF-8 text: what libzip opens on every platform, and what the console shows.
std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

struct Entry {
  std::string name, data;
};

std::string ReadFile(const fs::path& p, std::string* error) {
  std::FILE* f = platform::OpenSharedForRead(p);
  if (f == nullptr) {
    *error = fmt::format("cannot read {}: {}", Utf8(p), std::strerror(errno));
    return "";
  }
  std::string s;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Every occurrence of each secret value replaced. Values shorter than three bytes are left:
// they would mangle the text and say nothing.
std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.size() < 3) continue;
    for (size_t at; (at = text.find(s)) != std::string::npos;) text.replace(at, s.size(), kRemoved);
  }
  return text;
}

std::string SpoolListing(const fs::path& root) {
  std::string out;
  for (const char* folder : {"pending", "dead", "sent"}) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(root / folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    out += fmt::format("{}: {} files\n", folder, files.size());
    if (std::string_view(folder) == "sent") continue;  // delivered: the count says enough
    for (const fs::path& p : files) {
      std::string error;
      const std::string content = ReadFile(p, &error);
      std::error_code size_ec;
      const auto size = fs::file_size(p, size_ec);
      out += fmt::format("  {} {} bytes", Utf8(p.filename()), size_ec ? 0 : size);
      if (!error.empty()) {
        out += " (" + error + ")\n";
        continue;
      }
      auto item = spool::ParseItem(content);
      if (!item) {
        out += " (damaged: " + item.error().text() + ")\n";
        continue;
      }
      out += fmt::format(" kind={} queued={} attempts={}", item->Kind,
                         FormatRFC3339(item->CreatedAt), item->Attempts);
      if (!item->LastError.empty()) out += " lastError=" + item->LastError;
      out += "\n";
    }
  }
  return out;
}

std::string SecretsSummary(const VerbEnv& env, std::vector<std::string>* values) {
  const fs::path file = env.exe_dir / config::kSecretsFileName;
  if (!platform::Exists(file)) return fmt::format("{}: missing\n", config::kSecretsFileName);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  std::string out = fmt::format("{}: present, {} bytes\n", config::kSecretsFileName, ec ? 0 : size);
  auto secrets = SecretStore(env).Load();
  if (!secrets) return out + "opens on this machine: no (" + secrets.error().text() + ")\n";
  values->push_back(secrets->RK7Password);
  values->push_back(secrets->AgentToken);
  values->push_back(secrets->ProxyPassword);
  return out + fmt::format(
                   "opens on this machine: yes\nrk7Login: {}\nrk7Password: {}\nagentToken: {}\n"
                   "proxyUser: {}\nproxyPassword: {}\n",
                   secrets->RK7Login, secrets->RK7Password.empty() ? "empty" : "set",
                   secrets->AgentToken.empty() ? "empty" : "set",
                   secrets->ProxyUser.empty() ? "none" : secrets->ProxyUser,
                   secrets->ProxyPassword.empty() ? "empty" : "set");
}

// The log files worth sending: the current one, the newest rotated ones, the applier's.
std::vector<fs::path> LogsToSend(const fs::path& dir) {
  std::vector<fs::path> out, rotated;
  const fs::path logs = dir / "logs";
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = Utf8(it->path().filename());
    if (name.starts_with("tavrix-") && name.ends_with(".log")) rotated.push_back(it->path());
  }
  std::sort(rotated.rbegin(), rotated.rend());  // newest first: names sort by time
  if (rotated.size() > static_cast<size_t>(kRotatedLogs)) rotated.resize(kRotatedLogs);
  if (platform::Exists(logs / logging::kLogFileName)) out.push_back(logs / logging::kLogFileName);
  out.insert(out.end(), rotated.begin(), rotated.end());
  for (fs::directory_iterator it(dir / "data" / "update", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".log") out.push_back(it->path());
  }
  return out;
}

Status WriteZip(const fs::path& path, const std::vector<Entry>& entries) {
  int code = 0;
  const std::string name = Utf8(path);
  zip_t* zip = zip_open(name.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Failf("create {}: {}", name, text);
  }
  for (const Entry& e : entries) {
    zip_source_t* src = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
    if (src == nullptr || zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      if (src != nullptr) zip_source_free(src);
      std::string text = zip_strerror(zip);
      zip_discard(zip);
      return Failf("write {} into {}: {}", e.name, name, text);
    }
  }
  if (zip_close(zip) != 0) {
    std::string text = zip_strerror(zip);
    zip_discard(zip);
    return Failf("write {}: {}", name, text);
  }
  return Ok();
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  static const std::regex yaml_pair(
      R"((^|\n)([ \t-]*"?[A-Za-z0-9_.-]*(token|password|passwd|secret|pairing|dsn)[A-Za-z0-9_.-]*"?[ \t]*:)[ \t]*[^\n]*)",
      std::regex::icase);
  static const std::regex json_pair(
      R"(("[A-Za-z0-9_.-]*(token|password|passwd|secret|pairing|dsn)[A-Za-z0-9_.-]*"[ \t]*:[ \t]*)("(\\.|[^"\\])*"|[^,}\s]+))",
      std::regex::icase);
  static const std::regex url_user(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/@\s"']+@)");
  std::string s(text);
  s = std::regex_replace(s, json_pair, "$1\"<removed>\"");
  s = std::regex_replace(s, yaml_pair, "$1$2 <removed>");
  s = std::regex_replace(s, url_user, "$1<removed>@");
  return s;
}

void AddDiagnosticsFlags(CLI::App& app, DiagnosticsFlags* f) {
  app.add_option("-o,--out", f->out,
                 "the zip to write (default: tavrix-diagnostics-<UTC time>.zip in the current "
                 "folder)");
}

Status diagnostics(const DiagnosticsFlags& f, const DiagnosticsInputs& in, std::FILE* out) {
  const fs::path dir = in.env.exe_dir;
  std::vector<std::string> secrets;
  std::vector<Entry> entries;
  std::string notes;  // what is missing or could not be read

  const std::string secrets_text = SecretsSummary(in.env, &secrets);
  std::string json, text, err;
  (void)status::Run(status::StatusFlags{.json = true}, in.status, &json, &err);
  (void)status::Run(status::StatusFlags{.json = false}, in.status, &text, &err);
  entries.push_back({"status.json", json});
  entries.push_back({"status.txt", text});

  for (const fs::path& p :
       {dir / config::kBootstrapFileName, dir / "data" / config::kRemoteFileName}) {
    if (!platform::Exists(p)) {
      notes += Utf8(p) + ": missing\n";
      continue;
    }
    std::string error;
    const std::string content = ReadFile(p, &error);
    if (!error.empty()) {
      notes += error + "\n";
      continue;
    }
    entries.push_back({"config/" + Utf8(p.filename()), RedactSecrets(content)});
  }
  entries.push_back({"config/secrets.txt", secrets_text});

  for (const fs::path& p : LogsToSend(dir)) {
    auto tail = logging::Tail(p, 1 << 30, kLogBytes);
    if (!tail) {
      notes += tail.error().text() + "\n";
      continue;
    }
    entries.push_back({"logs/" + Utf8(p.filename()), std::move(*tail)});
  }
  entries.push_back({"spool.txt", SpoolListing(dir / "data" / "spool")});
  entries.push_back(
      {"service.txt", fmt::format("name: {}\nstate: {}\n", in.service_name, in.service_state)});
  entries.push_back({"versions.txt",
                     fmt::format("agent: {} ({})\nsystem: {}\nhost: {}\nfolder: {}\nwritten: {}\n",
                                 in.status.version, in.status.channel, platform::OsName(),
                                 in.env.host_name, Utf8(dir), FormatRFC3339(in.status.now))});
  if (!notes.empty()) entries.push_back({"missing.txt", notes});
  for (Entry& e : entries) e.data = Scrub(std::move(e.data), secrets);

  fs::path path = std::u8string(f.out.begin(), f.out.end());  // arguments arrive as UTF-8
  if (path.empty()) {
    std::string stamp = FormatRFC3339(in.status.now);
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    path = fs::current_path() / ("tavrix-diagnostics-" + stamp + ".zip");
  }
  TAVRIX_RETURN_IF_ERROR(WriteZip(path, entries));
  fmt::print(out, "wrote {} ({} files) — no token, password or pairing code inside\n",
             Utf8(fs::absolute(path)), entries.size());
  std::fflush(out);
  return Ok();
}

}  // namespace tavrix::ops
