#include "ops/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <map>

#include "base/time.h"
#include "config/bootstrap.h"
#include "ops/test_util.h"
#include "platform/fs.h"
#include "spool/spool.h"

namespace tavrix::ops {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_util::ClearSealer;
using testing_util::TempStream;

// Opens nothing: secrets.bin from another machine.
class RefusingSealer : public platform::Sealer {
 public:
  Result<std::string> Seal(std::string_view) override { return Failf("cannot seal"); }
  Result<std::string> Open(std::string_view) override { return Failf("not this machine's"); }
};

// Every entry of a zip by name.
std::map<std::string, std::string> ReadZip(const fs::path& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(path.string().c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(z);
  return out;
}

TEST(RedactSecrets, ValuesOfSecretKeysAndUserPartsOfURLsGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"backend:\n  baseUrl: https://api.example\n  token: abc123\n",
       "backend:\n  baseUrl: https://api.example\n  token: <removed>\n"},
      {"proxy:\n  url: http://bob:pw@127.0.0.1:3128\n  password: \"p w\"\n",
       "proxy:\n  url: http://<removed>@127.0.0.1:3128\n  password: <removed>\n"},
      {"rk7:\n  rk7Password: x\n  pairingCode: ABCD-1234\n  host: till\n",
       "rk7:\n  rk7Password: <removed>\n  pairingCode: <removed>\n  host: till\n"},
      {R"({"revision":3,"sentryDsn":"https://k@o.example/1","agentToken":"t","pollIntervalSeconds":7})",
       R"({"revision":3,"sentryDsn":"<removed>","agentToken":"<removed>","pollIntervalSeconds":7})"},
      {R"({"apiSecret": 12345, "a": "token is a word here"})",
       R"({"apiSecret": "<removed>", "a": "token is a word here"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactSecrets(c.in), c.want);
  }
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "data" / "spool" / "pending");
    fs::create_directories(dir_ / "data" / "spool" / "dead");
    std::ofstream(dir_ / "tavrix.yaml") << "backend:\n  baseUrl: http://127.0.0.1:9\n  proxy: "
                                           "http://user:pr0xy-s3cret@127.0.0.1:3128\n"
                                           "rk7:\n  host: 127.0.0.1\n  port: 15151\n";
    std::ofstream(dir_ / "data" / "remote-config.json")
        << R"({"revision":2,"sentryDsn":"https://dsn-key@o.example/1","logLevel":"DEBUG"})";
    ASSERT_TRUE(config::FileSecretStore(dir_ / "secrets.bin", sealer_)
                    .Save({"cashier", "rk7-Pass-word", "agent-token-xyz", "proxy-user-1",
                           "s3aled-proxy-pw"}));
    // A record that should never have carried the token: the zip still does not.
    std::ofstream(dir_ / "logs" / "tavrix.log")
        << R"({"time":"t","level":"WARN","msg":"check-in failed","error":"401 for agent-token-xyz"})"
        << "\n"
        << R"({"time":"t","level":"WARN","msg":"proxy refused","error":"407 s3aled-proxy-pw"})"
        << "\n";
    std::ofstream(dir_ / "logs" / "tavrix-2027-01-01T00-00-00.000.log") << "older\n";
    spool::Item item{.ID = "orders:v1:o1",
                     .Kind = "orders",
                     .CreatedAt = now_,
                     .Attempts = 4,
                     .LastError = "backend: HTTP 503",
                     .Payload = R"({"guestPhone":"PAYLOAD-ONLY"})"};
    std::ofstream(dir_ / "data" / "spool" / "pending" / spool::FileNameFor(item.ID))
        << spool::MarshalItem(item);
    std::ofstream(dir_ / "data" / "spool" / "dead" / "broken.json") << "{not json";
  }

  DiagnosticsInputs Inputs() {
    DiagnosticsInputs in;
    in.env = {.exe_dir = dir_, .host_name = "till-pc", .sealer = sealer_};
    in.status = {.dir = dir_, .now = now_, .service = status::ServiceState::kStopped};
    in.service_name = "pellar-rk7-tavrix";
    in.service_state = "stopped";
    return in;
  }

  TempDir tmp_{"tavrix-diag"};
  fs::path dir_ = tmp_.path() / "install";
  std::shared_ptr<ClearSealer> sealer_ = std::make_shared<ClearSealer>();
  SysTime now_ = std::chrono::sys_days{std::chrono::year(2027) / 1 / 2};
};

