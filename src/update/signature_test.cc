#include "update/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "test_release_key_testing.h"
#include "update/signature_internal.h"

namespace tavrix::update {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A fresh Ed25519 private key as PEM text.
std::string NewKey() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

PublicKey PublicOf(const std::string& private_key) {
  auto text = PublicKeyOf(private_key);
  EXPECT_TRUE(text) << text.error().text();
  auto key = ParsePublicKey(text.value_or(""));
  EXPECT_TRUE(key) << key.error().text();
  return key.value_or(PublicKey{});
}

std::string Sign(const std::string& key, std::string_view version, std::string_view sha256) {
  auto sig = SignRelease(key, version, sha256);
  EXPECT_TRUE(sig) << sig.error().text();
  return sig.value_or("");
}

// The signed bytes are the documented ones, which other signers (the backend simulator, a
// shell script with openssl) produce on their own; the digest is signed in lower case.
TEST(ReleaseSignatureTest, TheSignedMessageIsTheDocumentedText) {
  EXPECT_EQ(ReleaseMessage("0.9.0", "ABCDEF" + kDigest.substr(6)),
            "tavrix-release-v1\nversion:0.9.0\nsha256:abcdef" + kDigest.substr(6) + "\n");
}

// Whatever is wrong with a signature, the release is refused with a text that starts
// "release signature" and says what was wrong.
TEST(ReleaseSignatureTest, OnlyASignatureByATrustedKeyOverThisVersionAndDigestVerifies) {
  const std::string key = NewKey();
  const std::string other = NewKey();
  const std::vector<PublicKey> trusted = {PublicOf(key)};
  const std::string good = Sign(key, "0.9.0", kDigest);
  ASSERT_TRUE(VerifyRelease(trusted, good, "0.9.0", kDigest));
  // The digest as the command gives it may be in capitals.
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyRelease(trusted, good, "0.9.0", upper));

  // The same signature bytes under the other fields: the fields cannot be changed alone.
  std::string forged_version = good;
  forged_version.replace(forged_version.find("\"0.9.0\""), 7, "\"0.9.5\"");
  std::string flipped = good;
  const size_t at = flipped.find("\"signature\":\"") + 14;
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  const std::string other_digest(64, 'e');

  struct Case {
    std::string name, sig, version, sha256, text;
  };
  const std::vector<Case> cases = {
      {"bad bytes", flipped, "0.9.0", kDigest, "release signature does not verify with key "},
      {"another key", Sign(other, "0.9.0", kDigest), "0.9.0", kDigest,
       "release signature by key " + PublicOf(other).id + ", which this build does not trust"},
      {"another version", Sign(key, "0.9.1", kDigest), "0.9.0", kDigest,
       "release signature is for version \"0.9.1\", not \"0.9.0\""},
      {"another digest", Sign(key, "0.9.0", other_digest), "0.9.0", kDigest,
       "release signature is for the archive " + other_digest + ", not the one downloaded"},
      {"version field changed", forged_version, "0.9.5", kDigest,
       "release signature does not verify with key "},
      {"not JSON", "not json", "0.9.0", kDigest, "release signature unreadable: "},
      {"empty", "", "0.9.0", kDigest, "release signature unreadable: "},
      {"other format", R"({"format":"x","keyId":"a","signature":""})", "0.9.0", kDigest,
       "release signature unreadable: format \"x\""},
      {"short signature",
       R"({"format":"tavrix-release-signature-1","keyId":"a","signature":"AAAA"})", "0.9.0",
       kDigest, "release signature unreadable: \"signature\" is not 64 bytes of base64"},
      {"too long", std::string(kMaxSignatureBytes + 1, ' '), "0.9.0", kDigest,
       "release signature unreadable: longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = VerifyRelease(trusted, c.sig, c.version, c.sha256);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), StartsWith(c.text));
  }
}

// A key is rotated by a release signed with the old key that carries a build trusting the new
// one: a build with both keys takes a release signed by either, the next build only the new.
TEST(ReleaseSignatureTest, KeyRotation) {
  const std::string old_key = NewKey();
  const std::string new_key = NewKey();
  const std::vector<PublicKey> both = {PublicOf(old_key), PublicOf(new_key)};
  const std::vector<PublicKey> only_new = {PublicOf(new_key)};
  const std::string by_old = Sign(old_key, "0.9.0", kDigest);
  const std::string by_new = Sign(new_key, "0.9.0", kDigest);

  EXPECT_TRUE(VerifyRelease(both, by_old, "0.9.0", kDigest));
  EXPECT_TRUE(VerifyRelease(both, by_new, "0.9.0", kDigest));
  EXPECT_TRUE(VerifyRelease(only_new, by_new, "0.9.0", kDigest));
  Status refused = VerifyRelease(only_new, by_old, "0.9.0", kDigest);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("which this build does not trust"));
}

// Keys are given to the build as base64, of the 32 raw bytes or of the DER key (the PEM
// body); both forms are the same key.
TEST(ReleaseKeyTest, RawAndDerFormsNameTheSameKey) {
  auto raw = ParsePublicKey("Q1vCTijsNz9ioXOOrLpwPNS8DfZB5Dh+xglFy4KCc4c=");
  auto der = ParsePublicKey(test_keys::kTestReleasePublicKey);
  ASSERT_TRUE(raw) << raw.error().text();
  ASSERT_TRUE(der) << der.error().text();
  EXPECT_EQ(raw->raw, der->raw);
  EXPECT_EQ(raw->id, der->id);
  EXPECT_EQ(raw->id.size(), 16u);
  EXPECT_EQ(PublicKeyOf(std::string(test_keys::kTestReleaseKey)).value_or(""),
            "Q1vCTijsNz9ioXOOrLpwPNS8DfZB5Dh+xglFy4KCc4c=");

  for (const char* bad : {"", "not base64!", "AAAA", "Q1vCTijsNz9ioXOOrLpwPNS8DfZB5Dh+xglFy4KCc4c",
                          "MCowBQYDK2VxAyEAQ1vCTijsNz9ioXOOrLpwPNS8DfZB5Dh+xglFy4KCc4c="}) {
    EXPECT_FALSE(ParsePublicKey(bad)) << bad;
  }
}

// The build setting is a CMake list; a rotation build holds two keys.
TEST(ReleaseKeyTest, TheBuildSettingIsAListOfKeys) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(internal::SplitKeyList(""), V{});
  EXPECT_EQ(internal::SplitKeyList("a"), V{"a"});
  EXPECT_EQ(internal::SplitKeyList("a=;b"), (V{"a=", "b"}));
  EXPECT_EQ(internal::SplitKeyList(";a;;b;"), (V{"a", "b"}));
}

// A key the build setting got wrong would make every update fail; the test build trusts the
// test key its releases are signed with.
TEST(ReleaseKeyTest, TheBuiltInKeysParseAndTheTestBuildTrustsTheTestKey) {
  auto keys = ParsePublicKeys(BuiltInReleaseKeys());
  ASSERT_TRUE(keys) << keys.error().text();
  auto test_key = ParsePublicKey(test_keys::kTestReleasePublicKey);
  ASSERT_TRUE(test_key);
  bool found = false;
  for (const PublicKey& k : *keys) found = found || k.id == test_key->id;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tavrix::update
