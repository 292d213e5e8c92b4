// Certificate pinning for the RK7 cash server.
//
// The cash server's certificate is not checked against certificate authorities or its host
// name; it is pinned by the SHA-256 fingerprint of the certificate the server presents first
// (its own, the leaf). Without a pin the Pinner runs in capture mode: it accepts any
// certificate and remembers its fingerprint, so the enrollment verbs can store it and the
// probe can show it. The running agent uses the stricter trust-on-first-use form of capture
// mode: the first certificate accepted becomes the pin for the life of the Pinner, so a
// different server later in the run cannot take the RK7 login.
//
// Thread-safety: a Pinner is shared by every connection of its client; the handshake check
// and Captured() may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/http.h"

namespace tavrix::rk7 {

// A certificate differing from the pin. Rides on the error returned by the handshake check.
struct PinError : ::tavrix::ErrorDetail {
  PinError(std::string expected, std::string got)
      : Expected(std::move(expected)), Got(std::move(got)) {}
  std::string Expected;  // the pin
  std::string Got;       // the fingerprint the server presented
};

// "rk7: TLS certificate fingerprint mismatch: pinned <expected>, got <got>" carrying a PinError.
::tavrix::Error MakePinError(std::string expected, std::string got);

// Trims, lower-cases, drops every ':' and then a leading "sha256/". Nothing else is checked:
// a pin in another form simply never matches.
std::string normalizeFingerprint(std::string_view configured);

// SHA-256 of the DER bytes as 64 lower-case hexadecimal digits.
std::string CertFingerprint(std::string_view der);

class Pinner : public std::enable_shared_from_this<Pinner> {
 public:
  // Use NewPinner; the handshake hook keeps the Pinner alive through a shared pointer.
  // What capture mode (an empty pin) accepts.
  enum class Capture {
    kEvery,  // every certificate; Captured() is the latest
    kFirst,  // the first certificate, then only that one (trust on first use)
  };

  explicit Pinner(std::string fingerprint, Capture capture = Capture::kEvery)
      : fingerprint_(std::move(fingerprint)), capture_(capture) {}

  // The hook the RK7 client installs into every TLS handshake. Setting it switches the
  // chain-of-trust and host-name checks off; this check is the only verification.
  net::PeerCheck TLSConfig();

  // Judges the server by its first (leaf) certificate. Fails with "rk7: server presented no
  // certificate" on an empty chain and with a PinError when the pin differs; in capture mode
  // accepts and records the fingerprint; in its trust-on-first-use form a later certificate
  // that differs from the first one fails with a PinError as if it had been pinned.
  Status verifyPeerCertificate(const std::vector<std::string>& raw_certs);

  // The fingerprint of the latest certificate accepted in capture mode; empty in pinned mode
  // and before any handshake.
  std::string Captured() const;

  // The normalised pin; empty in capture mode.
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  mutable Mutex mu_;
  const std::string fingerprint_;
  const Capture capture_;
  std::string captured_ GUARDED_BY(mu_);
};

// A Pinner for the configured pin (normalised); empty or blank text gives capture mode, of
// the given form.
std::shared_ptr<Pinner> NewPinner(std::string_view configured,
                                  Pinner::Capture capture = Pinner::Capture::kEvery);

}  // namespace tavrix::rk7
