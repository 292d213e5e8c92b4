// The bootstrap file tavrix.yaml: where the backend and the RK7 server are, the pinned RK7
// certificate, local intervals, the release manifest and the RK7 codes to use when the
// backend gives none. It holds no secrets.
//
// A default-constructed Bootstrap holds the built-in defaults for this build's channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "config/build_info.h"

namespace tavrix::config {

inline constexpr char kBootstrapFileName[] = "tavrix.yaml";

// The RK7 codes used for orders the agent creates or changes. The codes are texts.
struct RK7Defaults {
  std::string StationCode = "1";
  std::string CreatorCode = "4";
  std::string ManagerCode = "2";
  std::string DeleteReasonCode = "2";
  int Guests = 2;

  bool operator==(const RK7Defaults&) const = default;
};

struct BackendSettings {
  std::string BaseURL = DefaultBackendURL(kBuildChannel);  // backend.baseUrl
  bool operator==(const BackendSettings&) const = default;
};

struct RK7Settings {
  std::string Host;            // rk7.host
  int Port = 15151;            // rk7.port
  std::string TLSFingerprint;  // rk7.tlsFingerprint; empty: not pinned yet
  bool operator==(const RK7Settings&) const = default;
};

struct IntervalSettings {
  int64_t CheckinSeconds = 20;  // intervals.checkinSeconds
  int64_t PollSeconds = 7;      // intervals.pollSeconds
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

struct BootstrapLoad {
  Bootstrap bootstrap;
  Status status;
};

// Reads tavrix.yaml in `dir` over the defaults; keys present in the file win, unknown keys
// are ignored, and an empty backend.baseUrl falls back to the channel default.
// A read failure gives the defaults and "config: read tavrix.yaml: <cause>"; a YAML failure
// gives the record as far as it was filled and "config: parse tavrix.yaml: <cause>".
BootstrapLoad LoadBootstrap(const std::filesystem::path& dir);

// Writes every key to tavrix.yaml in `dir` (mode 0600, replacing the file). Errors come back
// unchanged.
Status SaveBootstrap(const std::filesystem::path& dir, const Bootstrap& b);

}  // namespace tavrix::config
