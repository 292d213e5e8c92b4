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
  auto [b, st, warnings] = LoadBootstrap(dir_);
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
  proxy: http://proxy.test:8080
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
  auto [b, st, warnings] = LoadBootstrap(dir_);
  ASSERT_TRUE(st) << st.error().text();
  Bootstrap want;
  want.Backend.BaseURL = "https://backend.test";
  want.Backend.Proxy = "http://proxy.test:8080";
  want.RK7 = {"cash.local", 16000, "AB:CD"};
  want.Intervals = {30, 3};
  want.Updates.ManifestURL = "https://m.test/manifest.json";
  want.RK7Defaults = {"5", "07", "boss", "9", 4};
  EXPECT_EQ(b, want);
}

TEST_F(BootstrapTest, EmptyAndNullValues) {
  struct Case {
    const char* Yaml;
    std::string BaseUrl;
    std::string ManifestUrl;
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
    SCOPED_TRACE(c.Yaml);
    WriteYaml(c.Yaml);
    auto [b, st, warnings] = LoadBootstrap(dir_);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(b.Backend.BaseURL, c.BaseUrl);
    EXPECT_EQ(b.Updates.ManifestURL, c.ManifestUrl);
  }
}

TEST_F(BootstrapTest, MissingFileGivesDefaultsAndReadError) {
  auto [b, st, warnings] = LoadBootstrap(dir_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("config: read tavrix.yaml: "));
  EXPECT_THAT(st.error().text(), HasSubstr((dir_ / "tavrix.yaml").string()));
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(b, Bootstrap{});
}

TEST_F(BootstrapTest, BadYamlGivesWhatWasReadAndTheLineToFix) {
  struct Case {
    const char* Yaml;
    const char* WantError;  // the whole text starts so
    std::string WantHost;
  };
  const Case cases[] = {
      {"rk7:\n  host: [unclosed\n", "fix tavrix.yaml line 3: ", ""},
      {"rk7:\n  host: h1\n  port: abc\nintervals:\n  pollSeconds: 9\n",
       "fix tavrix.yaml line 3: rk7.port: cannot read \"abc\" as an integer", "h1"},
      {"rk7:\n  host: h2\nintervals:\n  checkinSeconds: 1.5\n",
       "fix tavrix.yaml line 4: intervals.checkinSeconds: cannot read \"1.5\"", "h2"},
      {"rk7:\n  host: {nested: map}\n", "fix tavrix.yaml line 2: rk7.host: want a text", ""},
      {"rk7: just text\n", "fix tavrix.yaml line 1: rk7: want a mapping", ""},
      {"- a\n- b\n", "fix tavrix.yaml line 1: the document is not a mapping", ""},
      {"backend:\n  baseUrl: \"\"\nrk7:\n  port: 99999999999\n", "fix tavrix.yaml line 4: rk7.port",
       ""},
      // A tab where YAML wants spaces, and a key with no colon: the usual hand edits.
      {"rk7:\n  host: h3\n\tport: 1\n", "fix tavrix.yaml line 3: ", ""},
      {"rk7:\n  host: h4\n  port 16000\n  tlsFingerprint: x\n", "fix tavrix.yaml line 4: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Yaml);
    WriteYaml(c.Yaml);
    auto [b, st, warnings] = LoadBootstrap(dir_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), StartsWith(c.WantError));
    const auto* invalid = st.error().As<BootstrapInvalid>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_GT(invalid->Line, 0);
    EXPECT_EQ(b.RK7.Host, c.WantHost);
    // Keys after the fault keep their defaults; the backend never ends up empty.
    EXPECT_EQ(b.Intervals.PollSeconds, 7);
    EXPECT_EQ(b.Backend.BaseURL, DefaultBackendURL(kBuildChannel));
  }
}

