#include "base/money.h"

#include <gtest/gtest.h>

namespace tavrix {
namespace {

TEST(MoneyTest, ParseKopecks) {
  struct Case {
    std::string in;
    Kopecks want;
  };
  const Case cases[] = {
      {"15000", 15000},  // an integer is kopecks, unscaled
      {"150.00", 15000}, {"150", 150},      {" ", 0},
      {"", 0},           {"150.5", 15050},  {"0.005", 1},
      {"-0.005", -1},    {"-12.34", -1234}, {" 7.1 ", 710},
      {"+2.5", 250},     {"1e2", 10000},    {".5", 50},
      {"0.29", 29},      {"-15", -15},      {"9223372036854775807", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto k = ParseKopecks(c.in);
    ASSERT_TRUE(k.has_value()) << k.error().text();
    EXPECT_EQ(*k, c.want);
  }
}

TEST(MoneyTest, ParseKopecksRejectsWhatIsNotANumber) {
  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {"12,50", "rk7: bad money value \"12,50\": invalid syntax"},
      {" abc ", "rk7: bad money value \"abc\": invalid syntax"},
      {"inf", "rk7: bad money value \"inf\": invalid syntax"},
      {"nan", "rk7: bad money value \"nan\": invalid syntax"},
      {"1e300", "rk7: bad money value \"1e300\": value out of range"},
      {"+-1.5", "rk7: bad money value \"+-1.5\": invalid syntax"},
      {"1.5x", "rk7: bad money value \"1.5x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto k = ParseKopecks(c.in);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().text(), c.err);
  }
}

TEST(MoneyTest, RublesAndJson) {
  EXPECT_EQ(Rubles(0), "0.00");
  EXPECT_EQ(Rubles(-5), "-0.05");
  EXPECT_EQ(Rubles(123456), "1234.56");
  EXPECT_EQ(Rubles(-100), "-1.00");
  EXPECT_EQ(Rubles(INT64_MIN), "-92233720368547758.08");
  EXPECT_EQ(MarshalKopecksJSON(150), "1.50");

  EXPECT_EQ(*UnmarshalKopecksJSON("12.34"), 1234);
  EXPECT_EQ(*UnmarshalKopecksJSON("\"12.34\""), 1234);
  EXPECT_EQ(*UnmarshalKopecksJSON("15000"), 1500000);  // roubles, unlike RK7 text
  EXPECT_EQ(*UnmarshalKopecksJSON("-0.005"), -1);
  for (auto [token, err] : std::initializer_list<std::pair<std::string, std::string>>{
           {"null", "rk7: bad ruble amount \"null\": invalid syntax"},
           {"\"\"", "rk7: bad ruble amount \"\\\"\\\"\": invalid syntax"},
           {"1e30", "rk7: bad ruble amount \"1e30\": value out of range"},
       }) {
    auto k = UnmarshalKopecksJSON(token);
    ASSERT_FALSE(k.has_value()) << token;
    EXPECT_EQ(k.error().text(), err);
  }
}

}  // namespace
}  // namespace tavrix
