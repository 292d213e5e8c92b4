#include "update/stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log_testing.h"
#include "base/pacing.h"
#include "base/temp_dir_testing.h"
#include "base/wait_testing.h"
#include "platform/env_testing.h"
#include "platform/fs.h"
#include "platform/mode_testing.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/testing/fault_fs.h"
#include "sim/backend/proxy.h"
#include "test_release_key_testing.h"
#include "update/stage_internal.h"

namespace tavrix::update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kVersion = "0.9.0";

// Reads in binary mode so that archives and executables compare byte for byte. A file that cannot
// be opened gives an empty string, which lets callers poll for content.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives lowercase hex, 64 characters for SHA-256; the `02` pads a small byte, so 5 becomes "05"
// and the length stays fixed.
std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string Upper(std::string s) {
  // The cast to unsigned char matters: std::toupper is undefined for a negative value, which a
  // plain char may hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The stand-in release executable, built beside this test program.
fs::path FakeRelease() {
#ifdef _WIN32
  return platform::ExecutableDir() / "update_fake_release.exe";
#else
  return platform::ExecutableDir() / "update_fake_release";
#endif
}

struct Entry {
  std::string name;  // ending in "/": a folder
  // Not looked at when the name marks a folder.
  std::string data;
};

// A zip archive holding `entries` in order.
std::string MakeZip(const std::vector<Entry>& entries) {
  // libzip writes to a file here, so the archive is made in a temporary folder and read back
  // before that folder goes away.
  TempDir tmp("zip");
  const fs::path path = tmp.path() / "a.zip";
  int code = 0;
  zip_t* za = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(za, nullptr) << "zip_open " << code;
  if (za == nullptr) return {};
  for (const Entry& e : entries) {
    if (e.name.ends_with('/')) {
      EXPECT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
      continue;
    }
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // `entries` must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    EXPECT_GE(zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
  }
  // The archive reaches the disk here; reading `path` any earlier would not give it.
  EXPECT_EQ(zip_close(za), 0);
  return ReadAll(path);
}

// A release archive whose executable, in a folder and with its name in other letter case, is
// the stand-in program; a few other entries come first, among them a folder with the
// executable's name.
std::string ReleaseZip(std::string extra = {}) {
  std::string exe = ReadAll(FakeRelease());
  EXPECT_FALSE(exe.empty()) << FakeRelease();
  // The same-named folder comes first so that a search which forgets to skip folders hits it
  // before the real entry. `extra` only lengthens the example file, to make one archive larger
  // than another.
  return MakeZip({{std::string(kExecutableName) + "/", ""},
                  {"tavrix-0.9.0/", ""},
                  {"tavrix-0.9.0/README.txt", "read me"},
                  {"tavrix-0.9.0/tavrix.conf.example", "x=1" + extra},
                  {"tavrix-0.9.0/bin/" + Upper(std::string(kExecutableName)), exe}});
}

// Fixture with a live server on its own thread. Tests publish files from the test thread while the
// server reads them, so both sides go through `mu_`. Nothing creates the data folder in advance,
// which lets a test prove that staging wrote nothing.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetEnv("TAVRIX_FAKE_VERSION", std::string(kVersion));
    // One handler answers for all paths and looks them up at request time, so a test can add,
    // replace or remove files while the server runs. Unknown paths count as hits too, as do
    // signature requests.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_;
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      // The 90 seconds are what the Retry-After test expects to find on the error.
      if (res.status == 429) res.set_header("Retry-After", "90");
      res.set_content(it->second.second, "application/zip");
    });
    // Binding comes before the thread starts, so the port is known here and URLs can be built as
    // soon as SetUp returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waiting for the loop to run means that stop() in TearDown meets a running server, not one
    // still starting.
    ASSERT_TRUE(WaitUntil([this] { return server_.is_running(); }))
        << "the test server never started";
  }

  void TearDown() override {
    // stop() makes the listening call return, and only then can join() finish. The thread must be
    // joined before the fixture is destroyed, because destroying a joinable std::thread ends the
    // program.
    server_.stop();
    thread_.join();
    platform::UnsetEnv("TAVRIX_FAKE_VERSION");
  }

  // Serves `body` with `status` at `path` and, beside it, its signature for kVersion by the
  // test key; gives its URL.
  std::string Serve(const std::string& path, std::string body, int status = 200) {
    // The signature has to be made first: the next line moves `body` away.
    ServeSignature(path, SignedBy(std::string(test_keys::kTestReleaseKey), kVersion, body));
    return ServeFile(path, std::move(body), status);
  }
  // Publishes the file without a signature; a second call for the same path replaces the first.
  std::string ServeFile(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    files_[path] = {status, std::move(body)};
    return Url(path);
  }
  // Serves `sig` as the signature of the archive at `path`; an empty one is taken away.
  void ServeSignature(const std::string& path, std::string sig, int status = 200) {
    // The signature sits in the archive's folder: "/r.zip" gives "/release.sig", "/dev/tavrix.zip"
    // gives "/dev/release.sig". Two archives in one folder therefore share a signature, and the
    // one served last wins.
    const std::string at = path.substr(0, path.rfind('/')) + "/release.sig";
    // Only an empty signature with status 200 means removal; with another status, an empty body is
    // still served as that error.
    if (sig.empty() && status == 200) {
      // The lock is held in this branch alone, because ServeFile below takes the same mutex, which
      // is not recursive.
      std::lock_guard lock(mu_);
      files_.erase(at);
      return;
    }
    ServeFile(at, std::move(sig), status);
  }
  // Signs the version together with the body's digest, so changing either one spoils the
  // signature. A signing failure marks the test failed and gives an empty string.
  static std::string SignedBy(const std::string& key, std::string_view version,
                              std::string_view body) {
    auto sig = SignRelease(key, version, Sha256Hex(body));
    EXPECT_TRUE(sig) << sig.error().text();
    return sig.value_or("");
  }
  std::string Url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int Hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

  // A subfolder that the fixture does not create, so its mere existence shows that staging got as
  // far as writing.
  fs::path Data() const { return tmp_.path() / "data"; }
  fs::path Archive() const { return internal::StagingDir(Data(), kVersion) / "release.zip"; }

  // Stages with the test key as the one key trusted.
  Result<fs::path> Run(std::string_view url, std::string_view sha256,
                       std::string_view version = kVersion) {
    // Hands in the test key's trust, with the real size cap and the machine's file system; tests
    // that need another cap or trust call StageWith themselves.
    return internal::StageWith(std::stop_token(), Data(), log_, version, url, sha256, TestTrust(),
                               kMaxReleaseBytes, platform::RealFileSystem());
  }
  // If the key does not parse, the test is marked failed and goes on with an empty key instead of
  // dereferencing an error.
  static ReleaseTrust TestTrust() {
    auto key = ParsePublicKey(test_keys::kTestReleasePublicKey);
    EXPECT_TRUE(key);
    return ReleaseTrust{{key.value_or(PublicKey{})}, false};
  }
  // Every file under the data folder, relative to it.
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> out;
    // Iterating a folder that does not exist would throw; no data folder counts as no files.
    if (!fs::exists(Data())) return out;
    for (const auto& e : fs::recursive_directory_iterator(Data())) {
      // Folders are left out, so an emptied staging folder gives an empty list.
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), Data()).generic_string());
    }
    return out;
  }

  TempDir tmp_{"stage"};
  // Shared with the logger below, and so declared before it. Records pile up for the whole test,
  // so a loop over cases also sees those of earlier rounds.
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  log::Logger log_{logs_};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards `files_` and `hits_`, which the server's threads and the test thread both touch.
  std::mutex mu_;
  // Status and body by request path.
  std::map<std::string, std::pair<int, std::string>> files_;
  int hits_ = 0;
};

