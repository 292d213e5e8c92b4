#include "update/stage.h"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "base/pacing.h"
#include "net/http.h"
#include "net/retry_after.h"
#include "platform/filesystem.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "update/marker.h"
#include "update/stage_internal.h"

namespace tavrix::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveName = "release.zip";
constexpr Duration kSignatureFetchLimit = std::chrono::minutes(1);

// A path as UTF-8 text, the form the process and logging layers take on every platform.
std::string PathText(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool HasSchemeFold(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() && EqualFoldAscii(url.substr(0, scheme.size()), scheme);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string HexLower(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// Removes `path` if it is there; whatever stays in the way shows up when the file is created.
void RemoveIfPresent(platform::FileSystem& fsys, const fs::path& path) { (void)fsys.Remove(path); }

// A request for `url` that libcurl can be handed as it is: a host after the scheme and no white
// space or control characters.
Result<net::Request> DownloadRequest(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep + 3 >= url.size() || url[sep + 3] == '/') {
    return Failf("URL {:?} names no host", url);
  }
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f)
      return Failf("URL {:?} holds white space or a control character", url);
  }
  net::Request req;
  req.url = std::string(url);
  req.timeout = kDownloadLimit;
  return req;
}

// Downloads `url` into `archive` (created afresh, private) and gives the SHA-256 of what was
// written, as lower-case hex.
Result<std::string> Download(std::stop_token st, std::string_view url, const fs::path& archive,
                             int64_t max_bytes, platform::FileSystem& fsys,
                             const net::ProxySettings& proxy) {
  auto req = DownloadRequest(url);
  if (!req) return Fail(Wrapf(req.error(), "build download request: {}", req.error()));
  req->max_body_bytes = static_cast<size_t>(max_bytes) + 1;

  // Credentials and pinning belong to the backend's client; a release comes from anywhere.
  net::Client client({.proxy = proxy});
  auto resp = client.Do(st, *req);
  if (!resp) return Fail(transientWrap(resp.error(), "download release: {}", resp.error()));
  if (resp->status != 200) {
    Error failed = transient("download release: HTTP {}", resp->status);
    if (resp->status == 429 || resp->status == 503) {
      if (auto h = resp->Header("Retry-After")) {
        // The asked wait rides on a link of its own, for the command's next try.
        RetryAfterDetail busy;
        busy.retry_after = net::ParseRetryAfter(*h, SystemClock().Now());
        Error asked = Error(failed.text()).WithDetail(busy);
        failed = transientWrap(asked, "{}", asked.text());
      }
    }
    return Fail(failed);
  }

  RemoveIfPresent(fsys, archive);
  auto file = fsys.CreateNew(archive, 0600);
  if (!file) {
    return Fail(transientWrap(file.error(), "create {}: {}", PathText(archive), file.error()));
  }
  // What a reader limited to max_bytes + 1 would have copied.
  const std::string_view body =
      std::string_view(resp->body).substr(0, static_cast<size_t>(max_bytes) + 1);
  if (auto w = (*file)->Write(body); !w) {
    return Fail(transientWrap(w.error(), "download release: {}", w.error()));
  }
  if (auto c = (*file)->Close(); !c) {
    return Fail(transientWrap(c.error(), "download release: {}", c.error()));
  }
  if (static_cast<int64_t>(body.size()) > max_bytes || resp->truncated) {
    return Failf("release exceeds {} bytes — refusing", max_bytes);
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  if (EVP_Digest(body.data(), body.size(), md.data(), &md_len, EVP_sha256(), nullptr) != 1) {
    return Failf("download release: SHA-256 failed");
  }
  return HexLower(md.data(), md_len);
}

// Fetches and checks the archive's signature. A missing one passes only when `trust` allows
// unsigned releases; one that cannot be fetched for now is transient; every other failure is
// final.
Status CheckSignature(std::stop_token st, const log::Logger& log, std::string_view version,
                      std::string_view url, std::string_view digest, const ReleaseTrust& trust,
                      const net::ProxySettings& proxy) {
  const std::string sig_url = SignatureURL(url);
  auto req = DownloadRequest(sig_url);
  if (!req) return Fail(Wrapf(req.error(), "release signature: {}", req.error()));
  req->timeout = kSignatureFetchLimit;
  req->max_body_bytes = kMaxSignatureBytes + 1;
  net::Client client({.proxy = proxy});
  auto resp = client.Do(st, *req);
  if (!resp) {
    return Fail(
        transientWrap(resp.error(), "release signature: download {}: {}", sig_url, resp.error()));
  }
  if (resp->status == 404 || resp->status == 410) {
    if (trust.allow_unsigned) {
      log.Warn("release is unsigned — installed only because this is a development build",
               {{"version", version}, {"signature", sig_url}});
      return Ok();
    }
    return Failf("release signature missing: {} answered HTTP {}", sig_url, resp->status);
  }
  if (resp->status != 200) {
    return Fail(transient("release signature: download {}: HTTP {}", sig_url, resp->status));
  }
  TAVRIX_RETURN_IF_ERROR(VerifyRelease(trust.keys, resp->body, version, digest));
  log.Info("release signature verified", {{"version", version}, {"signature", sig_url}});
  return Ok();
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { (void)zip_fclose(f); }
};

// The part of an archive entry's name after its last "/", trailing slashes aside.
std::string_view BaseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Copies the first entry of `archive` named kExecutableName (in any folder) to `exe`, at most
// `max_bytes` of it. No entry name takes part in a path.
Status Extract(const fs::path& archive, const fs::path& exe, int64_t max_bytes,
               platform::FileSystem& fsys) {
  auto bytes = fsys.Read(archive);
  if (!bytes) return Fail(Wrapf(bytes.error(), "open release zip: {}", bytes.error()));
  zip_error_t err;
  zip_error_init(&err);
  // The source reads `bytes` in place; both outlive the archive handle.
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &err);
  std::unique_ptr<zip_t, ZipCloser> za(
      source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &err));
  if (!za) {
    if (source != nullptr) zip_source_free(source);
    Error cause(zip_error_strerror(&err));
    zip_error_fini(&err);
    return Fail(Wrapf(cause, "open release zip: {}", cause));
  }
  zip_error_fini(&err);

  const zip_int64_t entries = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* raw_name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (raw_name == nullptr) continue;
    const std::string_view name(raw_name);
    // A folder entry ("tavrix/" of an archive holding "tavrix/tavrix") is no executable.
    if (name.ends_with('/')) continue;
    if (!EqualFoldAscii(BaseName(name), kExecutableName)) continue;

    std::unique_ptr<zip_file_t, ZipFileCloser> in(
        zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
    if (!in) {
      Error cause(zip_strerror(za.get()));
      return Fail(Wrapf(cause, "read {} from zip: {}", name, cause));
    }
    RemoveIfPresent(fsys, exe);
    auto out = fsys.CreateNew(exe, 0700);
    if (!out) return Fail(Wrapf(out.error(), "create {}: {}", PathText(exe), out.error()));

    std::vector<char> buf(1 << 16);
    int64_t left = max_bytes;
    while (left > 0) {
      const auto want = static_cast<zip_uint64_t>(std::min<int64_t>(left, buf.size()));
      const zip_int64_t got = zip_fread(in.get(), buf.data(), want);
      if (got < 0) {
        Error cause(zip_file_strerror(in.get()));
        return Fail(Wrapf(cause, "unpack {}: {}", kExecutableName, cause));
      }
      if (got == 0) break;
      if (auto w = (*out)->Write(std::string_view(buf.data(), static_cast<size_t>(got))); !w) {
        return Fail(Wrapf(w.error(), "unpack {}: {}", kExecutableName, w.error()));
      }
      left -= got;
    }
    if (auto c = (*out)->Close(); !c) {
      return Fail(Wrapf(c.error(), "unpack {}: {}", kExecutableName, c.error()));
    }
    return Ok();
  }
  return Failf("release zip contains no {}", kExecutableName);
}

