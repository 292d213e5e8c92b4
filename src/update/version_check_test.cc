#include "update/version_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock_testing.h"
#include "base/log_testing.h"
#include "base/wait_testing.h"
#include "sim/backend/proxy.h"
#include "test_release_key_testing.h"
#include "update/signature.h"

namespace tavrix::update {
namespace {

using namespace std::chrono_literals;

// A release server with one programmable manifest.
class VersionCheckTest : public ::testing::Test {
 protected:
  struct Seen {
    std::string method;
    bool has_authorization = false;
    bool has_cookie = false;
  };

  void SetUp() override {
    server_.Get(
        "/releases/manifest.json", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          seen_.push_back({req.method, req.has_header("Authorization"), req.has_header("Cookie")});
          // A check that takes manual time: the clock moves while the request is served.
          if (!check_takes_.empty()) {
            clock_.manual.Advance(check_takes_.front());
            check_takes_.erase(check_takes_.begin());
          }
          res.status = status_;
          if (!retry_after_.empty()) res.set_header("Retry-After", retry_after_);
          res.set_content(body_, "application/json");
        });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(WaitUntil([this] { return server_.is_running(); }))
        << "the test server never started";
  }

  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/releases/manifest.json";
  }

  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  VersionChecker::Deps Deps(std::string url, Duration interval = {}) {
    return {.manifest_url = std::move(url),
            .version = "0.8.0",
            .interval = interval,
            .log = log::Logger(logs_),
            .clock = clock_};
  }

  RecordingClock clock_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 404;
  std::string retry_after_;
  std::string body_;
  std::vector<Seen> seen_;
  std::vector<Duration> check_takes_;
};

std::string AttrText(const log::Record& r, std::string_view key) {
  const log::Value* v = log::FindAttr(r, key);
  return v == nullptr ? "<absent>" : v->Text();
}