TEST_F(BootstrapTest, SaveWritesEveryKeyInOrderAndLoadsBackTheSameRecord) {
  Bootstrap b;
  b.Backend.BaseURL = "https://backend.test";
  b.RK7 = {"касса: \"main\" #1", 15152, ""};
  b.Backend.Proxy = "http://proxy.venue:3128";
  b.Intervals = {5, 2};
  b.Updates.ManifestURL = "";
  b.RK7Defaults = {"1", "004", " 2 ", "yes", 1};
  ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "tavrix.yaml", "old: content\n", 0644));

  ASSERT_TRUE(SaveBootstrap(dir_, b));
  ExpectPrivateFile(dir_ / "tavrix.yaml");
  auto [loaded, st, warnings] = LoadBootstrap(dir_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(loaded, b);
  EXPECT_TRUE(warnings.empty());

  std::string text = *platform::ReadFile(dir_ / "tavrix.yaml");
  const char* keys[] = {"backend:",
                        "baseUrl:",
                        "proxy:",
                        "rk7:",
                        "host:",
                        "port:",
                        "tlsFingerprint:",
                        "intervals:",
                        "checkinSeconds:",
                        "pollSeconds:",
                        "updates:",
                        "manifestUrl:",
                        "rk7Defaults:",
                        "stationCode:",
                        "creatorCode:",
                        "managerCode:",
                        "deleteReasonCode:",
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
  auto [loaded, st, warnings] = LoadBootstrap(dir_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(loaded.Spool, b.Spool);
  EXPECT_TRUE(warnings.empty()) << warnings.front().Text;
}

TEST_F(BootstrapTest, UnknownKeysAreWarningsNamingKeyLineAndTheLikelyKey) {
  WriteYaml(R"(backend:
  baseUrl: https://backend.test
rk7:
  hots: 10.0.0.5
  port: 16000
  tlsFingerprnt: "AB:CD"
intervals:
  pollSeconds: 3
  colour: blue
host: 10.0.0.9
updatez:
  manifestUrl: ""
)");
  auto [b, st, warnings] = LoadBootstrap(dir_);
  ASSERT_TRUE(st) << st.error().text();
  // The known keys around the unknown ones still count.
  EXPECT_EQ(b.Backend.BaseURL, "https://backend.test");
  EXPECT_EQ(b.RK7.Port, 16000);
  EXPECT_EQ(b.Intervals.PollSeconds, 3);
  EXPECT_EQ(b.RK7.Host, "");
  std::vector<std::string> texts;
  for (const auto& w : warnings) texts.push_back(w.Text);
  EXPECT_THAT(
      texts,
      ::testing::ElementsAre(
          R"(tavrix.yaml line 4: unknown key "rk7.hots" ignored (did you mean "rk7.host"?))",
          R"(tavrix.yaml line 6: unknown key "rk7.tlsFingerprnt" ignored (did you mean "rk7.tlsFingerprint"?))",
          R"(tavrix.yaml line 9: unknown key "intervals.colour" ignored)",
          R"(tavrix.yaml line 10: unknown key "host" ignored (did you mean "rk7.host"?))",
          R"(tavrix.yaml line 11: unknown key "updatez" ignored (did you mean "updates"?))"));
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0].Key, "rk7.hots");
  EXPECT_EQ(warnings[0].Line, 4);
}

TEST_F(BootstrapTest, OutOfRangeNumbersAreWarningsNamingTheValueUsed) {
  struct Case {
    const char* Yaml;
    std::string WantWarning;  // empty: none
    int64_t WantCheckin, WantPoll;
    int WantPort, WantGuests;
  };
  const Case cases[] = {
      {"intervals:\n  checkinSeconds: 0\n",
       "tavrix.yaml line 2: intervals.checkinSeconds 0 is out of range (at least 5); using 20", 20,
       7, 15151, 2},
      {"intervals:\n  checkinSeconds: -5\n",
       "tavrix.yaml line 2: intervals.checkinSeconds -5 is out of range (at least 5); using 20", 20,
       7, 15151, 2},
      {"intervals:\n  checkinSeconds: 3\n",
       "tavrix.yaml line 2: intervals.checkinSeconds 3 is out of range (at least 5); using 5", 5, 7,
       15151, 2},
      {"intervals:\n  pollSeconds: 1\n",
       "tavrix.yaml line 2: intervals.pollSeconds 1 is out of range (at least 2); using 2", 20, 2,
       15151, 2},
      {"intervals:\n  pollSeconds: 0\n",
       "tavrix.yaml line 2: intervals.pollSeconds 0 is out of range (at least 2); using 7", 20, 7,
       15151, 2},
      {"rk7:\n  host: h\n  port: 70000\n",
       "tavrix.yaml line 3: rk7.port 70000 is out of range (1 to 65535); using 15151", 20, 7, 15151,
       2},
      {"rk7Defaults:\n  guests: 0\n",
       "tavrix.yaml line 2: rk7Defaults.guests 0 is out of range (at least 1); using 2", 20, 7,
       15151, 2},
      // The edges of each range are in it.
      {"intervals: {checkinSeconds: 5, pollSeconds: 2}\nrk7: {port: 65535}\n", "", 5, 2, 65535, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Yaml);
    WriteYaml(c.Yaml);
    auto [b, st, warnings] = LoadBootstrap(dir_);
    ASSERT_TRUE(st) << st.error().text();
    if (c.WantWarning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].Text, c.WantWarning);
    }
    EXPECT_EQ(b.Intervals.CheckinSeconds, c.WantCheckin);
    EXPECT_EQ(b.Intervals.PollSeconds, c.WantPoll);
    EXPECT_EQ(b.RK7.Port, c.WantPort);
    EXPECT_EQ(b.RK7Defaults.Guests, c.WantGuests);
  }
}

TEST_F(BootstrapTest, AProxyPasswordInTheFileIsAWarning) {
  WriteYaml("backend:\n  proxy: http://venue:s3cret@proxy.venue:3128\n");
  auto [b, st, warnings] = LoadBootstrap(dir_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(b.Backend.Proxy, "http://venue:s3cret@proxy.venue:3128");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Text,
            "tavrix.yaml line 2: backend.proxy holds a user and password; keep them in the "
            "sealed secrets instead (tavrix enroll --proxy-user, --proxy-password)");

  WriteYaml("backend:\n  proxy: http://proxy.venue:3128/a@b\n");
  EXPECT_TRUE(LoadBootstrap(dir_).Warnings.empty());
}

TEST_F(BootstrapTest, SaveIntoMissingDirectoryFails) {
  EXPECT_FALSE(SaveBootstrap(dir_ / "absent", Bootstrap{}));
}

}  // namespace
}  // namespace tavrix::config