TEST_F(StageTest, StagesAVerifiedExecutableFromAFolderOfTheArchive) {
  const std::string zip = ReleaseZip();
  const std::string sha = Sha256Hex(zip);
  // The pinned digest may come in capitals.
  auto staged = Run(Serve("/r.zip", zip), Upper(sha));
  ASSERT_TRUE(staged) << staged.error().text();

  EXPECT_EQ(*staged, internal::StagingDir(Data(), kVersion) / kExecutableName);
  // Byte equality also shows that the file entry was taken, not the folder of the same name, and
  // that the capitals in its name did not matter.
  EXPECT_EQ(ReadAll(*staged), ReadAll(FakeRelease()));
  // Success keeps the archive beside the executable.
  EXPECT_EQ(ReadAll(Archive()), zip);
  platform::testing::ExpectMode(Archive(), 0600);
  platform::testing::ExpectMode(*staged, 0700);
  platform::testing::ExpectMode(internal::StagingDir(Data(), kVersion), 0700);

  auto recs = logs_->WithMessage("release downloaded and verified");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(log::FindAttr(recs[0], "version")->Text(), kVersion);
  // The digest was pinned in capitals, yet the record carries it in lowercase.
  EXPECT_EQ(log::FindAttr(recs[0], "sha256")->Text(), sha);
}

