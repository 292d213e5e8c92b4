// Machine sealer for Linux: AES-256-GCM under a key derived with HKDF-SHA256 from the machine
// key file and /etc/machine-id.
//
// Sealed bytes: one format byte (1), a 12-byte random nonce, the ciphertext, the 16-byte GCM
// tag. The format byte is authenticated as additional data.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/fs.h"
#include "platform/sealer.h"

namespace tavrix::platform {
namespace {

constexpr char kKeyFileEnv[] = "TAVRIX_MACHINE_KEY_FILE";
constexpr char kDefaultKeyFile[] = "/etc/tavrix/machine.key";
constexpr char kMachineIdFile[] = "/etc/machine-id";
// Length of both the key file and the derived AES-256 key.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr unsigned char kFormat = 1;
// Changing this prefix or kKdfInfo changes the derived key, and data sealed before would no longer
// open.
constexpr std::string_view kSaltPrefix = "tavrix machine id:";
constexpr std::string_view kKdfInfo = "tavrix sealer aes-256-gcm v1";

// Holds key material and wipes it when it goes out of scope.
class KeyBytes {
 public:
  KeyBytes() = default;
  // Pass the string with std::move: a copy left with the caller is not wiped by this class.
  explicit KeyBytes(std::string s) : bytes_(std::move(s)) {}
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  // A moved-from string is only promised to be valid, not empty, so the source is cleared
  // explicitly.
  KeyBytes(KeyBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.Wipe(); }
  ~KeyBytes() { Wipe(); }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  unsigned char* mutable_data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }

 private:
  void Wipe() {
    // A plain memset on memory about to be freed may be optimised away; OPENSSL_cleanse is not. It
    // must run before clear(), which sets the size to zero.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  std::string bytes_;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Looked up at each call; a variable set to nothing counts as unset.
fs::path KeyFilePath() {
  const char* v = std::getenv(kKeyFileEnv);
  if (v != nullptr && *v != '\0') return v;
  return kDefaultKeyFile;
}

Error SysErr(std::string_view op, const fs::path& path, int err) {
  return Errorf("machine key: {} {}: {}", op, path.string(), std::strerror(err));
}

Result<KeyBytes> ReadKeyFile(const fs::path& path) {
  auto r = ReadFile(path);
  if (!r) return Fail(Wrapf(r.error(), "machine key: {}", r.error().text()));
  KeyBytes key(std::move(*r));
  // The length must match exactly: 32 bytes followed by a newline make 33 and are refused.
  if (key.size() != kKeyBytes) {
    return Failf("machine key {}: want {} bytes, found {}", path.string(), kKeyBytes, key.size());
  }
  return key;
}

// Publishes a fresh random key under `path` unless another process got there first. The key
// is written complete to a private temporary file and hard-linked into place, so a reader
// never sees a partial key and two racing creators agree on one key.
Status CreateKeyFile(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (auto st = MakeDirs(dir, 0700); !st) {
    return Fail(Wrapf(st.error(), "machine key: {}", st.error().text()));
  }
  KeyBytes key(std::string(kKeyBytes, '\0'));
  unsigned char suffix[8];
  if (RAND_bytes(key.mutable_data(), kKeyBytes) != 1 || RAND_bytes(suffix, sizeof suffix) != 1) {
    return Failf("machine key: random source failed");
  }
  // The temporary file sits beside the key because a hard link cannot cross file systems. Eight
  // random bytes give 16 hex digits, as in "machine.key.0123456789abcdef.tmp".
  fs::path tmp = path;
  tmp += ".";
  for (unsigned char b : suffix) tmp += fmt::format("{:02x}", b);
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysErr("create", tmp, errno));
  ::fchmod(fd, 0600);
  // Takes errno by value, before close and unlink can overwrite it. Usable only while fd is open.
  auto fail = [&](std::string_view op, const fs::path& p, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(SysErr(op, p, err));
  };
  size_t done = 0;
  // write may accept fewer bytes than asked, so each round goes on from `done`; an interrupted
  // call is repeated.
  while (done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, errno);
    }
    done += static_cast<size_t>(n);
  }
  // The contents reach the disk before the final name exists, so a crash cannot leave that name on
  // an incomplete key.
  if (::fsync(fd) != 0) return fail("sync", tmp, errno);
  ::close(fd);
  // link fails when `path` exists, where rename would replace the other process's key and make
  // data sealed under it unreadable.
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  // EEXIST means another process won the race; its key is the one LoadMachineKey then reads.
  if (rc != 0 && err != EEXIST) return Fail(SysErr("link", path, err));
  // Makes the new directory entry durable before anything is sealed under the key.
  return SyncDir(dir);
}

// The key is read back from disk even right after creation, so the loser of a race uses the
// winner's key. Without `create`, a missing file ends as a read error.
Result<KeyBytes> LoadMachineKey(bool create) {
  fs::path path = KeyFilePath();
  std::error_code ec;
  // exists() also gives false on failure, such as a directory that may not be searched. Checking
  // `ec` keeps that from passing for a missing file, and ReadKeyFile then reports the trouble.
  if (create && !fs::exists(path, ec) && !ec) {
    TAVRIX_RETURN_IF_ERROR(CreateKeyFile(path));
  }
  return ReadKeyFile(path);
}

