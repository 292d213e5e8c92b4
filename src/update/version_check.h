// The "version-check" loop: reads the published release manifest at start-up and then every
// Interval, and logs a warning when it names a release newer than this build, so an operator
// (or the backend, through the shipped log) notices a stale installation. It never updates
// anything itself.
//
// The manifest is a JSON object; "version" names the published release, "latestVersion"
// stands in when "version" is empty or absent; "sha256" is the release archive's digest and
// "signature" the content of its `release.sig` (update/signature.h) as a JSON object. A newer
// release without "signature" is reported (Warn "release manifest names an unsigned
// release"), and so is one whose signature does not verify with this build's keys over the
// manifest's version and digest (Warn "release manifest signature does not verify"): this
// build would refuse to install either. Other keys are ignored.
//
//   VersionChecker checker({.ManifestURL = boot.Updates.ManifestURL,
//                                  .Version = kVersion, .Log = log, .Clock = clock});
//   checker.Run(stop_token);
//
// Thread-safety: Run and checkOnce belong to one thread. The Clock must outlive the checker.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/pacing.h"
#include "net/http.h"
#include "update/signature.h"

namespace tavrix::update {

class VersionChecker {
 public:
  static constexpr Duration kDefaultInterval = std::chrono::hours(6);
  static constexpr Duration kFetchTimeout = std::chrono::seconds(15);
  static constexpr size_t kMaxManifestBytes = 1048576;

  struct Deps {
    std::string manifest_url;  // empty: the check is disabled
    std::string version;       // this build's version
    Duration interval{};       // not positive: kDefaultInterval
    log::Logger log;
    ::tavrix::Clock& clock;
    // The keys a release signature is checked against; absent: this build's.
    std::optional<std::vector<PublicKey>> release_keys;
    net::ProxySettings proxy;  // the manifest is fetched through it when its URL is set
  };

  explicit VersionChecker(Deps deps);
  ~VersionChecker();

  // Checks at once, then every Interval (a fixed rate: a slow check does not push the next
  // one back; a 429 or 503 with Retry-After does, by the wait it asks for, at most an hour)
  // until `st` is stopped. With no manifest URL it logs that the check is disabled
  // once and then only waits for the stop, so that the loop's supervisor does not restart it.
  void Run(std::stop_token st);

  // One check. Fetch failures and a non-200 status are Debug records, an undecodable
  // manifest a Warn "version manifest unparsable", a newer published version the Warn
  // "tavrix version is stale — a newer release is published", preceded by a Warn when that
  // release is unsigned or its signature does not verify. Nothing else is logged.
  void checkOnce(std::stop_token st);

 private:
  Status VerifySignature(std::string_view signature, std::string_view version,
                         std::string_view sha256) const;

  Deps d_;
  std::unique_ptr<net::Client> client_;  // made by the first check
  ServerWait wait_;
};

}  // namespace tavrix::update
