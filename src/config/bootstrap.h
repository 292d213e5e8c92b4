// The bootstrap file tavrix.yaml: where the backend and the RK7 server are, the pinned RK7
// certificate, local intervals, the release manifest and the RK7 codes to use when the
// backend gives none. It holds no secrets.
//
// A default-constructed Bootstrap holds the built-in defaults for this build's channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/build_info.h"

namespace tavrix::config {

inline constexpr char kBootstrapFileName[] = "tavrix.yaml";

// The ranges of the numeric settings. A value outside is replaced (with a warning) by the
// value the agent uses instead; the runtime view applies the same floors to the backend's
// numbers.
inline constexpr int64_t kDefaultCheckinSeconds = 20;
inline constexpr int64_t kMinCheckinSeconds = 5;
inline constexpr int64_t kDefaultPollSeconds = 7;
inline constexpr int64_t kMinPollSeconds = 2;
inline constexpr int kDefaultRK7Port = 15151;
inline constexpr int kDefaultGuests = 2;

// The RK7 codes used for orders the agent creates or changes. The codes are texts.
struct RK7Defaults {
  std::string StationCode = "1";
  std::string CreatorCode = "4";
  std::string ManagerCode = "2";
  std::string DeleteReasonCode = "2";
  int Guests = kDefaultGuests;

  bool operator==(const RK7Defaults&) const = default;
};

struct BackendSettings {
  std::string BaseURL = DefaultBackendURL(kBuildChannel);  // backend.baseUrl
  // backend.proxy: the proxy URL every backend and release request goes through; empty: the
  // machine's proxy settings. Its user and password live in the sealed secrets.
  std::string Proxy;
  bool operator==(const BackendSettings&) const = default;
};

struct RK7Settings {
  std::string Host;            // rk7.host
  int Port = kDefaultRK7Port;  // rk7.port
  std::string TLSFingerprint;  // rk7.tlsFingerprint; empty: not pinned yet
  bool operator==(const RK7Settings&) const = default;
};

struct IntervalSettings {
  int64_t CheckinSeconds = kDefaultCheckinSeconds;  // intervals.checkinSeconds
  int64_t PollSeconds = kDefaultPollSeconds;        // intervals.pollSeconds
  bool operator==(const IntervalSettings&) const = default;
};

struct UpdateSettings {
  // updates.manifestUrl; empty turns the version check off.
  std::string ManifestURL = DefaultManifestURL(kBuildChannel);
  bool operator==(const UpdateSettings&) const = default;
};

// Local limits of the spool in bytes, for tests and small installations; 0: not set. The
// remote configuration's settings win over them.
struct SpoolSettings {
  int64_t MaxPendingBytes = 0;  // spool.maxPendingBytes
  int64_t MinFreeBytes = 0;     // spool.minFreeBytes
  bool operator==(const SpoolSettings&) const = default;
};

struct Bootstrap {
  BackendSettings Backend;
  RK7Settings RK7;
  IntervalSettings Intervals;
  UpdateSettings Updates;
  config::RK7Defaults RK7Defaults;  // rk7Defaults.*
  SpoolSettings Spool;              // spool.*, written only when set

  bool operator==(const Bootstrap&) const = default;
};

// Rides on the error of a tavrix.yaml that is there but not a usable document (a YAML syntax
// error, a value of the wrong shape). Find it with err.As<BootstrapInvalid>(); the error text
// is then the operator's whole instruction, "fix tavrix.yaml line N: <what is wrong>".
struct BootstrapInvalid : ErrorDetail {
  int Line = 0;  // 1-based; 0 when the parser gave none
};

// Something in tavrix.yaml the loader stepped over: an unknown key (ignored) or a value out
// of range (replaced). `text` is the whole sentence for the operator, for example
//   tavrix.yaml line 3: unknown key "rk7.hots" ignored (did you mean "rk7.host"?)
//   tavrix.yaml line 7: intervals.checkinSeconds 0 is out of range (at least 5); using 20
struct BootstrapWarning {
  int Line = 0;
  std::string Key;  // dotted, as written in the file
  std::string Text;
};

struct BootstrapLoad {
  config::Bootstrap Bootstrap;
  tavrix::Status Status;
  std::vector<BootstrapWarning> Warnings;  // in file order
};

// Reads tavrix.yaml in `dir` over the defaults; keys present in the file win, and an empty
// backend.baseUrl falls back to the channel default. Unknown keys and out-of-range numbers
// are warnings, never failures.
// A read failure gives the defaults and "config: read tavrix.yaml: <cause>"; a file that is not
// a usable document gives the record as far as it was filled and "fix tavrix.yaml line N:
// <what>" carrying BootstrapInvalid.
BootstrapLoad LoadBootstrap(const std::filesystem::path& dir);

// Writes every key to tavrix.yaml in `dir` (mode 0600, replacing the file). Errors come back
// unchanged.
Status SaveBootstrap(const std::filesystem::path& dir, const Bootstrap& b);

}  // namespace tavrix::config
