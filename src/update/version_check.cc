#include "update/version_check.h"

#include "base/json.h"
#include "net/retry_after.h"
#include "update/version.h"

namespace tavrix::update {

VersionChecker::VersionChecker(Deps deps) : d_(std::move(deps)), wait_("release manifest", d_.log) {
  if (d_.interval <= Duration::zero()) d_.interval = kDefaultInterval;
}

VersionChecker::~VersionChecker() = default;

void VersionChecker::Run(std::stop_token st) {
  if (d_.manifest_url.empty()) {
    d_.log.Info("update manifest URL not configured, version check disabled");
    // Returning would make the supervisor restart the loop (and log this again) every few
    // seconds, so the loop stays until it is stopped.
    while (d_.clock.Wait(st, std::chrono::hours(24)) != WaitResult::kCancelled) {
    }
    return;
  }
  auto next = d_.clock.Monotonic();
  for (;;) {
    checkOnce(st);
    // Fixed rate: checks keep to the grid of start + k * Interval. A check that overran one
    // or more slots is followed by one check at once, then the grid resumes.
    const auto now = d_.clock.Monotonic();
    next += d_.interval;
    while (next + d_.interval <= now) next += d_.interval;
    // A longer wait asked for by the server moves the grid with it.
    if (const Duration asked = wait_.Remaining(now);
        asked > Duration::zero() && asked > next - now) {
      next = now + asked;
    }
    if (!d_.clock.Sleep(st, next - now)) return;
  }
}

void VersionChecker::checkOnce(std::stop_token st) {
  if (st.stop_requested()) return;
  if (!client_) client_ = std::make_unique<net::Client>(net::ClientOptions{.proxy = d_.proxy});
  net::Request req;
  req.method = "GET";
  req.url = d_.manifest_url;
  req.timeout = kFetchTimeout;
  req.max_body_bytes = kMaxManifestBytes;
  auto resp = client_->Do(st, req);
  if (!resp) {
    d_.log.Debug("version manifest fetch failed", {{"error", resp.error()}});
    return;
  }
  if (resp->status != 200) {
    std::optional<Duration> asked;
    if (resp->status == 429 || resp->status == 503) {
      if (auto h = resp->Header("Retry-After")) asked = net::ParseRetryAfter(*h, d_.clock.Now());
    }
    wait_.Note(d_.clock.Monotonic(), asked);
    d_.log.Debug("version manifest fetch failed", {{"status", resp->status}});
    return;
  }
  wait_.Note(d_.clock.Monotonic(), std::nullopt, /*ok=*/true);

  // A body cut at the cap no longer decodes and is reported as unparsable.
  std::string version, latest, sha256;
  std::string_view signature;  // raw; empty or null when the release is unsigned
  Status parsed =
      json::ForEachMember(resp->body, [&](const std::string& key, std::string_view raw) {
        if (key == "version") return json::ReadString(key, raw, &version);
        if (key == "latestVersion") return json::ReadString(key, raw, &latest);
        if (key == "sha256") return json::ReadString(key, raw, &sha256);
        if (key == "signature") signature = raw;
        return Ok();
      });
  if (!parsed) {
    d_.log.Warn("version manifest unparsable", {{"error", parsed.error()}});
    return;
  }
  const std::string& published = version.empty() ? latest : version;
  if (published.empty()) return;
  if (update::CompareVersions(d_.version, published) < 0) {
    // The release this build would be offered next: say now that it would be refused.
    if (signature.empty() || json::IsNull(signature)) {
      d_.log.Warn("release manifest names an unsigned release",
                  {{"version", published}, {"manifest", d_.manifest_url}});
    } else if (Status ok = VerifySignature(signature, published, sha256); !ok) {
      d_.log.Warn("release manifest signature does not verify",
                  {{"version", published}, {"error", ok.error()}, {"manifest", d_.manifest_url}});
    }
    d_.log.Warn("tavrix version is stale — a newer release is published",
                {{"version", d_.version}, {"latest", published}, {"manifest", d_.manifest_url}});
  }
}

Status VersionChecker::VerifySignature(std::string_view signature, std::string_view version,
                                       std::string_view sha256) const {
  if (d_.release_keys) return VerifyRelease(*d_.release_keys, signature, version, sha256);
  TAVRIX_ASSIGN_OR_RETURN(std::vector<PublicKey> keys, ParsePublicKeys(BuiltInReleaseKeys()));
  return VerifyRelease(keys, signature, version, sha256);
}

}  // namespace tavrix::update
