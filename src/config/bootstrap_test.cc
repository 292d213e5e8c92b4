#include "config/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_util.h"
#include "platform/fs.h"

namespace tavrix::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::ExpectPrivateFile;

class BootstrapTest : public testing_util::TempDirTest {
 protected:
  void WriteYaml(const std::string& text) {
    ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "tavrix.yaml", text));
  }
};

TEST(BuildInfoTest, ChannelDecidesBackendManifestAndEnvironment) {
  EXPECT_EQ(DefaultBackendURL("dev"), kDevBackendURL);
  EXPECT_EQ(DefaultBackendURL("stable"), kProdBackendURL);
  EXPECT_EQ(DefaultBackendURL("Dev"), kProdBackendURL);
  EXPECT_EQ(DefaultManifestURL("stable"),
            std::string(kManifestBaseURL) + "/dist/rkeeper-tavrix/stable/manifest.json");
  EXPECT_EQ(DefaultManifestURL("dev"),
            std::string(kManifestBaseURL) + "/dist/rkeeper-tavrix/dev/manifest.json");
  EXPECT_EQ(EnvironmentName("dev"), "dev");
  EXPECT_EQ(EnvironmentName("stable"), "production");
  EXPECT_EQ(EnvironmentName("dev "), "production");
  EXPECT_FALSE(kBuildVersion.empty());
}

