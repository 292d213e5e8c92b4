// The Windows machine sealer. Under wine the protection is not bound to a machine, so
// these tests show that the system calls are made right (round trip, empty input, damaged
// input refused), not that a secret is safe from another machine.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/sealer.h"

namespace tavrix::platform {
namespace {

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(DpapiSealerTest, RoundTripsAnyBytes) {
  auto sealer = NewMachineSealer();
  const std::string cases[] = {"", "x",
                               R"({"rk7Login":"кассир","rk7Password":"p","agentToken":""})",
                               std::string("\0\xff\x01binary", 9), std::string(100000, 'a')};
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.size());
    // Wine's data protection refuses empty input ("Invalid data"); Windows seals it.
    if (plain.empty() && UnderWine()) continue;
    auto sealed = sealer->Seal(plain);
    ASSERT_TRUE(sealed) << sealed.error().text();
    // Even nothing seals to a blob that proves where it came from.
    EXPECT_FALSE(sealed->empty());
    if (plain.size() > 4) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = sealer->Open(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(DpapiSealerTest, DamagedOrForeignBytesGiveErrorsNotGarbage) {
  auto sealer = NewMachineSealer();
  auto sealed = sealer->Seal(R"({"rk7Password":"secret"})");
  ASSERT_TRUE(sealed);
  std::string cut = sealed->substr(0, sealed->size() / 2);
  std::string flipped = *sealed;
  flipped[flipped.size() - 8] = static_cast<char>(flipped[flipped.size() - 8] ^ 0x5a);
  for (const std::string& bad : {std::string(), std::string("not a sealed blob"), cut, flipped}) {
    SCOPED_TRACE(bad.size());
    auto opened = sealer->Open(bad);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().text().empty());
    EXPECT_EQ(opened.error().text().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrix::platform
