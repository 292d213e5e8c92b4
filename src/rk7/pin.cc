#include "rk7/pin.h"

#include <openssl/evp.h>

#include <array>

#include "base/text.h"

namespace tavrix::rk7 {

::tavrix::Error MakePinError(std::string expected, std::string got) {
  ::tavrix::Error e =
      Errorf("rk7: TLS certificate fingerprint mismatch: pinned {}, got {}", expected, got);
  return std::move(e).WithDetail(PinError(std::move(expected), std::move(got)));
}

std::string normalizeFingerprint(std::string_view configured) {
  std::string s = text::UnicodeLower(text::TrimSpace(configured));
  std::erase(s, ':');
  constexpr std::string_view kPrefix = "sha256/";
  if (s.starts_with(kPrefix)) s.erase(0, kPrefix.size());
  return s;
}

std::string CertFingerprint(std::string_view der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

net::PeerCheck Pinner::TLSConfig() {
  std::shared_ptr<Pinner> self = shared_from_this();
  return
      [self](const std::vector<std::string>& chain) { return self->verifyPeerCertificate(chain); };
}

Status Pinner::verifyPeerCertificate(const std::vector<std::string>& raw_certs) {
  if (raw_certs.empty()) return Failf("rk7: server presented no certificate");
  std::string got = CertFingerprint(raw_certs.front());
  MutexLock lock(mu_);
  if (!fingerprint_.empty()) {
    if (got != fingerprint_) return Fail(MakePinError(fingerprint_, std::move(got)));
    return Ok();
  }
  if (capture_ == Capture::kFirst && !captured_.empty()) {
    if (got != captured_) return Fail(MakePinError(captured_, std::move(got)));
    return Ok();
  }
  captured_ = std::move(got);
  return Ok();
}

std::string Pinner::Captured() const {
  MutexLock lock(mu_);
  return captured_;
}

std::shared_ptr<Pinner> NewPinner(std::string_view configured, Pinner::Capture capture) {
  return std::make_shared<Pinner>(normalizeFingerprint(configured), capture);
}

}  // namespace tavrix::rk7