// Trailing line ends and spaces are cut so that they do not affect the key. If the id changes, or
// appears later, another key results and earlier sealed data no longer opens.
std::string MachineId() {
  auto r = ReadFile(kMachineIdFile);
  if (!r) return "";
  std::string_view s = *r;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.remove_suffix(1);
  return std::string(s);
}

// The cipher key: HKDF-SHA256 of the machine key file's bytes, salted with the machine id.
Result<KeyBytes> DeriveKey(bool create) {
  TAVRIX_ASSIGN_OR_RETURN(KeyBytes ikm, LoadMachineKey(create));
  std::string salt = std::string(kSaltPrefix) + MachineId();
  KeyBytes out(std::string(kKeyBytes, '\0'));
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  size_t out_len = out.size();
  // The derivation must be initialised before its parameters are set. Failure can be 0 or
  // negative, hence `<= 0`. `out_len` goes in as the buffer size and comes back as the length
  // produced.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                  static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(),
                                  reinterpret_cast<const unsigned char*>(kKdfInfo.data()),
                                  static_cast<int>(kKdfInfo.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.mutable_data(), &out_len) <= 0 || out_len != kKeyBytes) {
    return Failf("machine key: key derivation failed");
  }
  return out;
}

// Seal and Open must agree on layout, additional data and key derivation; a change to one alone
// makes Open reject what Seal wrote.
class MachineSealer final : public Sealer {
 public:
  Result<std::string> Seal(std::string_view plain) override {
    // OpenSSL takes lengths as int. The margin of 64 covers the 29 bytes added here, so the sealed
    // result also stays within the limit Open checks.
    if (plain.size() > static_cast<size_t>(INT_MAX) - 64) return Failf("seal: input too large");
    TAVRIX_ASSIGN_OR_RETURN(KeyBytes key, DeriveKey(/*create=*/true));
    // For 5 plain bytes this is 34 in all: format at 0, nonce at 1 to 12, body at 13 to 17, tag at
    // 18 to 33.
    std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    p[0] = kFormat;
    unsigned char* nonce = p + 1;
    unsigned char* body = nonce + kNonceBytes;
    unsigned char* tag = body + plain.size();
    // A fresh nonce per call is vital: GCM loses its protection when one repeats under the same
    // key.
    if (RAND_bytes(nonce, kNonceBytes) != 1) return Failf("seal: random source failed");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The nonce length must be set before the nonce is given. The update with a null output feeds
    // byte 0 as additional data, ahead of the text.
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &n, p, 1) == 1;
    if (ok && !plain.empty()) {
      ok = EVP_EncryptUpdate(ctx.get(), body, &n,
                             reinterpret_cast<const unsigned char*>(plain.data()),
                             static_cast<int>(plain.size())) == 1;
    }
    // The tag can be fetched only after the final step, which writes no bytes itself in GCM mode.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), tag, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
    if (!ok) {
      OPENSSL_cleanse(out.data(), out.size());
      return Failf("seal: encryption failed");
    }
    return out;
  }

  Result<std::string> Open(std::string_view sealed) override {
    // At least 29 bytes, which is an empty secret. This also keeps the subtraction for `body_len`
    // below from wrapping.
    if (sealed.size() < 1 + kNonceBytes + kTagBytes) return Failf("sealed data too short");
    if (static_cast<unsigned char>(sealed[0]) != kFormat) {
      return Failf("sealed data: unknown format {}",
                   static_cast<unsigned>(static_cast<unsigned char>(sealed[0])));
    }
    if (sealed.size() > static_cast<size_t>(INT_MAX)) return Failf("sealed data too large");
    TAVRIX_ASSIGN_OR_RETURN(KeyBytes key, DeriveKey(/*create=*/false));
    const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* nonce = p + 1;
    const unsigned char* body = nonce + kNonceBytes;
    size_t body_len = sealed.size() - 1 - kNonceBytes - kTagBytes;
    unsigned char tag[kTagBytes];
    // Copied because the control call that sets the tag takes a non-const pointer.
    std::memcpy(tag, body + body_len, kTagBytes);
    std::string out(body_len, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, p, 1) == 1;
    if (!ok) return Failf("open: decryption failed");
    // The bytes in `out` are unverified until the final step succeeds, so they must not leave this
    // method before then.
    if (body_len > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                                          &n, body, static_cast<int>(body_len)) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return Failf("open: decryption failed");
    }
    unsigned char final_block[16];
    // The final step compares the tag, so the tag has to be set first. A mismatch means altered
    // bytes or another key, and the decrypted text is wiped, not returned.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), final_block, &n) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return Failf("message authentication failed");
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<Sealer> NewMachineSealer() { return std::make_unique<MachineSealer>(); }

}  // namespace tavrix::platform