TEST_F(StageTest, TheReleaseComesThroughTheConfiguredProxy) {
  sim::ForwardProxy proxy;
  ASSERT_TRUE(proxy.Start());
  const std::string zip = ReleaseZip();
  const std::string url = Serve("/r.zip", zip);
  // Calls Stage itself, so the signature made with the test key must pass the keys of the build
  // under test.
  auto staged = Stage(std::stop_token(), Data(), log_, kVersion, url, Sha256Hex(zip),
                      platform::RealFileSystem(), {proxy.URL(), "", ""});
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(ReadAll(Archive()), zip);
  EXPECT_EQ(proxy.RequestsTo(url.substr(url.find("127.0.0.1"))).size(), 1u);
}

TEST_F(StageTest, StagingTheSameVersionAgainReplacesArchiveAndExecutable) {
  // The first archive is the larger one, so a file that is not truncated would keep its tail.
  const std::string first = ReleaseZip(std::string(20000, 'p'));
  const std::string second = ReleaseZip();
  // Guards the premise: with a second archive at least as long, a missing truncation would go
  // unnoticed.
  ASSERT_GT(first.size(), second.size());
  ASSERT_TRUE(Run(Serve("/1.zip", first), Sha256Hex(first)));

  // An executable left from before with other content and mode is replaced too.
  const fs::path exe = internal::StagingDir(Data(), kVersion) / kExecutableName;
  std::ofstream(exe, std::ios::binary | std::ios::trunc) << "stale";
  // This is mode 0744, unlike the 0700 expected below, so a mode applied only when the file is
  // first created would show.
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  // Served only now, because "/2.zip" shares "/release.sig" with "/1.zip" and would have replaced
  // the first archive's signature.
  auto staged = Run(Serve("/2.zip", second), Sha256Hex(second));
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(ReadAll(Archive()), second);
  EXPECT_EQ(ReadAll(*staged), ReadAll(FakeRelease()));
  platform::testing::ExpectMode(Archive(), 0600);
  platform::testing::ExpectMode(*staged, 0700);
}

