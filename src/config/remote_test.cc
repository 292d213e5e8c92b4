#include "config/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/remote_testing.h"
#include "config/test_util.h"
#include "platform/fs.h"

namespace tavrix::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::ExpectPrivateFile;

constexpr char kFullDocument[] = R"({
  "revision": 42,
  "checkinIntervalSeconds": 15,
  "pollIntervalSeconds": 3,
  "logLevel": "DEBUG",
  "sentryDsn": "https://k@sentry.test/1",
  "spoolRetentionDays": 14,
  "venuePublicId": "ven_1",
  "defaultStationCode": "11",
  "defaultCreatorCode": "12",
  "defaultManagerCode": "13",
  "defaultDeleteReasonCode": "14",
  "defaultGuests": 6,
  "discountCode": "D1",
  "discountMode": "PERCENT",
  "percentDiscountCode": "P1",
  "discountSyncSeconds": 90,
  "spoolMaxPendingMegabytes": 64,
  "spoolMinFreeMegabytes": 1024,
  "somethingNew": {"nested": [1, 2.5, "x"]}
})";

TEST(ParseRemoteTest, ReadsEveryKnownKeyAndIgnoresTheRest) {
  auto r = ParseRemote(kFullDocument);
  ASSERT_TRUE(r) << r.error().text();
  Remote want{42,   15,      3,    "DEBUG",   "https://k@sentry.test/1",
              14,   "ven_1", "11", "12",      "13",
              "14", 6,       "D1", "PERCENT", "P1",
              90,   64,      1024};
  EXPECT_EQ(*r, want);
}

TEST(ParseRemoteTest, AbsentAndNullKeysStayEmpty) {
  auto r = ParseRemote(R"({"revision": -3, "discountCode": null, "defaultGuests": null})");
  ASSERT_TRUE(r) << r.error().text();
  Remote want;
  want.Revision = -3;
  EXPECT_EQ(*r, want);
  EXPECT_EQ(*ParseRemote("{}"), Remote{});
}

TEST(ParseRemoteTest, EscapesAreDecodedAndARepeatedKeyKeepsItsLastValue) {
  auto r = ParseRemote(R"({"logLevel": "a\u00e9\t\"b\"", "revision": 1, "revision": 7})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->LogLevel, "a\u00e9\t\"b\"");
  EXPECT_EQ(r->Revision, 7);
}

TEST(ParseRemoteTest, WrongShapesAreErrors) {
  struct Case {
    const char* Raw;
    const char* ErrorPart;
  };
  const Case cases[] = {
      {R"({"revision": "5"})", "\"revision\": want an integer, got string"},
      {R"({"pollIntervalSeconds": 7.5})", "\"pollIntervalSeconds\": want an integer"},
      {R"({"defaultGuests": true})", "\"defaultGuests\": want an integer, got boolean"},
      {R"({"revision": 18446744073709551615})", "out of range"},
      {R"({"discountMode": 1})", "\"discountMode\": want a string, got number"},
      {R"({"sentryDsn": {"url": "x"}})", "\"sentryDsn\": want a string, got object"},
      {R"([{"revision": 1}])", "want a JSON object, got array"},
      {"null", "want a JSON object, got null"},
      {R"({"revision": 1)", "parse error"},
      {"", "parse error"},
      {"{\"logLevel\": \"\xff\"}", "parse error"},
      {R"({"revision": 1} {"revision": 2})", "parse error"},
      {R"({"revision": 1e2})", "\"revision\": want an integer, got a fraction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw);
    auto r = ParseRemote(c.Raw);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith("config: parse remote config: "));
    EXPECT_THAT(r.error().text(), HasSubstr(c.ErrorPart));
    EXPECT_NE(r.error().cause(), nullptr);
  }
}

TEST(ParseRemoteTest, SyntaxErrorDoesNotQuoteTheDocument) {
  auto r = ParseRemote(R"({"sentryDsn": "https://secretkey@sentry.test/1" oops})");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), Not(HasSubstr("secretkey")));
  EXPECT_THAT(r.error().text(), Not(HasSubstr("oops")));
}

class RemoteFileTest : public testing_util::TempDirTest {};

TEST_F(RemoteFileTest, SaveKeepsTheBackendBytesAndLoadReadsThem) {
  // Odd spacing, key order, escapes and a trailing newline must survive untouched.
  const std::string raw =
      "{ \"zeta\":1,\n\t\"revision\" : 7 "
      ",\"discountMode\":\"PERCENT\",\"venuePublicId\":\"\\u0432\" }\n";
  ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "remote-config.json", "older", 0644));
  ASSERT_TRUE(SaveRemote(dir_, raw));
  EXPECT_EQ(*platform::ReadFile(dir_ / "remote-config.json"), raw);
  ExpectPrivateFile(dir_ / "remote-config.json");
  Remote r = LoadRemote(dir_);
  EXPECT_EQ(r.Revision, 7);
  EXPECT_EQ(r.DiscountMode, "PERCENT");
  EXPECT_EQ(r.VenuePublicID, "в");
}

// A missing file is no damage; every other failure gives the empty record and says why.
TEST_F(RemoteFileTest, LoadGivesTheEmptyRecordOnAnyFailure) {
  EXPECT_EQ(LoadRemote(dir_), Remote{});  // no file
  EXPECT_FALSE(LoadRemoteReporting(dir_).Damage.has_value());
  const char* bad[] = {R"({"revision": 9, "pollIntervalSeconds": "ten"})", "not json", "[]"};
  for (const char* raw : bad) {
    SCOPED_TRACE(raw);
    ASSERT_TRUE(SaveRemote(dir_, raw));
    EXPECT_EQ(LoadRemote(dir_), Remote{});
    RemoteLoad load = LoadRemoteReporting(dir_);
    EXPECT_EQ(load.Remote, Remote{});
    ASSERT_TRUE(load.Damage.has_value());
    EXPECT_THAT(load.Damage->text(), ::testing::StartsWith("config: parse remote config: "));
  }
  // A directory where the file should be.
  std::filesystem::remove(dir_ / "remote-config.json");
  std::filesystem::create_directory(dir_ / "remote-config.json");
  EXPECT_EQ(LoadRemote(dir_), Remote{});
  EXPECT_TRUE(LoadRemoteReporting(dir_).Damage.has_value());

  std::filesystem::remove(dir_ / "remote-config.json");
  ASSERT_TRUE(SaveRemote(dir_, R"({"revision": 3})"));
  EXPECT_FALSE(LoadRemoteReporting(dir_).Damage.has_value());
  EXPECT_EQ(LoadRemoteReporting(dir_).Remote.Revision, 3);
}

TEST_F(RemoteFileTest, SaveIntoMissingDirectoryFails) {
  EXPECT_FALSE(SaveRemote(dir_ / "absent", "{}"));
}

}  // namespace
}  // namespace tavrix::config