TEST_F(BootstrapTest, FileWithOnlyHostKeepsEveryOtherDefault) {
  WriteYaml("rk7:\n  host: 10.0.0.5\n");
  auto [b, st] = LoadBootstrap(dir_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(b.RK7.Host, "10.0.0.5");
  EXPECT_EQ(b.RK7.Port, 15151);
  EXPECT_EQ(b.RK7.TLSFingerprint, "");
  EXPECT_EQ(b.Intervals.CheckinSeconds, 20);
  EXPECT_EQ(b.Intervals.PollSeconds, 7);
  EXPECT_EQ(b.Backend.BaseURL, DefaultBackendURL(kBuildChannel));
  EXPECT_EQ(b.Updates.ManifestURL, DefaultManifestURL(kBuildChannel));
  EXPECT_EQ(b.RK7Defaults, (RK7Defaults{"1", "4", "2", "2", 2}));
}

TEST_F(BootstrapTest, EveryKeyInTheFileWins) {
  WriteYaml(R"(
backend:
  baseUrl: https://backend.test
  extra: ignored
rk7:
  host: cash.local
  port: 16000
  tlsFingerprint: "AB:CD"
intervals: {checkinSeconds: 30, pollSeconds: 3}
updates:
  manifestUrl: https://m.test/manifest.json
rk7Defaults:
  stationCode: 5
  creatorCode: "07"
  managerCode: boss
  deleteReasonCode: "9"
  guests: 4
unknown: [1, 2]
)");
  auto [b, st] = LoadBootstrap(dir_);
  ASSERT_TRUE(st) << st.error().text();
  Bootstrap want;
  want.Backend.BaseURL = "https://backend.test";
  want.RK7 = {"cash.local", 16000, "AB:CD"};
  want.Intervals = {30, 3};
  want.Updates.ManifestURL = "https://m.test/manifest.json";
  want.RK7Defaults = {"5", "07", "boss", "9", 4};
  EXPECT_EQ(b, want);
}

TEST_F(BootstrapTest, EmptyAndNullValues) {
  struct Case {
    const char* yaml;
    std::string base_url;
    std::string manifest_url;
  };
  const Case cases[] = {
      {"backend:\n  baseUrl: \"\"\n", DefaultBackendURL(kBuildChannel),
       DefaultManifestURL(kBuildChannel)},
      // An empty manifest URL stays empty: it switches the version check off.
      {"updates:\n  manifestUrl: \"\"\n", DefaultBackendURL(kBuildChannel), ""},
      // A key without a value leaves the default in place.
      {"backend:\n  baseUrl:\nupdates:\n  manifestUrl:\n", DefaultBackendURL(kBuildChannel),
       DefaultManifestURL(kBuildChannel)},
      {"backend:\nupdates: ~\n", DefaultBackendURL(kBuildChannel),
       DefaultManifestURL(kBuildChannel)},
      {"", DefaultBackendURL(kBuildChannel), DefaultManifestURL(kBuildChannel)},
      {"# only a comment\n", DefaultBackendURL(kBuildChannel), DefaultManifestURL(kBuildChannel)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    WriteYaml(c.yaml);
    auto [b, st] = LoadBootstrap(dir_);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(b.Backend.BaseURL, c.base_url);
    EXPECT_EQ(b.Updates.ManifestURL, c.manifest_url);
  }
}

TEST_F(BootstrapTest, MissingFileGivesDefaultsAndReadError) {
  auto [b, st] = LoadBootstrap(dir_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("config: read tavrix.yaml: "));
  EXPECT_THAT(st.error().text(), HasSubstr((dir_ / "tavrix.yaml").string()));
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(b, Bootstrap{});
}

TEST_F(BootstrapTest, BadYamlGivesWhatWasReadAndParseError) {
  struct Case {
    const char* yaml;
    const char* error_part;
    std::string want_host;
  };
  const Case cases[] = {
      {"rk7:\n  host: [unclosed\n", "", ""},
      {"rk7:\n  host: h1\n  port: abc\nintervals:\n  pollSeconds: 9\n", "rk7.port", "h1"},
      {"rk7:\n  host: h2\nintervals:\n  checkinSeconds: 1.5\n", "intervals.checkinSeconds", "h2"},
      {"rk7:\n  host: {nested: map}\n", "rk7.host", ""},
      {"rk7: just text\n", "rk7: want a mapping", ""},
      {"- a\n- b\n", "not a mapping", ""},
      {"backend:\n  baseUrl: \"\"\nrk7:\n  port: 99999999999\n", "rk7.port", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    WriteYaml(c.yaml);
    auto [b, st] = LoadBootstrap(dir_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), StartsWith("config: parse tavrix.yaml: "));
    EXPECT_THAT(st.error().text(), HasSubstr(c.error_part));
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(b.RK7.Host, c.want_host);
    // Keys after the fault keep their defaults; the backend never ends up empty.
    EXPECT_EQ(b.Intervals.PollSeconds, 7);
    EXPECT_EQ(b.Backend.BaseURL, DefaultBackendURL(kBuildChannel));
  }
}

TEST_F(BootstrapTest, SaveWritesEveryKeyInOrderAndLoadsBackTheSameRecord) {
  Bootstrap b;
  b.Backend.BaseURL = "https://backend.test";
  b.RK7 = {"касса: \"main\" #1", 15152, ""};
  b.Intervals = {0, -1};
  b.Updates.ManifestURL = "";
  b.RK7Defaults = {"1", "004", " 2 ", "yes", 0};
  ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "tavrix.yaml", "old: content\n", 0644));

  ASSERT_TRUE(SaveBootstrap(dir_, b));
  ExpectPrivateFile(dir_ / "tavrix.yaml");
  auto [loaded, st] = LoadBootstrap(dir_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(loaded, b);

  std::string text = *platform::ReadFile(dir_ / "tavrix.yaml");
  const char* keys[] = {"backend:",     "baseUrl:",        "rk7:",         "host:",
                        "port:",        "tlsFingerprint:", "intervals:",   "checkinSeconds:",
                        "pollSeconds:", "updates:",        "manifestUrl:", "rk7Defaults:",
                        "stationCode:", "creatorCode:",    "managerCode:", "deleteReasonCode:",
                        "guests:"};
  size_t at = 0;
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << text;
    at = found;
  }
  EXPECT_THAT(text, Not(HasSubstr("old")));
}

TEST_F(BootstrapTest, SpoolLimitsAreWrittenOnlyWhenSetAndLoadBack) {
  ASSERT_TRUE(SaveBootstrap(dir_, Bootstrap{}));
  EXPECT_THAT(*platform::ReadFile(dir_ / "tavrix.yaml"), Not(HasSubstr("spool")));

  Bootstrap b;
  b.Spool = {4096, 0};
  ASSERT_TRUE(SaveBootstrap(dir_, b));
  auto [loaded, st] = LoadBootstrap(dir_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(loaded.Spool, b.Spool);
}

TEST_F(BootstrapTest, SaveIntoMissingDirectoryFails) {
  EXPECT_FALSE(SaveBootstrap(dir_ / "absent", Bootstrap{}));
}

}  // namespace
}  // namespace tavrix::config