TEST_F(StageTest, FailuresSayWhatWentWrongAndWhetherARetryMayHelp) {
  const std::string good = ReleaseZip();
  // Near misses on purpose: one name starts with "tavrix-" and one is the executable's name with
  // ".old" added, so a prefix match would wrongly accept them.
  const std::string no_exe = MakeZip(
      {{"bin/", ""}, {"bin/tavrix-helper", "x"}, {std::string(kExecutableName) + ".old", "x"}});
  const std::string not_runnable =
      MakeZip({{std::string(kExecutableName), "this is not a program\n"}});
  // Starts with the two letters that real zip files start with, so a check of those alone would
  // not catch it.
  const std::string not_zip = "PK but not really a zip archive";
  // Well formed, 64 hex digits, so the failure comes from the comparison and not from the digest's
  // shape.
  const std::string wrong_sha(64, 'a');

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string sha256;  // empty: the body's
    std::string fake_version;
    std::vector<std::string> texts;
    bool transient;
    // Whether release.zip is still there afterwards: a bad status or digest leaves none, while
    // failures from unpacking onwards keep it.
    bool archive_kept;
  };
  // The rows fail at successive steps: transfer, digest, unpacking, running. The "0.8.0 " row has
  // a trailing space that the expected text lacks, so the program's output is trimmed before it is
  // compared and quoted.
  const std::vector<Case> cases = {
      {"unavailable", good, 503, "", "0.9.0", {"download release: HTTP 503"}, true, false},
      {"not found", good, 404, "", "0.9.0", {"download release: HTTP 404"}, true, false},
      {"digest mismatch",
       good,
       200,
       wrong_sha,
       "0.9.0",
       {fmt::format("sha256 mismatch: downloaded {}, command pinned {}", Sha256Hex(good),
                    wrong_sha)},
       false,
       false},
      {"no executable",
       no_exe,
       200,
       "",
       "0.9.0",
       {fmt::format("release zip contains no {}", kExecutableName)},
       false,
       true},
      {"not a zip", not_zip, 200, "", "0.9.0", {"open release zip: "}, false, true},
      {"does not run",
       not_runnable,
       200,
       "",
       "0.9.0",
       {"staged binary does not run: "},
       false,
       true},
      {"wrong version",
       good,
       200,
       "",
       "0.8.0 ",
       {"staged binary reports version \"0.8.0\", expected \"0.9.0\""},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh start, an archive kept by the previous case would falsify the `archive_kept`
    // check.
    fs::remove_all(Data());
    // The staged program inherits this process's environment, so the variable must be set before
    // staging; TearDown removes it.
    platform::SetEnv("TAVRIX_FAKE_VERSION", c.fake_version);
    const std::string sha = c.sha256.empty() ? Sha256Hex(c.body) : c.sha256;
    std::string path = "/" + c.name;
    std::replace(path.begin(), path.end(), ' ', '-');
    // Serve signs the very body it publishes, so the signature is good and cases past the digest
    // check reach the step they name.
    auto staged = Run(Serve(path, c.body, c.status), sha);
    ASSERT_FALSE(staged);
    for (const std::string& t : c.texts) EXPECT_THAT(staged.error().text(), HasSubstr(t));
    EXPECT_EQ(IsTransient(staged.error()), c.transient) << staged.error().text();
    EXPECT_EQ(fs::exists(Archive()), c.archive_kept);
  }
}

// Whatever is wrong with a release's signature, it is refused for good before anything is
// taken out of the archive: nothing but the (emptied) staging folder is left, so nothing was
// unpacked or run.
TEST_F(StageTest, AReleaseWithoutAGoodSignatureIsRefusedBeforeAnythingIsUnpacked) {
  const std::string zip = ReleaseZip();
  const std::string test_key(test_keys::kTestReleaseKey);
  // Makes a fresh Ed25519 key in the form SignRelease takes, base64 of the DER private key. Its
  // signatures are valid in themselves but come from a key outside the trust.
  auto other_key = [] {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    unsigned char der[128];
    unsigned char* p = der;
    // i2d_PrivateKey moves `p` past what it wrote, so `der` is kept as the start for the encoding
    // below.
    const int n = i2d_PrivateKey(raw, &p);
    EVP_PKEY_free(raw);
    // EVP_EncodeBlock adds a terminating NUL, hence the extra byte; resizing to the returned
    // length drops it. For 48 bytes: 4 * (50 / 3) + 1 = 65, then 64.
    std::string b64(4 * ((n + 2) / 3) + 1, '\0');
    b64.resize(
        static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, n)));
    return b64;
  }();
  std::string flipped = SignedBy(test_key, kVersion, zip);
  // The searched text is 13 characters long, so adding 14 lands on the second character of the
  // signature's value.
  const size_t at = flipped.find("\"signature\":\"") + 14;
  // Swaps in a different letter whatever was there. The file stays readable, so the failure is one
  // of verification and not of parsing.
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name, sig;
    int status;
    std::string text;
    bool transient;
  };
  // An empty `sig` with status 200 is not published, so the server answers 404, and a missing
  // signature is final. A 503 may pass and is transient. The archive differs: there even a 404 is
  // transient.
  const std::vector<Case> cases = {
      {"bad", flipped, 200, "release signature does not verify with key ", false},
      {"another key's", SignedBy(other_key, kVersion, zip), 200, "release signature by key ",
       false},
      {"another version's", SignedBy(test_key, "0.9.1", zip), 200,
       "release signature is for version \"0.9.1\", not \"0.9.0\"", false},
      {"another archive's", SignedBy(test_key, kVersion, zip + "x"), 200,
       "release signature is for the archive ", false},
      {"missing", "", 200, "release signature missing: ", false},
      {"unreadable", "<html>", 200, "release signature unreadable: ", false},
      {"unavailable for now", "x", 503, "release signature: download ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Data());
    std::string path = "/" + c.name + "/tavrix.zip";
    // The case name becomes a folder in the URL, so spaces and apostrophes turn into hyphens; each
    // case thus has a signature address of its own.
    std::replace_if(
        path.begin(), path.end(), [](char ch) { return ch == ' ' || ch == '\''; }, '-');
    // ServeFile and not Serve, which would publish a good signature beside the archive.
    const std::string url = ServeFile(path, zip);
    ServeSignature(path, c.sig, c.status);
    auto staged = Run(url, Sha256Hex(zip));
    ASSERT_FALSE(staged);
    EXPECT_THAT(staged.error().text(), ::testing::StartsWith(c.text));
    EXPECT_EQ(IsTransient(staged.error()), c.transient);
    // Holds for the transient case too: the archive is removed even when only the signature's
    // download failed.
    EXPECT_THAT(DataFiles(), ::testing::IsEmpty());
    EXPECT_TRUE(logs_->WithMessage("release downloaded and verified").empty());
  }
}

