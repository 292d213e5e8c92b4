#include "logging/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "logging/handlers_internal.h"

namespace tavrix::logging {
namespace {

using internal::FormatJsonLine;
using internal::ShipFields;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

class StringOutput : public LineOutput {
 public:
  void WriteLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

log::Record MakeRecord(int level, std::string msg, std::vector<log::Attr> attrs) {
  log::Record r;
  r.time = SysTime(1'765'000'000'123ms);
  r.level = level;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  r.function = "void tavrix::checkin::Agent::Run(std::stop_token)";
  return r;
}

TEST(JsonLineTest, WritesTimeLevelMsgThenAttributesInOrderWithTheirJsonForms) {
  auto r = MakeRecord(log::kWarn, "order \"opened\"",
                      {{"key", "v1:o2"},
                       {"sum", 1250},
                       {"big", uint64_t{18'000'000'000'000'000'000u}},
                       {"ratio", 0.5},
                       {"paid", false},
                       {"wait", 5s},
                       {"error", Error("rk7: timeout")},
                       {"req", log::Group{{"id", 7}, {"inner", log::Group{{"ok", true}}}}}});
  std::string want = "{\"time\":\"" + FormatRFC3339LocalMillis(r.time) +
                     "\",\"level\":\"WARN\",\"msg\":\"order \\\"opened\\\"\","
                     "\"component\":\"poller\","
                     "\"key\":\"v1:o2\",\"sum\":1250,\"big\":18000000000000000000,"
                     "\"ratio\":0.5,\"paid\":false,\"wait\":\"5s\",\"error\":\"rk7: timeout\","
                     "\"req\":{\"id\":7,\"inner\":{\"ok\":true}}}\n";
  EXPECT_EQ(FormatJsonLine(r, {{"component", "poller"}}), want);
}

TEST(JsonLineTest, LevelNames) {
  const std::pair<int, std::string> cases[] = {
      {log::kTrace, "TRACE"}, {-6, "TRACE"},        {log::kDebug, "DEBUG"},
      {log::kInfo, "INFO"},   {log::kWarn, "WARN"}, {log::kError, "ERROR"},
  };
  for (const auto& [level, name] : cases) {
    auto j = nlohmann::json::parse(FormatJsonLine(MakeRecord(level, "m", {})));
    EXPECT_EQ(j["level"], name) << level;
  }
}

TEST(JsonLineTest, InvalidUtf8StillGivesOneValidJsonLine) {
  std::string bad = "\xcf\xf0\xe8\xe2\xe5\xf2";  // windows-1251 bytes
  std::string line = FormatJsonLine(MakeRecord(log::kInfo, bad, {{bad, bad}}));
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_TRUE(nlohmann::json::accept(line));
}

TEST(JsonHandlerTest, GatesOnTheSharedLevelButWritesWhateverItIsHandedExceptOff) {
  auto out = std::make_shared<StringOutput>();
  auto gate = std::make_shared<LevelGate>(log::kInfo);
  JsonHandler h(out, gate);
  EXPECT_FALSE(h.Enabled(log::kDebug));
  EXPECT_TRUE(h.Enabled(log::kInfo));
  gate->store(log::kDebug);
  EXPECT_TRUE(h.Enabled(log::kDebug));

  h.Handle(MakeRecord(log::kTrace, "forced", {}));
  h.Handle(MakeRecord(log::kOff, "never", {}));
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_NE(out->lines[0].find("\"level\":\"TRACE\""), std::string::npos);
}

TEST(JsonHandlerTest, DerivedHandlersShareTheWriterAndPrependTheirAttributes) {
  auto out = std::make_shared<StringOutput>();
  JsonHandler h(out, std::make_shared<LevelGate>(log::kInfo));
  auto d1 = h.WithAttrs({{"a", 1}});
  auto d2 = d1->WithAttrs({{"b", 2}});
  d2->Handle(MakeRecord(log::kInfo, "m", {{"c", 3}}));
  h.Handle(MakeRecord(log::kInfo, "m", {}));
  ASSERT_EQ(out->lines.size(), 2u);
  EXPECT_NE(out->lines[0].find("\"msg\":\"m\",\"a\":1,\"b\":2,\"c\":3}"), std::string::npos);
  EXPECT_NE(out->lines[1].find("\"msg\":\"m\"}"), std::string::npos);
}

TEST(ShipFieldsTest, HandlerAttrsThenRecordAttrsLaterKeyWinsGroupsFlattened) {
  auto r = MakeRecord(log::kInfo, "m",
                      {{"dup", "record"},
                       {"wait", 90s},
                       {"error", Error("backend: 503")},
                       {"n", -3},
                       {"ok", true},
                       {"g", log::Group{{"x", 1}, {"h", log::Group{{"y", "z"}}}}}});
  auto fields = ShipFields({{"dup", "handler"}, {"component", "agent"}}, r);
  EXPECT_THAT(fields,
              ElementsAre(Pair("component", "agent"), Pair("dup", "record"),
                          Pair("error", "backend: 503"), Pair("g.h.y", "z"), Pair("g.x", "1"),
                          Pair("n", "-3"), Pair("ok", "true"), Pair("wait", "1m30s")));

  auto prefixed = ShipFields({}, MakeRecord(log::kInfo, "m", {{"k", "v"}}), "grp");
  EXPECT_THAT(prefixed, ElementsAre(Pair("grp.k", "v")));
}

}  // namespace
}  // namespace tavrix::logging
