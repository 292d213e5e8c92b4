// Release signatures: a detached Ed25519 signature over a release archive's SHA-256 digest and
// its version, kept in `release.sig` beside the archive, and the public keys that may sign.
//
// `release.sig` is one JSON object:
//
//   {"format":"tavrix-release-signature-1","keyId":"74c23d49b21e9398",
//    "version":"0.9.0","sha256":"<64 lower-case hex digits>","signature":"<base64, 64 bytes>"}
//
// The signature is over the bytes of ReleaseMessage(version, sha256):
//
//   "tavrix-release-v1\nversion:" + version + "\nsha256:" + <64 lower-case hex> + "\n"
//
// The digest has a fixed length and ends the message, so no two (version, digest) pairs give
// the same message. "keyId" is KeyId of the signing key; "version" and "sha256" repeat what
// is signed, so a signature for another release is named as such instead of only failing.
//
//   auto keys = update::ParsePublicKeys(update::BuiltInReleaseKeys());
//   Status ok = update::VerifyRelease(*keys, sig_text, "0.9.0", digest);
//
// Thread-safety: plain functions and values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrix::update {

inline constexpr std::string_view kSignatureFormat = "tavrix-release-signature-1";
// The signature's file name beside the archive.
inline constexpr std::string_view kSignatureName = "release.sig";
// A signature file longer than this is no signature.
inline constexpr size_t kMaxSignatureBytes = 65536;

// One Ed25519 public key that may sign releases.
struct PublicKey {
  std::array<unsigned char, 32> raw{};
  std::string id;  // KeyId(raw)
};

// The release keys this build trusts, as the build setting gives them (base64 texts).
std::span<const std::string_view> BuiltInReleaseKeys();
// Whether this build installs a release that has no signature at all. Only a development
// build may; a bad signature is refused by every build.
bool BuildAllowsUnsignedReleases();

// The first 16 lower-case hex digits of the SHA-256 of the raw key.
std::string KeyId(std::span<const unsigned char, 32> raw);

// A key from its base64 text: the 32 raw bytes, or the DER SubjectPublicKeyInfo (the body of
// the PEM file `openssl pkey -pubout` writes).
Result<PublicKey> ParsePublicKey(std::string_view base64);
// Every key of `texts`; the first that does not parse is the error.
Result<std::vector<PublicKey>> ParsePublicKeys(std::span<const std::string_view> texts);

// The signed bytes for `version` and `sha256` (hex, any letter case).
std::string ReleaseMessage(std::string_view version, std::string_view sha256);

// A parsed `release.sig`.
struct ReleaseSignature {
  std::string key_id;
  std::string version;
  std::string sha256;
  std::string signature;  // the 64 decoded bytes
};
// Reads `release.sig` text. Errors begin "release signature unreadable: ".
Result<ReleaseSignature> ParseReleaseSignature(std::string_view text);

// Ok when `sig_text` is a signature by one of `keys` over `version` and `sha256` (the digest
// of the archive as downloaded, hex, any letter case). Every error begins "release signature":
// unreadable, by a key this build does not trust, for another version or digest, or not
// verifying.
Status VerifyRelease(std::span<const PublicKey> keys, std::string_view sig_text,
                     std::string_view version, std::string_view sha256);

// The `release.sig` text for `version` and `sha256`, signed with the Ed25519 private key
// `private_key` (PEM, or the base64 DER of a PKCS #8 key: the PEM file's body). The signing
// tool's and the tests' half of VerifyRelease.
Result<std::string> SignRelease(std::string_view private_key, std::string_view version,
                                std::string_view sha256);
// The public key of `private_key` (as SignRelease takes it), as base64 of its 32 raw bytes.
Result<std::string> PublicKeyOf(std::string_view private_key);

}  // namespace tavrix::update