// A development build that allows unsigned releases installs one that has no signature, and
// says so; a signature that is there must still verify.
TEST_F(StageTest, ADevelopmentBuildTakesAnUnsignedReleaseButNoBadOne) {
  const std::string zip = ReleaseZip();
  ReleaseTrust dev = TestTrust();
  // Excuses an absent signature only; the second half of the test shows that one which is present
  // is still judged.
  dev.allow_unsigned = true;
  const std::string url = ServeFile("/dev/tavrix.zip", zip);
  auto staged = internal::StageWith(std::stop_token(), Data(), log_, kVersion, url, Sha256Hex(zip),
                                    dev, kMaxReleaseBytes, platform::RealFileSystem());
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(
      logs_->WithMessage("release is unsigned — installed only because this is a development build")
          .size(),
      1u);

  // The archive and its URL stay the same; a signature for 0.9.1 now appears beside it, and that
  // alone turns success into refusal.
  ServeSignature("/dev/tavrix.zip",
                 SignedBy(std::string(test_keys::kTestReleaseKey), "0.9.1", zip));
  auto refused = internal::StageWith(std::stop_token(), Data(), log_, kVersion, url, Sha256Hex(zip),
                                     dev, kMaxReleaseBytes, platform::RealFileSystem());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), ::testing::StartsWith("release signature is for version"));
}

