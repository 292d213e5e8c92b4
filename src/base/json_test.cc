#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrix::json {
namespace {

TEST(JsonTest, StringDecodingHandlesEscapesAndSurrogates) {
  std::string out;
  ASSERT_TRUE(json::ReadString("k", R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\ud800x")", &out));
  EXPECT_EQ(out, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx");
  EXPECT_FALSE(json::Validate(R"("\x")"));
  EXPECT_FALSE(json::Validate(R"("\u12")"));
  EXPECT_FALSE(json::Validate("01"));
  EXPECT_FALSE(json::Validate("1."));
  EXPECT_FALSE(json::Validate("-"));
  EXPECT_TRUE(json::Validate(" -0.5e+3 "));
  EXPECT_FALSE(json::Validate(std::string(5000, '[') + std::string(5000, ']')));
}

TEST(JsonTest, MembersAndElementsAreSpansOfTheOriginalText) {
  const std::string text =
      " {\"a\" : { \"x\": \"}\\\"]\" } ,\"\\u0062\":[1, 2.50 ,null],\"a\":\"\u0436\"} ";
  std::vector<std::pair<std::string, std::string_view>> members;
  ASSERT_TRUE(ForEachMember(text, [&](const std::string& key, std::string_view raw) {
    members.emplace_back(key, raw);
    return Ok();
  }));
  ASSERT_EQ(members.size(), 3u);  // duplicates are all handed out, in order
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[0].second, R"({ "x": "}\"]" })");
  EXPECT_EQ(members[1].first, "b");  // keys are decoded
  EXPECT_EQ(members[2].second, "\"\u0436\"");
  for (const auto& [key, raw] : members) {
    EXPECT_GE(raw.data(), text.data());
    EXPECT_LE(raw.data() + raw.size(), text.data() + text.size());
  }

  std::vector<std::string_view> elements;
  ASSERT_TRUE(ForEachElement(members[1].second, [&](std::string_view raw) {
    elements.push_back(raw);
    return Ok();
  }));
  EXPECT_EQ(elements, (std::vector<std::string_view>{"1", "2.50", "null"}));

  // null is an object without members and no array; other values are neither.
  int calls = 0;
  auto count = [&](const std::string&, std::string_view) {
    ++calls;
    return Ok();
  };
  EXPECT_TRUE(ForEachMember(" null ", count));
  bool was_null = false;
  EXPECT_TRUE(ForEachElement(
      "null",
      [&](std::string_view) {
        ++calls;
        return Ok();
      },
      &was_null));
  EXPECT_TRUE(was_null);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(ForEachMember("[1]", count));
  EXPECT_FALSE(ForEachMember(R"({"a":1} x)", count));
  EXPECT_FALSE(ForEachMember(R"({"a":1,})", count));
  EXPECT_EQ(calls, 0);  // nothing is handed out of a text that is not valid

  // An error from the callback ends the walk and is returned as it is.
  auto stop = ForEachMember(R"({"a":1,"b":2})", [&](const std::string& key, std::string_view) {
    ++calls;
    return key == "a" ? Status(Failf("stop at a")) : Ok();
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text(), "stop at a");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavrix::json
