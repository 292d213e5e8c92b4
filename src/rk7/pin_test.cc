#include "rk7/pin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrix::rk7 {
namespace {

// SHA-256 of the bytes "abc".
constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(PinTest, FingerprintIsLowerHexSha256OfTheDerBytes) {
  EXPECT_EQ(CertFingerprint("abc"), kAbc);
  EXPECT_EQ(CertFingerprint(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(PinTest, NormalizeFingerprintForms) {
  const std::string_view upper_colons =
      "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:"
      "00:15:AD";
  struct Case {
    std::string In, Want;
  };
  const std::vector<Case> cases = {
      {std::string(kAbc), std::string(kAbc)},
      {std::string(upper_colons), std::string(kAbc)},
      {"  \t" + std::string(upper_colons) + "\n", std::string(kAbc)},
      {"sha256/" + std::string(kAbc), std::string(kAbc)},
      {"SHA256/" + std::string(upper_colons), std::string(kAbc)},
      // "sha256:" is no prefix: the colon goes first and "sha256" stays in front.
      {"sha256:" + std::string(kAbc), "sha256" + std::string(kAbc)},
      // Inner spaces and other separators stay; nothing is validated.
      {"ab cd-ef", "ab cd-ef"},
      {"sha256/", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeFingerprint(c.In), c.Want) << c.In;
}

TEST(PinTest, PinnedModeAcceptsOnlyTheLeafItWasGiven) {
  auto pinner = NewPinner("SHA256/" + std::string(kAbc));
  EXPECT_EQ(pinner->Fingerprint(), kAbc);

  // Judged by the first (leaf) certificate only; what follows it does not matter.
  EXPECT_TRUE(pinner->verifyPeerCertificate({"abc"}).has_value());
  EXPECT_TRUE(pinner->verifyPeerCertificate({"abc", "issuer", "root"}).has_value());

  auto mismatch = pinner->verifyPeerCertificate({"issuer", "abc"});
  ASSERT_FALSE(mismatch.has_value());
  const PinError* pe = mismatch.error().As<PinError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Expected, kAbc);
  EXPECT_EQ(pe->Got, CertFingerprint("issuer"));
  EXPECT_EQ(mismatch.error().text(), "rk7: TLS certificate fingerprint mismatch: pinned " +
                                         std::string(kAbc) + ", got " + CertFingerprint("issuer"));

  auto none = pinner->verifyPeerCertificate({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "rk7: server presented no certificate");
  EXPECT_EQ(none.error().As<PinError>(), nullptr);

  // Pinned mode never captures.
  EXPECT_EQ(pinner->Captured(), "");
}

TEST(PinTest, CaptureModeAcceptsAnythingAndKeepsTheLatestLeaf) {
  auto pinner = NewPinner("  ");
  EXPECT_EQ(pinner->Fingerprint(), "");
  EXPECT_EQ(pinner->Captured(), "");
  EXPECT_TRUE(pinner->verifyPeerCertificate({"first"}).has_value());
  EXPECT_EQ(pinner->Captured(), CertFingerprint("first"));
  EXPECT_TRUE(pinner->verifyPeerCertificate({"abc", "issuer"}).has_value());
  EXPECT_EQ(pinner->Captured(), kAbc);
  // An empty chain is refused in capture mode too and leaves the capture alone.
  EXPECT_FALSE(pinner->verifyPeerCertificate({}).has_value());
  EXPECT_EQ(pinner->Captured(), kAbc);
}

TEST(PinTest, TrustOnFirstUseAcceptsOnlyTheFirstLeafUntilTheEnd) {
  auto pinner = NewPinner("", Pinner::Capture::kFirst);
  EXPECT_EQ(pinner->Fingerprint(), "");
  // An empty chain before the first capture does not pin anything.
  EXPECT_FALSE(pinner->verifyPeerCertificate({}).has_value());
  EXPECT_EQ(pinner->Captured(), "");

  EXPECT_TRUE(pinner->verifyPeerCertificate({"abc", "issuer"}).has_value());
  EXPECT_EQ(pinner->Captured(), kAbc);
  EXPECT_TRUE(pinner->verifyPeerCertificate({"abc"}).has_value());

  auto other = pinner->verifyPeerCertificate({"impostor"});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "rk7: TLS certificate fingerprint mismatch: pinned " +
                                      std::string(kAbc) + ", got " + CertFingerprint("impostor"));
  const PinError* detail = other.error().As<PinError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Expected, kAbc);
  // The refused certificate never replaces the first one.
  EXPECT_EQ(pinner->Captured(), kAbc);
  EXPECT_TRUE(pinner->verifyPeerCertificate({"abc"}).has_value());
}

TEST(PinTest, TrustOnFirstUseUnderConcurrentFirstHandshakesPinsExactlyOne) {
  auto pinner = NewPinner("", Pinner::Capture::kFirst);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      if (pinner->verifyPeerCertificate({"cert-" + std::to_string(i)}).has_value()) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_FALSE(pinner->Captured().empty());
}

TEST(PinTest, TheHandshakeHookKeepsThePinnerAliveAndConcurrentChecksAreSafe) {
  net::PeerCheck check;
  std::weak_ptr<Pinner> weak;
  {
    auto pinner = NewPinner("");
    weak = pinner;
    check = pinner->TLSConfig();
  }
  ASSERT_FALSE(weak.expired());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&check, i] {
      for (int k = 0; k < 200; ++k) {
        EXPECT_TRUE(check({"cert-" + std::to_string(i)}).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string captured = weak.lock()->Captured();
  bool one_of = false;
  for (int i = 0; i < 4; ++i) one_of |= captured == CertFingerprint("cert-" + std::to_string(i));
  EXPECT_TRUE(one_of) << captured;
}

}  // namespace
}  // namespace tavrix::rk7
