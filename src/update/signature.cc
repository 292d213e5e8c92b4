#include "update/signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/json.h"
#include "update/signature_internal.h"

namespace tavrix::update {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = 0;
    for (size_t j = 0; j < 3; ++j) {
      v = (v << 8) | (j < n ? static_cast<unsigned char>(in[i + j]) : 0u);
    }
    for (size_t j = 0; j < 4; ++j) {
      out.push_back(j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 0x3f] : '=');
    }
  }
  return out;
}

// Standard base64 with padding; anything else (white space, a missing pad) is refused.
std::optional<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = in[i + j];
      int d = 0;
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        ++pad;
      } else if (pad > 0) {
        return std::nullopt;
      } else if (const char* p = std::find(kAlphabet, kAlphabet + 64, c); p != kAlphabet + 64) {
        d = static_cast<int>(p - kAlphabet);
      } else {
        return std::nullopt;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    for (int j = 0; j < 3 - pad; ++j) out.push_back(static_cast<char>((v >> (16 - 8 * j)) & 0xff));
  }
  return out;
}

std::string HexLower(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsDigest(std::string_view hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The DER SubjectPublicKeyInfo of an Ed25519 key, before its 32 key bytes.
constexpr unsigned char kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                         0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

Result<Pkey> LoadPrivateKey(std::string_view text) {
  Pkey key;
  if (text.starts_with("-----BEGIN")) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  } else if (auto der = Unbase64(text)) {
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
  }
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return Failf("not an Ed25519 private key");
  }
  return key;
}

}  // namespace

std::vector<std::string_view> internal::SplitKeyList(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const size_t semi = list.find(';');
    if (semi != 0) out.push_back(list.substr(0, semi));
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return out;
}

std::string KeyId(std::span<const unsigned char, 32> raw) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(raw.data(), raw.size(), md, &n, EVP_sha256(), nullptr);
  return HexLower(md, 8);
}

Result<PublicKey> ParsePublicKey(std::string_view base64) {
  auto bytes = Unbase64(base64);
  if (!bytes) return Failf("release key {:?} is not base64", base64);
  std::string_view raw = *bytes;
  const std::string_view prefix(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix);
  if (raw.size() == prefix.size() + 32 && raw.starts_with(prefix)) raw.remove_prefix(prefix.size());
  if (raw.size() != 32) return Failf("release key {:?} is not an Ed25519 public key", base64);
  PublicKey key;
  std::copy(raw.begin(), raw.end(), key.raw.begin());
  key.id = KeyId(key.raw);
  return key;
}

Result<std::vector<PublicKey>> ParsePublicKeys(std::span<const std::string_view> texts) {
  std::vector<PublicKey> keys;
  for (std::string_view t : texts) {
    TAVRIX_ASSIGN_OR_RETURN(PublicKey k, ParsePublicKey(t));
    keys.push_back(std::move(k));
  }
  return keys;
}

std::string ReleaseMessage(std::string_view version, std::string_view sha256) {
  std::string m = "tavrix-release-v1\nversion:";
  m += version;
  m += "\nsha256:";
  m += Lower(sha256);
  m += "\n";
  return m;
}

Result<ReleaseSignature> ParseReleaseSignature(std::string_view text) {
  if (text.size() > kMaxSignatureBytes) {
    return Failf("release signature unreadable: longer than {} bytes", kMaxSignatureBytes);
  }
  ReleaseSignature sig;
  std::string format, signature;
  Status parsed = json::ForEachMember(text, [&](const std::string& key, std::string_view raw) {
    if (key == "format") return json::ReadString(key, raw, &format);
    if (key == "keyId") return json::ReadString(key, raw, &sig.key_id);
    if (key == "version") return json::ReadString(key, raw, &sig.version);
    if (key == "sha256") return json::ReadString(key, raw, &sig.sha256);
    if (key == "signature") return json::ReadString(key, raw, &signature);
    return Ok();
  });
  if (!parsed)
    return Fail(Wrapf(parsed.error(), "release signature unreadable: {}", parsed.error()));
  if (format != kSignatureFormat) {
    return Failf("release signature unreadable: format {:?}, expected {:?}", format,
                 kSignatureFormat);
  }
  auto decoded = Unbase64(signature);
  if (!decoded || decoded->size() != 64) {
    return Failf("release signature unreadable: \"signature\" is not 64 bytes of base64");
  }
  sig.signature = std::move(*decoded);
  if (sig.key_id.empty()) return Failf("release signature unreadable: no \"keyId\"");
  return sig;
}

Status VerifyRelease(std::span<const PublicKey> keys, std::string_view sig_text,
                     std::string_view version, std::string_view sha256) {
  TAVRIX_ASSIGN_OR_RETURN(ReleaseSignature sig, ParseReleaseSignature(sig_text));
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const PublicKey& k) { return k.id == sig.key_id; });
  if (key == keys.end()) {
    return Failf("release signature by key {}, which this build does not trust", sig.key_id);
  }
  if (sig.version != version) {
    return Failf("release signature is for version {:?}, not {:?}", sig.version, version);
  }
  if (Lower(sig.sha256) != Lower(sha256)) {
    return Failf("release signature is for the archive {}, not the one downloaded ({})", sig.sha256,
                 Lower(sha256));
  }

  Pkey pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->raw.data(), key->raw.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const std::string message = ReleaseMessage(version, sha256);
  if (!pub || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.signature.data()),
                       sig.signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
    return Failf("release signature does not verify with key {}", key->id);
  }
  return Ok();
}

Result<std::string> SignRelease(std::string_view private_key, std::string_view version,
                                std::string_view sha256) {
  if (!IsDigest(sha256)) return Failf("sign release: {:?} is no SHA-256 digest", sha256);
  TAVRIX_ASSIGN_OR_RETURN(Pkey key, LoadPrivateKey(private_key));
  TAVRIX_ASSIGN_OR_RETURN(std::string pub, PublicKeyOf(private_key));
  TAVRIX_ASSIGN_OR_RETURN(PublicKey parsed, ParsePublicKey(pub));

  const std::string message = ReleaseMessage(version, sha256);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Failf("sign release: Ed25519 signing failed");
  }
  json::Writer w;
  w.BeginObject()
      .Key("format")
      .String(kSignatureFormat)
      .Key("keyId")
      .String(parsed.id)
      .Key("version")
      .String(version)
      .Key("sha256")
      .String(Lower(sha256))
      .Key("signature")
      .String(Base64(std::string_view(reinterpret_cast<const char*>(sig), sig_len)))
      .EndObject();
  return w.Take() + "\n";
}

Result<std::string> PublicKeyOf(std::string_view private_key) {
  TAVRIX_ASSIGN_OR_RETURN(Pkey key, LoadPrivateKey(private_key));
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != sizeof raw) {
    return Failf("not an Ed25519 private key");
  }
  return Base64(std::string_view(reinterpret_cast<const char*>(raw), len));
}

}  // namespace tavrix::update