// Runs the staged executable with "version" and checks what it reports.
Status Verify(std::stop_token st, const fs::path& exe, std::string_view version) {
  auto run = platform::RunAndWait(
      st, exe, {"version"},
      {.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kVerifyLimit)});
  if (!run) return Fail(Wrapf(run.error(), "staged binary does not run: {}", run.error()));
  if (run->exit_code != 0) {
    Error cause = Errorf("exit status {}", run->exit_code);
    return Fail(Wrapf(cause, "staged binary does not run: {}", cause));
  }
  const std::string_view reported = TrimSpace(run->output);
  if (reported != version) {
    return Failf("staged binary reports version {:?}, expected {:?}", reported, version);
  }
  return Ok();
}

}  // namespace

namespace internal {

fs::path StagingDir(const fs::path& data_dir, std::string_view version) {
  return UpdateDir(data_dir) / fs::path(std::u8string(version.begin(), version.end()));
}

fs::path ApplierLogPath(const fs::path& data_dir, std::string_view version) {
  const std::string name = "apply-" + std::string(version) + ".log";
  return UpdateDir(data_dir) / fs::path(std::u8string(name.begin(), name.end()));
}

}  // namespace internal

Result<ReleaseTrust> BuiltInTrust() {
  auto keys = ParsePublicKeys(BuiltInReleaseKeys());
  if (!keys)
    return Fail(Wrapf(keys.error(), "release signature: this build's keys: {}", keys.error()));
  return ReleaseTrust{std::move(*keys), BuildAllowsUnsignedReleases()};
}