TEST_F(VersionCheckTest, OneCheckLogsOnlyWhatTheManifestCallsFor) {
  const std::string big = R"({"version":"9.0.0","pad":")" + std::string(1048576, 'x') + R"("})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> stale_latest;  // the stale warning with this `latest`
    std::optional<std::string> unparsable;    // the unparsable warning
    std::optional<long> debug_status;         // the fetch-failed Debug with this `status`
  };
  const Case cases[] = {
      {"newer", 200, R"({"version":"0.9.1","sha256":"ab","url":"https://x/y.zip"})", "0.9.1"},
      {"equal", 200, R"({"version":"0.8.0"})"},
      {"equal, written differently", 200, R"({"version":"v0.8"})"},
      {"older", 200, R"({"version":"0.7.9"})"},
      {"only latestVersion, newer", 200, R"({"latestVersion":"1.0.0"})", "1.0.0"},
      {"empty version, latestVersion newer", 200, R"({"version":"","latestVersion":"0.10"})",
       "0.10"},
      {"version wins over latestVersion", 200, R"({"version":"0.8.0","latestVersion":"2.0"})"},
      {"no version at all", 200, R"({"url":"https://x/y.zip"})"},
      {"not JSON", 200, "<html>gateway</html>", std::nullopt, "unparsable"},
      {"more than 1 MiB", 200, big, std::nullopt, "unparsable"},
      {"not found", 404, R"({"version":"9.0.0"})", std::nullopt, std::nullopt, 404},
      {"server error", 503, "", std::nullopt, std::nullopt, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    Serve(c.status, c.body);
    VersionChecker checker(Deps(URL()));
    checker.checkOnce(std::stop_token());

    const auto records = logs_->Records();
    size_t want = 0;
    if (c.stale_latest) {
      // These manifests carry no signature: the newer release is reported as unsigned.
      want += 2;
      auto unsigned_release = logs_->WithMessage("release manifest names an unsigned release");
      ASSERT_EQ(unsigned_release.size(), 1u);
      EXPECT_EQ(unsigned_release[0].level, log::kWarn);
      EXPECT_EQ(AttrText(unsigned_release[0], "version"), *c.stale_latest);
      EXPECT_EQ(AttrText(unsigned_release[0], "manifest"), URL());
      auto stale = logs_->WithMessage("tavrix version is stale — a newer release is published");
      ASSERT_EQ(stale.size(), 1u);
      EXPECT_EQ(stale[0].level, log::kWarn);
      EXPECT_EQ(AttrText(stale[0], "version"), "0.8.0");
      EXPECT_EQ(AttrText(stale[0], "latest"), *c.stale_latest);
      EXPECT_EQ(AttrText(stale[0], "manifest"), URL());
    }
    if (c.unparsable) {
      ++want;
      auto bad = logs_->WithMessage("version manifest unparsable");
      ASSERT_EQ(bad.size(), 1u);
      EXPECT_EQ(bad[0].level, log::kWarn);
      EXPECT_NE(log::FindAttr(bad[0], "error"), nullptr);
    }
    if (c.debug_status) {
      ++want;
      auto failed = logs_->WithMessage("version manifest fetch failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].level, log::kDebug);
      EXPECT_EQ(AttrText(failed[0], "status"), std::to_string(*c.debug_status));
      EXPECT_EQ(log::FindAttr(failed[0], "error"), nullptr);
    }
    EXPECT_EQ(records.size(), want);
  }

  // Every fetch was a plain GET without credentials.
  for (const Seen& s : SeenRequests()) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_FALSE(s.has_authorization);
    EXPECT_FALSE(s.has_cookie);
  }
}

// A newer release whose manifest signature verifies is only stale news; one signed for another
// version or digest, or by a key this build does not trust, is reported too, since this build
// would refuse it.
TEST_F(VersionCheckTest, ANewerReleaseWhoseSignatureDoesNotVerifyIsReported) {
  const std::string key(test_keys::kTestReleaseKey);
  const std::string sha(64, 'a');
  auto sig = [&](std::string_view version, std::string_view digest) {
    auto s = SignRelease(key, version, digest);
    EXPECT_TRUE(s) << s.error().text();
    std::string text = s.value_or("{}");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  auto manifest = [&](const std::string& signature) {
    return R"({"version":"0.9.0","sha256":")" + sha + R"(","signature":)" + signature + "}";
  };
  struct Case {
    std::string name, body, error;  // error empty: no report
  };
  const std::vector<Case> cases = {
      {"good", manifest(sig("0.9.0", sha)), ""},
      {"another version's", manifest(sig("0.8.5", sha)), "release signature is for version"},
      {"another digest's", manifest(sig("0.9.0", std::string(64, 'b'))),
       "release signature is for the archive"},
      {"not a signature", manifest(R"({"format":"x"})"), "release signature unreadable"},
  };
  auto deps = Deps(URL());
  deps.release_keys = std::vector<PublicKey>{*ParsePublicKey(test_keys::kTestReleasePublicKey)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    Serve(200, c.body);
    VersionChecker checker(deps);
    checker.checkOnce(std::stop_token());
    EXPECT_EQ(logs_->WithMessage("tavrix version is stale — a newer release is published").size(),
              1u);
    EXPECT_TRUE(logs_->WithMessage("release manifest names an unsigned release").empty());
    auto bad = logs_->WithMessage("release manifest signature does not verify");
    if (c.error.empty()) {
      EXPECT_TRUE(bad.empty());
      continue;
    }
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].level, log::kWarn);
    EXPECT_EQ(AttrText(bad[0], "version"), "0.9.0");
    EXPECT_THAT(AttrText(bad[0], "error"), ::testing::StartsWith(c.error));
  }
}

TEST_F(VersionCheckTest, TransportFailureIsOneDebugRecordWithTheError) {
  // Nothing listens on the discard port of the loopback address.
  VersionChecker checker(Deps("http://127.0.0.1:9/releases/manifest.json"));
  checker.checkOnce(std::stop_token());
  const auto records = logs_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::kDebug);
  EXPECT_EQ(records[0].message, "version manifest fetch failed");
  EXPECT_NE(log::FindAttr(records[0], "error"), nullptr);
  EXPECT_EQ(log::FindAttr(records[0], "status"), nullptr);
}

TEST_F(VersionCheckTest, TheManifestComesThroughTheConfiguredProxy) {
  sim::ForwardProxy proxy;
  ASSERT_TRUE(proxy.Start());
  Serve(200, R"({"version":"0.9.1"})");
  VersionChecker::Deps deps = Deps(URL());
  deps.proxy = {proxy.URL(), "", ""};
  VersionChecker checker(std::move(deps));
  checker.checkOnce(std::stop_token());
  EXPECT_EQ(SeenRequests().size(), 1u);
  EXPECT_EQ(proxy.RequestsTo(":" + std::to_string(port_) + "/releases/manifest.json").size(), 1u);
  // The newer version it read is reported.
  bool warned = false;
  for (const auto& r : logs_->Records()) warned = warned || r.level == log::kWarn;
  EXPECT_TRUE(warned);
}

// A busy release server's Retry-After pushes the next check back past the grid; a plain error
// does not.
TEST_F(VersionCheckTest, RunWaitsOutTheRetryAfterOfABusyManifest) {
  {
    std::lock_guard lock(mu_);
    retry_after_ = "1800";
  }
  Serve(429, "slow down");
  VersionChecker checker(Deps(URL(), 10min));
  std::jthread loop([&](std::stop_token st) { checker.Run(st); });
  ASSERT_TRUE(WaitUntil([&] { return SeenRequests().size() == 1; }));
  ASSERT_TRUE(clock_.manual.AwaitWaiters(1));
  EXPECT_EQ(clock_.Waits().back(), 30min);
  Serve(503, "down");
  {
    std::lock_guard lock(mu_);
    retry_after_.clear();
  }
  clock_.manual.Advance(30min);
  ASSERT_TRUE(WaitUntil([&] { return SeenRequests().size() == 2; }));
  ASSERT_TRUE(clock_.manual.AwaitWaiters(1));
  EXPECT_EQ(clock_.Waits().back(), 10min) << "back on a grid from the end of the wait";
  EXPECT_EQ(SeenRequests().size(), 2u) << "no catch-up check for the slots the wait covered";
  loop.request_stop();
}