// The signature is found beside the archive, whatever query the archive's address carries.
TEST(SignatureURLTest, TheSignatureSitsBesideTheArchive) {
  // The query's "a/b" holds a slash that must not pass for the last path separator, and in the
  // address without a path the "//" after the scheme must not either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/r/0.9.0/tavrix.zip", "https://h/r/0.9.0/release.sig"},
      {"https://h/r/0.9.0/tavrix.zip?sig=a/b#frag", "https://h/r/0.9.0/release.sig"},
      {"http://127.0.0.1:80/tavrix.zip", "http://127.0.0.1:80/release.sig"},
      {"http://127.0.0.1:80", "http://127.0.0.1:80/release.sig"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(SignatureURL(url), want) << url;
}

TEST_F(StageTest, AnUnreachableServerIsTransient) {
  // A port that was just given up: nothing listens there.
  int port = 0;
  {
    httplib::Server gone;
    port = gone.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread t([&] { gone.listen_after_bind(); });
    ASSERT_TRUE(WaitUntil([&] { return gone.is_running(); }));
    gone.stop();
    t.join();
  }
  // The digest is a placeholder of valid shape; the transfer fails before there is anything to
  // compare.
  auto staged = Run(fmt::format("http://127.0.0.1:{}/r.zip", port), std::string(64, 'a'));
  ASSERT_FALSE(staged);
  EXPECT_THAT(staged.error().text(), HasSubstr("download release: "));
  EXPECT_TRUE(IsTransient(staged.error())) << staged.error().text();
}

// A busy release server's Retry-After reaches the command, which keeps it for the next try.
TEST_F(StageTest, ABusyServersRetryAfterRidesOnTheTransientError) {
  auto staged = Run(Serve("/busy.zip", "", 429), std::string(64, 'a'));
  ASSERT_FALSE(staged);
  // The exact match shows that the delay travels as a detail of the error and adds nothing to its
  // text.
  EXPECT_EQ(staged.error().text(), "download release: HTTP 429");
  EXPECT_TRUE(IsTransient(staged.error()));
  EXPECT_EQ(RetryAfterOf(staged.error()), std::chrono::seconds(90));
}

TEST_F(StageTest, AStagingFolderThatCannotBeMadeIsTransient) {
  // A regular file at this path makes creating folders beneath it fail.
  std::ofstream(Data()) << "a file where the data folder should be";
  auto staged = Run(Serve("/r.zip", "x"), std::string(64, 'a'));
  ASSERT_FALSE(staged);
  EXPECT_THAT(staged.error().text(), HasSubstr("create staging dir: "));
  EXPECT_TRUE(IsTransient(staged.error()));
  // The folder is made before the first request, so the server is not bothered in vain.
  EXPECT_EQ(Hits(), 0);
}

TEST_F(StageTest, AReleaseOverTheCapIsRefusedAndTheExecutableIsCutAtIt) {
  // One byte over the cap of 100 used below.
  const std::string body(101, 'z');
  auto over = internal::StageWith(std::stop_token(), Data(), log_, kVersion, Serve("/big", body),
                                  Sha256Hex(body), TestTrust(), 100, platform::RealFileSystem());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "release exceeds 100 bytes — refusing");
  EXPECT_FALSE(IsTransient(over.error()));

  // An archive of exactly the cap passes; the entry it holds, longer than the cap, is cut.
  const std::string zip = MakeZip({{std::string(kExecutableName), std::string(50000, 'Z')}});
  // 50000 equal letters compress to far less than 50000 bytes, so a cap equal to the archive's
  // size admits the archive and is still shorter than its entry.
  const auto cap = static_cast<int64_t>(zip.size());
  auto at_cap = internal::StageWith(std::stop_token(), Data(), log_, kVersion, Serve("/cap", zip),
                                    Sha256Hex(zip), TestTrust(), cap, platform::RealFileSystem());
  ASSERT_FALSE(at_cap);  // the cut entry is no program
  EXPECT_THAT(at_cap.error().text(), HasSubstr("staged binary does not run: "));
  EXPECT_EQ(ReadAll(Archive()), zip);
  EXPECT_EQ(fs::file_size(internal::StagingDir(Data(), kVersion) / kExecutableName),
            static_cast<uintmax_t>(cap));
}