TEST_F(DiagnosticsTest, OneZipWithEverythingASupportEngineerNeedsAndNoSecret) {
  const fs::path zip = tmp_.path() / "out.zip";
  TempStream out;
  ASSERT_TRUE(diagnostics({.out = zip.string()}, Inputs(), out.get()));
  EXPECT_THAT(out.Contents(), HasSubstr("wrote " + zip.string()));

  const auto entries = ReadZip(zip);
  std::vector<std::string> names;
  for (const auto& [name, data] : entries) names.push_back(name);
  EXPECT_THAT(
      names, ::testing::UnorderedElementsAre(
                 "status.json", "status.txt", "config/tavrix.yaml", "config/remote-config.json",
                 "config/secrets.txt", "logs/tavrix.log", "logs/tavrix-2027-01-01T00-00-00.000.log",
                 "spool.txt", "service.txt", "versions.txt"));
  for (const auto& [name, data] : entries) {
    SCOPED_TRACE(name);
    for (std::string_view secret : {"rk7-Pass-word", "agent-token-xyz", "pr0xy-s3cret",
                                    "s3aled-proxy-pw", "dsn-key", "PAYLOAD-ONLY"}) {
      EXPECT_THAT(data, Not(HasSubstr(std::string(secret))));
    }
  }
  EXPECT_THAT(entries.at("status.json"), HasSubstr("\"verdict\""));
  EXPECT_THAT(entries.at("config/tavrix.yaml"), HasSubstr("host: 127.0.0.1"));
  EXPECT_THAT(entries.at("config/remote-config.json"), HasSubstr("\"logLevel\":\"DEBUG\""));
  EXPECT_EQ(entries.at("config/secrets.txt"),
            "secrets.bin: present, " + std::to_string(fs::file_size(dir_ / "secrets.bin")) +
                " bytes\nopens on this machine: yes\nrk7Login: cashier\nrk7Password: set\n"
                "agentToken: set\nproxyUser: proxy-user-1\nproxyPassword: set\n");
  EXPECT_THAT(entries.at("logs/tavrix.log"), HasSubstr("check-in failed"));
  const std::string& spool = entries.at("spool.txt");
  EXPECT_THAT(spool, HasSubstr("pending: 1 files\n  " + spool::FileNameFor("orders:v1:o1")));
  EXPECT_THAT(spool, HasSubstr(" kind=orders queued=2027-01-02T00:00:00Z attempts=4 "
                               "lastError=backend: HTTP 503\n"));
  EXPECT_THAT(spool, HasSubstr("dead: 1 files\n  broken.json 9 bytes (damaged: "));
  EXPECT_EQ(entries.at("service.txt"), "name: pellar-rk7-tavrix\nstate: stopped\n");
  EXPECT_THAT(entries.at("versions.txt"), HasSubstr("agent: 0.8.0"));
}

TEST_F(DiagnosticsTest, SecretsThatDoNotOpenAreReportedAndAnUnwritableZipFails) {
  std::ofstream(dir_ / "secrets.bin") << "garbage";
  DiagnosticsInputs in = Inputs();
  in.env.sealer = std::make_shared<RefusingSealer>();
  const fs::path zip = tmp_.path() / "out.zip";
  TempStream out;
  ASSERT_TRUE(diagnostics({.out = zip.string()}, in, out.get()));
  EXPECT_THAT(ReadZip(zip).at("config/secrets.txt"), HasSubstr("opens on this machine: no ("));

  Status st =
      diagnostics({.out = (tmp_.path() / "no-such-folder" / "x.zip").string()}, in, out.get());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("x.zip"));
}

}  // namespace
}  // namespace tavrix::ops
