// tavrix-sign: signs a release archive for the agent's update check.
//
//   tavrix-sign --key KEY.pem --version V ARCHIVE [--out FILE]
//       writes the signature of ARCHIVE as version V (default: release.sig beside ARCHIVE),
//       the file the agent fetches beside the archive before it unpacks anything
//   tavrix-sign --key KEY.pem --public
//       prints the key's public key (base64 of the 32 raw bytes, a TAVRIX_RELEASE_KEYS entry)
//       and its key id
//
// KEY.pem is an Ed25519 private key as `openssl genpkey -algorithm ed25519` writes it. Exit
// code 0 on success, 1 on a failure (one line on standard error), 2 on a bad argument.
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "update/signature.h"

namespace {

namespace fs = std::filesystem;

int Usage() {
  std::fprintf(stderr,
               "usage: tavrix-sign --key KEY.pem --version V ARCHIVE [--out FILE]\n"
               "       tavrix-sign --key KEY.pem --public\n");
  return 2;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "tavrix-sign: %s\n", text.c_str());
  return 1;
}

std::optional<std::string> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0x0f]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_file, version, out, archive;
  bool show_public = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    if (a == "--key") {
      if (!value(&key_file)) return Usage();
    } else if (a == "--version") {
      if (!value(&version)) return Usage();
    } else if (a == "--out") {
      if (!value(&out)) return Usage();
    } else if (a == "--public") {
      show_public = true;
    } else if (!a.starts_with("--") && archive.empty()) {
      archive = std::string(a);
    } else {
      return Usage();
    }
  }
  if (key_file.empty()) return Usage();
  if (show_public != (archive.empty() && version.empty() && out.empty())) return Usage();
  if (!show_public && (archive.empty() || version.empty())) return Usage();

  auto key = ReadAll(key_file);
  if (!key) return Fail("cannot read " + key_file);

  if (show_public) {
    auto pub = tavrix::update::PublicKeyOf(*key);
    if (!pub) return Fail(pub.error().text());
    auto parsed = tavrix::update::ParsePublicKey(*pub);
    if (!parsed) return Fail(parsed.error().text());
    std::printf("%s\nkey id %s\n", pub->c_str(), parsed->id.c_str());
    return 0;
  }

  auto bytes = ReadAll(archive);
  if (!bytes) return Fail("cannot read " + archive);
  auto sig = tavrix::update::SignRelease(*key, version, Sha256Hex(*bytes));
  if (!sig) return Fail(sig.error().text());
  const fs::path dest =
      out.empty() ? fs::path(archive).parent_path() / std::string(tavrix::update::kSignatureName)
                  : fs::path(out);
  {
    std::ofstream f(dest, std::ios::binary | std::ios::trunc);
    f << *sig;
    if (!f.flush()) return Fail("cannot write " + dest.string());
  }
  std::printf("%s\n", dest.string().c_str());
  return 0;
}