std::string SignatureURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // The path starts after the host; an address without one gets "/release.sig".
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t slash = url.rfind('/');
  std::string out(slash == std::string_view::npos || slash < host ? url : url.substr(0, slash));
  out += '/';
  out += kSignatureName;
  return out;
}

Status checkPlainVersion(std::string_view version) {
  if (version.empty() || version == "." || version == ".." ||
      version.find_first_of("/\\:") != std::string_view::npos) {
    return Failf("version {:?} is not a plain name", version);
  }
  return Ok();
}

Result<fs::path> Stage(std::stop_token st, const fs::path& data_dir, const log::Logger& log,
                       std::string_view version, std::string_view url, std::string_view sha256,
                       platform::FileSystem& fsys, const net::ProxySettings& proxy) {
  TAVRIX_ASSIGN_OR_RETURN(ReleaseTrust trust, BuiltInTrust());
  return internal::StageWith(std::move(st), data_dir, log, version, url, sha256, trust,
                             kMaxReleaseBytes, fsys, proxy);
}

Result<fs::path> internal::StageWith(std::stop_token st, const fs::path& data_dir,
                                     const log::Logger& log, std::string_view version,
                                     std::string_view url, std::string_view sha256,
                                     const ReleaseTrust& trust, int64_t max_bytes,
                                     platform::FileSystem& fsys, const net::ProxySettings& proxy) {
  TAVRIX_RETURN_IF_ERROR(checkPlainVersion(version));
  if (url.empty() || sha256.empty()) {
    return Failf("release {} has no url/sha256 to verify against", version);
  }
  if (!HasSchemeFold(url, "http://") && !HasSchemeFold(url, "https://")) {
    return Failf("release {} download address must be http or https", version);
  }

  const fs::path dir = internal::StagingDir(data_dir, version);
  if (auto made = fsys.MakeDirs(dir, 0700); !made) {
    return Fail(transientWrap(made.error(), "create staging dir: {}", made.error()));
  }
  const fs::path archive = dir / kArchiveName;
  TAVRIX_ASSIGN_OR_RETURN(std::string digest, Download(st, url, archive, max_bytes, fsys, proxy));
  if (!EqualFoldAscii(digest, sha256)) {
    RemoveIfPresent(fsys, archive);
    return Failf("sha256 mismatch: downloaded {}, command pinned {}", digest, sha256);
  }
  // Before anything is taken out of the archive: an archive nobody we trust signed is never
  // unpacked, let alone run.
  if (auto signed_ok = CheckSignature(st, log, version, url, digest, trust, proxy); !signed_ok) {
    RemoveIfPresent(fsys, archive);
    return Fail(std::move(signed_ok.error()));
  }
  log.Info("release downloaded and verified", {{"version", version}, {"sha256", digest}});

  const fs::path exe = dir / kExecutableName;
  TAVRIX_RETURN_IF_ERROR(Extract(archive, exe, max_bytes, fsys));
  TAVRIX_RETURN_IF_ERROR(Verify(st, exe, version));
  return exe;
}

Status SpawnApply(const fs::path& staged, const fs::path& target, const fs::path& data_dir,
                  std::string_view version, const log::Logger& log,
                  std::optional<Duration> health_wait) {
  const fs::path log_path = internal::ApplierLogPath(data_dir, version);
  // The applier appends to the log itself; opening it here first turns a log that cannot be
  // written into this error rather than a failed start.
  if (auto made = platform::MakeDirs(log_path.parent_path(), 0700); !made) {
    return Fail(Wrapf(made.error(), "open applier log: {}", made.error()));
  }
  if (!platform::Exists(log_path)) {
    auto created = platform::RealFileSystem().CreateNew(log_path, 0600);
    if (created) {
      (void)(*created)->Close();  // nothing was written; the append below is the real check
    } else if (!platform::Exists(log_path)) {
      return Fail(Wrapf(created.error(), "open applier log: {}", created.error()));
    }
  }
  if (std::FILE* f = platform::OpenFile(log_path, "ab"); f != nullptr) {
    std::fclose(f);
  } else {
    Error cause = Errorf("open {}: {}", PathText(log_path), std::generic_category().message(errno));
    return Fail(Wrapf(cause, "open applier log: {}", cause));
  }

  std::vector<std::string> args = {"apply-update",
                                   "--target",
                                   PathText(target),
                                   "--data-dir",
                                   PathText(data_dir),
                                   "--version",
                                   std::string(version),
                                   "--pid",
                                   std::to_string(platform::CurrentProcessId())};
  if (health_wait) {
    args.emplace_back("--health-wait");
    args.push_back(
        fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(*health_wait).count()));
  }
  auto pid = platform::StartDetached(staged, args, log_path);
  if (!pid) return Fail(Wrapf(pid.error(), "start applier: {}", pid.error()));
  log.Info("applier started", {{"version", version}, {"pid", *pid}, {"log", PathText(log_path)}});
  return Ok();
}

}  // namespace tavrix::update