// The archive and the executable go through the file system handed in: a disk that fills
// while the archive is written may pass on a retry, one that fills while the executable is
// unpacked is final, and on a disk that works the executable lands there whole.
TEST_F(StageTest, TheFilesAreWrittenOnTheGivenFileSystem) {
  const std::string zip = ReleaseZip();
  const std::string url = Serve("/r.zip", zip);
  // A root that does not exist on the machine, so anything that bypassed the given file system
  // would fail or be seen by the fs::exists check below.
  const fs::path data = "/no-such-root/data";
  const fs::path exe = internal::StagingDir(data, kVersion) / kExecutableName;
  struct Case {
    std::string name;
    std::string failing_part;  // a write to a path holding it fails with ENOSPC; empty: none
    std::string text;
    bool transient;
  };
  const std::vector<Case> cases = {
      {"archive", "release.zip", "download release: write ", true},
      {"executable", std::string(kExecutableName),
       fmt::format("unpack {}: write ", kExecutableName), false},
      // The check runs the executable from the machine's disk, where it is not.
      {"none", "", "staged binary does not run: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FaultFs fsys;
    // The match is by part of the path. The archive's path does not contain the executable's name,
    // so in the second case the archive is written normally and only the unpacking fails.
    if (!c.failing_part.empty()) fsys.FailPath(platform::FsOp::kWrite, c.failing_part, ENOSPC);
    auto staged = Stage(std::stop_token(), data, log_, kVersion, url, Sha256Hex(zip), fsys);
    ASSERT_FALSE(staged);
    EXPECT_THAT(staged.error().text(), HasSubstr(c.text));
    EXPECT_EQ(IsTransient(staged.error()), c.transient) << staged.error().text();
    EXPECT_FALSE(fs::exists(data)) << "written on the machine's disk";
    if (c.failing_part.empty()) {
      // Reads from the substitute file system: the run failed, but the unpacked file is there,
      // complete and with its mode.
      EXPECT_EQ(fsys.Read(exe).value_or(""), ReadAll(FakeRelease()));
      EXPECT_EQ(fsys.ModeOf(exe), 0700u);
    }
  }
}

TEST_F(StageTest, UnsafeInputsAreRefusedBeforeAnythingIsWritten) {
  // Nothing is published at this address; a case that got as far as a request would show in
  // Hits().
  const std::string url = Url("/r.zip");
  const std::string sha(64, 'a');
  struct Case {
    std::string version, url, sha256, text;
  };
  // "httpx" catches a check that looks only for the prefix "http", and the address without a
  // scheme catches one that assumes there is one. In the backslash row the expected text doubles
  // the backslash, because the error quotes the version with escapes.
  const std::vector<Case> cases = {
      {"", url, sha, "version \"\" is not a plain name"},
      {".", url, sha, "version \".\" is not a plain name"},
      {"..", url, sha, "version \"..\" is not a plain name"},
      {"../x", url, sha, "version \"../x\" is not a plain name"},
      {"1.0/evil", url, sha, "version \"1.0/evil\" is not a plain name"},
      {"1.0\\evil", url, sha, "version \"1.0\\\\evil\" is not a plain name"},
      {"C:1.0", url, sha, "version \"C:1.0\" is not a plain name"},
      {"0.9.0", "", sha, "release 0.9.0 has no url/sha256 to verify against"},
      {"0.9.0", url, "", "release 0.9.0 has no url/sha256 to verify against"},
      {"0.9.0", "ftp://127.0.0.1/r.zip", sha,
       "release 0.9.0 download address must be http or https"},
      {"0.9.0", "file:///etc/passwd", sha, "release 0.9.0 download address must be http or https"},
      {"0.9.0", "127.0.0.1/r.zip", sha, "release 0.9.0 download address must be http or https"},
      {"0.9.0", "httpx://127.0.0.1/r.zip", sha,
       "release 0.9.0 download address must be http or https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.url);
    auto staged = Run(c.url, c.sha256, c.version);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), c.text);
    EXPECT_FALSE(IsTransient(staged.error()));
    EXPECT_FALSE(fs::exists(Data())) << "something was written";
  }
  EXPECT_EQ(Hits(), 0);
}

TEST_F(StageTest, TheSchemeIsMatchedIgnoringLetterCase) {
  const std::string zip = ReleaseZip();
  Serve("/r.zip", zip);
  const std::string url = Url("/r.zip");
  auto staged = Run("HTTP" + url.substr(4), Sha256Hex(zip));
  ASSERT_TRUE(staged) << staged.error().text();
}

TEST(PlainVersionTest, AcceptsNamesThatStayInOneFolder) {
  // "..." and "a..b" are ordinary names: only "." and ".." as a whole are special, so a search for
  // ".." inside the version would refuse too much.
  for (const char* v : {"0.9.0", "1.2.3-rc.1+build.5", "v2", "...", "a..b"}) {
    EXPECT_TRUE(checkPlainVersion(v)) << v;
  }
}

