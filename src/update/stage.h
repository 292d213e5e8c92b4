// Update staging and hand-off: the running agent downloads a release archive into
// <data>/update/<version>/, checks its SHA-256 digest and its signature (`release.sig` beside
// the archive, update/signature.h), extracts the executable, proves that the
// extracted executable runs and reports the requested version, and starts it as the applier
// (the `apply-update` verb, update/apply.h), which swaps the installed executable. The agent
// never replaces its own file.
//
//   auto staged = update::Stage(st, data_dir, log, "0.9.0", url, sha256);
//   if (!staged) return update::IsTransient(staged.error()) ? "RETRYABLE" : "FAILED";
//   update::SpawnApply(*staged, installed_exe, data_dir, "0.9.0", log, health_wait);
//
// Thread-safety: the functions keep no state; different versions may be staged at once, the
// same version must not be.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "net/http.h"
#include "platform/filesystem.h"
#include "update/signature.h"

namespace tavrix::update {

// The executable's name inside a release archive, in the staging folder and beside the
// installation.
#ifdef _WIN32
inline constexpr std::string_view kExecutableName = "tavrix.exe";
#else
inline constexpr std::string_view kExecutableName = "tavrix";
#endif

// A release archive larger than this is refused; an archive entry longer than this is cut.
inline constexpr int64_t kMaxReleaseBytes = 268435456;
// The whole download, and the staged executable's "version" run.
inline constexpr Duration kDownloadLimit = std::chrono::minutes(10);
inline constexpr Duration kVerifyLimit = std::chrono::seconds(30);

// Marks a failure that may succeed when the command is tried again. The error that carries
// it has the cause's text; find it anywhere on a chain with IsTransient.
struct TransientError : ErrorDetail {};

// Whether `err`, or an error it wraps, is transient.
inline bool IsTransient(const Error& err) { return err.As<TransientError>() != nullptr; }

// A formatted error marked transient.
template <class... Args>
Error transient(fmt::format_string<Args...> f, Args&&... args) {
  return Errorf(f, std::forward<Args>(args)...).WithDetail(TransientError{});
}
// A formatted error marked transient, wrapping `cause` (the format usually holds its text).
template <class... Args>
Error transientWrap(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrapf(std::move(cause), f, std::forward<Args>(args)...).WithDetail(TransientError{});
}

// Who may sign the releases a build installs.
struct ReleaseTrust {
  std::vector<PublicKey> keys;
  bool allow_unsigned = false;  // a release without `release.sig` is installed (dev builds)
};
// This build's keys and setting (BuiltInReleaseKeys, BuildAllowsUnsignedReleases).
Result<ReleaseTrust> BuiltInTrust();

// Where the signature of the archive at `url` is: the archive's address with its last path
// segment, query and fragment replaced by "release.sig"
// ("https://h/r/0.9.0/tavrix.zip?x=1" -> "https://h/r/0.9.0/release.sig").
std::string SignatureURL(std::string_view url);

// Ok when `version` can name a folder and a file: not empty, not "." or "..", and without a
// slash, backslash or colon. The error quotes the version.
Status checkPlainVersion(std::string_view version);

// Downloads the release at `url` (http or https only; anything else fails before anything is
// written) into the staging folder of `version`, checks it against `sha256` (hex, any letter
// case), fetches SignatureURL(url) and verifies it against this build's release keys and the
// downloaded digest (a missing or bad signature is final, with an error beginning "release
// signature"; the archive is removed and nothing is extracted or run), extracts the
// executable named kExecutableName (matched by base name ignoring letter
// case, in any folder of the archive) and runs it with the single argument "version" to check
// that it reports `version` exactly. Gives the staged executable's path. Failures that may
// pass on a retry (creating the staging folder, the transfer, a status other than 200,
// creating or writing the archive) are transient; every other failure is final. A digest
// mismatch removes the archive. The archive and the executable are written and read on `fsys`;
// the check runs the executable from the machine's disk.
// The download goes through `proxy` when its URL is set (otherwise the proxy environment
// applies).
Result<std::filesystem::path> Stage(std::stop_token st, const std::filesystem::path& data_dir,
                                    const log::Logger& log, std::string_view version,
                                    std::string_view url, std::string_view sha256,
                                    platform::FileSystem& fsys = platform::RealFileSystem(),
                                    const net::ProxySettings& proxy = {});

// Starts `staged` as the applier, detached, with the arguments "apply-update", "--target",
// <target>, "--data-dir", <data_dir>, "--version", <version>, "--pid", <our pid>, and, when
// `health_wait` is given, "--health-wait", <whole seconds>"s". Its standard output and error
// are appended to <data>/update/apply-<version>.log (mode 0600). Logs "applier started".
Status SpawnApply(const std::filesystem::path& staged, const std::filesystem::path& target,
                  const std::filesystem::path& data_dir, std::string_view version,
                  const log::Logger& log, std::optional<Duration> health_wait = std::nullopt);

}  // namespace tavrix::update