TEST_F(VersionCheckTest, RunChecksAtOnceThenEveryInterval) {
  struct Case {
    const char* name;
    Duration interval;
    Duration period;  // what the loop keeps to
  };
  const Case cases[] = {
      {"unset", Duration::zero(), 6h},
      {"negative", -5s, 6h},
      {"given", 10min, 10min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = SeenRequests().size();
    const size_t waits_before = clock_.Waits().size();
    Serve(200, R"({"version":"0.9.0"})");
    logs_->Clear();
    VersionChecker checker(Deps(URL(), c.interval));
    std::jthread loop([&](std::stop_token st) { checker.Run(st); });

    ASSERT_TRUE(WaitUntil([&] { return SeenRequests().size() == before + 1; }))
        << "no check at start-up";
    ASSERT_TRUE(clock_.manual.AwaitWaiters(1));
    for (int round = 2; round <= 3; ++round) {
      clock_.manual.Advance(c.period);
      ASSERT_TRUE(WaitUntil([&] { return SeenRequests().size() == before + round; }))
          << "no check after one period";
      ASSERT_TRUE(clock_.manual.AwaitWaiters(1));
    }
    const auto waits = clock_.Waits();
    EXPECT_EQ(std::vector<Duration>(waits.begin() + waits_before, waits.end()),
              std::vector<Duration>(3, c.period));
    // Each check found the newer release.
    EXPECT_EQ(logs_->WithMessage("tavrix version is stale — a newer release is published").size(),
              3u);
    loop.request_stop();
    loop.join();
    EXPECT_EQ(SeenRequests().size(), before + 3);
  }
}

TEST_F(VersionCheckTest, RunKeepsAFixedRateWhenChecksTakeTime) {
  Serve(200, R"({"version":"0.8.0"})");
  {
    std::lock_guard lock(mu_);
    // The first check takes 10 minutes, the second overruns its slot by an hour and a half,
    // the third (made at once to catch up) and the fourth take no time.
    check_takes_ = {10min, 7h + 30min, 0s, 0s};
  }
  VersionChecker checker(Deps(URL(), 6h));
  std::jthread loop([&](std::stop_token st) { checker.Run(st); });
  ASSERT_TRUE(WaitUntil([&] { return SeenRequests().size() == 1; }));
  ASSERT_TRUE(clock_.manual.AwaitWaiters(1));
  clock_.manual.Advance(6h - 10min);  // to the 6 h mark
  // The second check ends at 13 h 30: the 12 h slot was missed, so the third comes at once
  // and the fourth at 18 h.
  ASSERT_TRUE(WaitUntil([&] { return SeenRequests().size() == 3; }));
  ASSERT_TRUE(clock_.manual.AwaitWaiters(1));
  clock_.manual.Advance(4h + 30min);
  ASSERT_TRUE(WaitUntil([&] { return SeenRequests().size() == 4; }));
  ASSERT_TRUE(clock_.manual.AwaitWaiters(1));
  loop.request_stop();
  loop.join();
  const auto waits = clock_.Waits();
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[0], 6h - 10min);
  EXPECT_LE(waits[1], Duration::zero());
  EXPECT_EQ(waits[2], 4h + 30min);
  EXPECT_EQ(waits[3], 6h);
  EXPECT_TRUE(logs_->Records().empty());
}

TEST_F(VersionCheckTest, RunWithoutManifestURLLogsOnceAndStaysUntilStopped) {
  VersionChecker checker(Deps(""));
  std::atomic<bool> returned{false};
  std::jthread loop([&](std::stop_token st) {
    checker.Run(st);
    returned = true;
  });
  // The loop stays in a wait however much time passes, and says so only once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.manual.AwaitWaiters(1)) << "the loop does not wait";
    clock_.manual.Advance(7 * 24h);
  }
  ASSERT_TRUE(clock_.manual.AwaitWaiters(1)) << "the loop does not wait";
  EXPECT_FALSE(returned);
  loop.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); })) << "the loop ignored the stop";

  const auto records = logs_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::kInfo);
  EXPECT_EQ(records[0].message, "update manifest URL not configured, version check disabled");
  EXPECT_TRUE(records[0].attrs.empty());
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(VersionCheckTest, StoppedRunReturnsAtOnce) {
  Serve(200, R"({"version":"0.8.0"})");
  std::stop_source stop;
  stop.request_stop();
  for (const std::string& url : {URL(), std::string()}) {
    VersionChecker checker(Deps(url));
    checker.Run(stop.get_token());  // returns, or the test hangs
  }
}

}  // namespace
}  // namespace tavrix::update
