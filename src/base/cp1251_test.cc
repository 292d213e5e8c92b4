#include "base/cp1251.h"

#include <gtest/gtest.h>

namespace tavrix::cp1251 {
namespace {

TEST(Cp1251Test, DecodesEveryByteAndRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string utf8 = Decode(all);
  auto back = Encode(utf8);
  // Every byte but the unassigned 0x98 comes back unchanged.
  ASSERT_FALSE(back.has_value());
  std::string without98 = all;
  without98.erase(0x98, 1);
  auto round = Encode(Decode(without98));
  ASSERT_TRUE(round.has_value()) << round.error().text();
  EXPECT_EQ(*round, without98);
}

TEST(Cp1251Test, KnownCharacters) {
  struct Case {
    unsigned char byte;
    std::string utf8;
  };
  const Case cases[] = {
      {0xC0, "А"}, {0xFF, "я"}, {0xA8, "Ё"},      {0xB8, "ё"}, {0xB9, "№"},      {0x88, "€"},
      {0x96, "–"}, {0x97, "—"}, {0xA0, "\u00A0"}, {0xB7, "·"}, {0x98, "\uFFFD"}, {0x41, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(Decode(std::string(1, static_cast<char>(c.byte))), c.utf8);
  }
  EXPECT_EQ(Decode("\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
  EXPECT_EQ(*Encode("Привет, мир"), "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0");
}

TEST(Cp1251Test, EncodeRejectsWhatTheCodePageCannotCarry) {
  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {"ok \xF0\x9F\x98\x80", "cp1251: character U+1F600 at byte 3 has no windows-1251 form"},
      {"\xEF\xBF\xBD", "cp1251: character U+FFFD at byte 0 has no windows-1251 form"},
      {"\xC2\x80", "cp1251: character U+0080 at byte 0 has no windows-1251 form"},
      {"ab\xFF", "cp1251: invalid UTF-8 at byte 2"},
      {"\xC0\xAF", "cp1251: invalid UTF-8 at byte 0"},      // overlong '/'
      {"\xED\xA0\x80", "cp1251: invalid UTF-8 at byte 0"},  // surrogate
      {"\xD0", "cp1251: invalid UTF-8 at byte 0"},          // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Encode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.err);
  }
  EXPECT_FALSE(EncodeRune(0xFFFD).has_value());
  EXPECT_EQ(EncodeRune(0x2116), 0xB9);
}

}  // namespace
}  // namespace tavrix::cp1251