TEST(SpawnApplyTest, StartFailuresAreReported) {
  TempDir tmp;
  auto log = log::Logger();
  // The data folder does not exist yet, but the error names the start and not the log, so
  // SpawnApply makes the folder it needs.
  auto missing = SpawnApply(tmp.path() / "no-such-program", tmp.path() / "tavrix",
                            tmp.path() / "data", "0.9.0", log);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("start applier: "));

  // A file where the update folder should be: the log cannot be opened.
  ASSERT_TRUE(platform::MakeDirs(tmp.path() / "data2"));
  std::ofstream(tmp.path() / "data2" / "update") << "x";
  // The program given here does exist, which leaves the log as the thing that fails.
  auto no_log =
      SpawnApply(FakeRelease(), tmp.path() / "tavrix", tmp.path() / "data2", "0.9.0", log);
  ASSERT_FALSE(no_log);
  EXPECT_THAT(no_log.error().text(), HasSubstr("open applier log: "));
}

#ifndef _WIN32
// A program that records its arguments, one a line, and says something on standard output.
fs::path ArgRecorder(const fs::path& dir, const fs::path& out) {
  const fs::path script = dir / "recorder.sh";
  // The arguments go to a ".tmp" file that is then renamed, so once `out` exists it is complete
  // and the waiting test cannot read half of it. The single quotes keep paths with spaces whole.
  // The echo comes after the rename, so the log line may lag behind `out`.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << ".tmp'\nmv '"
                        << out.string() << ".tmp' '" << out.string() << "'\necho applier-ran\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(SpawnApplyTest, StartsTheApplierWithExactlyItsArgumentsAndAppendsToItsLog) {
  TempDir tmp;
  // The spaces here and in `target` show that each path arrives as one argument and is not split.
  const fs::path data = tmp.path() / "my data";
  const fs::path target = tmp.path() / "bin dir" / "tavrix";
  const fs::path log_path = internal::ApplierLogPath(data, "0.9.0");
  EXPECT_EQ(log_path, data / "update" / "apply-0.9.0.log");

  struct Case {
    std::optional<Duration> wait;
    std::vector<std::string> tail;
  };
  // The wait is passed in whole seconds, rounded down: 180900 ms becomes "180s".
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {std::chrono::seconds(225), {"--health-wait", "225s"}},
      {std::chrono::milliseconds(180900), {"--health-wait", "180s"}},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(runs);
    // A new file for each run, so the wait below cannot be satisfied by an earlier run's output.
    const fs::path out = tmp.path() / fmt::format("args-{}", runs);
    auto logs = std::make_shared<log::CaptureHandler>();
    ASSERT_TRUE(
        SpawnApply(ArgRecorder(tmp.path(), out), target, data, "0.9.0", log::Logger(logs), c.wait));
    ++runs;
    // The applier is detached and SpawnApply does not wait for it, so its output has to be polled
    // for.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(out); })) << "the applier never ran";

    std::vector<std::string> want = {
        "apply-update", "--target",    target.string(),
        "--data-dir",   data.string(), "--version",
        "0.9.0",        "--pid",       std::to_string(platform::CurrentProcessId())};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    std::string want_text;
    for (const auto& a : want) want_text += a + "\n";
    EXPECT_EQ(ReadAll(out), want_text);

    auto recs = logs->WithMessage("applier started");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(log::FindAttr(recs[0], "version")->Text(), "0.9.0");
    EXPECT_EQ(log::FindAttr(recs[0], "log")->Text(), log_path.string());
    EXPECT_NE(log::FindAttr(recs[0], "pid")->Text(), "0");
  }
  // Every run's output was appended to the same log, which only its owner may read.
  const std::string applier_ran = "applier-ran\n";
  // Three runs of 12 bytes make 36; the 3 must follow the number of cases above. A log truncated
  // at each start would stay at 12 and time out.
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(log_path).size() == 3 * applier_ran.size(); }))
      << ReadAll(log_path);
  platform::testing::ExpectMode(log_path, 0600);
}
#endif

}  // namespace
}  // namespace tavrix::update
