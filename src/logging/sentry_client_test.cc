#include "logging/sentry_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/wait_testing.h"
#include "logging/sentry_client_internal.h"
#include "logging/setup.h"
#include "logging/test_util.h"
#include "sim/backend/proxy.h"

namespace tavrix::logging {
namespace {

using internal::ParseDsn;

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseDsnTest, ValidForms) {
  struct Case {
    std::string dsn, key, endpoint;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.sentry.example/42", "abc123",
       "https://o1.ingest.sentry.example/api/42/envelope/"},
      {"http://k@127.0.0.1:9000/7", "k", "http://127.0.0.1:9000/api/7/envelope/"},
      {"https://k:legacysecret@host/prefix/9/", "k", "https://host/prefix/api/9/envelope/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDsn(c.dsn);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->public_key, c.key);
    EXPECT_EQ(d->endpoint, c.endpoint);
  }
}

TEST(ParseDsnTest, InvalidFormsFailWithoutEchoingTheDsn) {
  for (std::string dsn : {"not a dsn", "ftp://secretkey@host/1", "https://host/1",
                          "https://secretkey@host", "https://secretkey@host/", "https://@host/1",
                          "https://secretkey@/1", "https://secretkey@ho st/1"}) {
    SCOPED_TRACE(dsn);
    auto d = ParseDsn(dsn);
    ASSERT_FALSE(d.has_value());
    EXPECT_THAT(d.error().text(), HasSubstr("sentry: invalid DSN"));
    EXPECT_THAT(d.error().text(), Not(HasSubstr("secretkey")));
  }
}

// A local HTTP server standing in for the Sentry service. Requests can be held until
// Release() to play a server that does not answer.
class FakeSentry {
 public:
  struct Received {
    std::string path, auth, content_type, body;
  };

  FakeSentry() {
    server_.Post(R"(/api/(\d+)/envelope/)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::unique_lock lock(mu_);
                   ++arrived_;
                   cv_.notify_all();
                   cv_.wait(lock, [this] { return !hold_; });
                   received_.push_back({req.path, req.get_header_value("X-Sentry-Auth"),
                                        req.get_header_value("Content-Type"), req.body});
                   res.status = 200;
                   res.set_content("{}", "application/json");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the accept loop runs is lost, and the destructor would wait forever.
    EXPECT_TRUE(WaitUntil([this] { return server_.is_running(); }))
        << "the fake Sentry server never started";
  }
  ~FakeSentry() {
    Release();
    server_.stop();
    thread_.join();
  }

  std::string Dsn(std::string_view project = "42") const {
    return fmt::format("http://pubkey@127.0.0.1:{}/{}", port_, project);
  }
  int Port() const { return port_; }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits (in real time, briefly) until n requests have arrived.
  bool AwaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int arrived_ = 0;
  std::vector<Received> received_;
};

std::vector<json> EnvelopeParts(const std::string& body) {
  std::vector<json> parts;
  size_t start = 0;
  while (start < body.size()) {
    size_t lf = body.find('\n', start);
    if (lf == std::string::npos) lf = body.size();
    parts.push_back(json::parse(body.substr(start, lf - start)));
    start = lf + 1;
  }
  return parts;
}

TEST(SentryClientTest, PostsAnEnvelopeWithTheEvent) {
  FakeSentry server;
  ManualClock clock(SysTime(1'797'309'000s));
  SentryClient client({.clock = &clock});
  ASSERT_TRUE(client.Init(server.Dsn(), "rkeeper-tavrix@1.2.3", "dev").has_value());
  client.SetTag("venue", "venue-7");
  client.Capture(log::kError, "command failed", "attributes",
                 {{"commandId", "c-1"}, {"error", "rk7: timeout"}});
  ASSERT_TRUE(client.Flush(10s));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/42/envelope/");
  EXPECT_EQ(reqs[0].auth, "Sentry sentry_version=7, sentry_key=pubkey, sentry_client=tavrix/1.2.3");
  EXPECT_EQ(reqs[0].content_type, "application/x-sentry-envelope");

  auto parts = EnvelopeParts(reqs[0].body);
  ASSERT_EQ(parts.size(), 3u);
  const json& event = parts[2];
  EXPECT_EQ(parts[0]["dsn"], server.Dsn());
  EXPECT_EQ(parts[0]["event_id"], event["event_id"]);
  EXPECT_EQ(parts[1]["type"], "event");
  const std::string id = event["event_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(event["timestamp"], "2026-12-15T04:30:00Z");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["message"], "command failed");
  EXPECT_EQ(event["release"], "rkeeper-tavrix@1.2.3");
  EXPECT_EQ(event["environment"], "dev");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["tags"], json({{"venue", "venue-7"}}));
  EXPECT_EQ(event["contexts"],
            json({{"attributes", {{"commandId", "c-1"}, {"error", "rk7: timeout"}}}}));
}

// Error reports leave the venue like the backend's requests: through the configured proxy.
TEST(SentryClientTest, ReportsGoThroughTheProxyOnceOneIsSet) {
  FakeSentry server;
  sim::ForwardProxy proxy;
  ASSERT_TRUE(proxy.Start());
  SentryClient client;
  ASSERT_TRUE(client.Init(server.Dsn(), "rkeeper-tavrix@1.2.3", "dev").has_value());
  client.SetProxy({proxy.URL(), "", ""});
  client.Capture(log::kError, "command failed", "attributes", {});
  ASSERT_TRUE(client.Flush(10s));
  EXPECT_EQ(server.Requests().size(), 1u);
  const auto carried = proxy.RequestsTo(fmt::format(":{}/api/42/envelope/", server.Port()));
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0].method, "POST");
}

TEST(SentryClientTest, FailedReInitKeepsTheEarlierSetUp) {
  FakeSentry server;
  SentryClient client;
  ASSERT_TRUE(client.Init(server.Dsn("5"), "rkeeper-tavrix@1.0.0", "production").has_value());
  EXPECT_FALSE(client.Init("garbage", "rkeeper-tavrix@2.0.0", "dev").has_value());
  client.Capture(log::kError, "boom", "attributes", {});
  ASSERT_TRUE(client.Flush(10s));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/5/envelope/");
  EXPECT_EQ(EnvelopeParts(reqs[0].body)[2]["release"], "rkeeper-tavrix@1.0.0");
}

TEST(SentryClientTest, CaptureWithoutInitIsDropped) {
  SentryClient client;
  client.Capture(log::kError, "boom", "attributes", {});
  EXPECT_TRUE(client.Flush(0s));
  EXPECT_EQ(client.Dropped(), 1u);
}

TEST(SentryClientTest, SilentServerNeverBlocksCaptureAndFlushGivesUpAtItsLimit) {
  FakeSentry server;
  server.Hold();
  SentryClient client({.max_queue = 2});
  ASSERT_TRUE(client.Init(server.Dsn(), "rkeeper-tavrix@1.2.3", "dev").has_value());
  client.Capture(log::kError, "first", "attributes", {});
  ASSERT_TRUE(server.AwaitArrived(1));
  // The first is in flight and held; two fit the queue, the rest are dropped.
  for (int i = 0; i < 4; ++i) client.Capture(log::kError, "more", "attributes", {});
  EXPECT_EQ(client.Dropped(), 2u);
  EXPECT_FALSE(client.Flush(50ms));

  server.Release();
  ASSERT_TRUE(client.Flush(10s));
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(SentryClientTest, UnreachableServerCountsFailuresAndDrains) {
  // A server that was listening and has stopped: nothing answers on its port now.
  int port = 0;
  {
    FakeSentry gone;
    port = gone.Port();
  }
  SentryClient client;
  ASSERT_TRUE(client.Init(fmt::format("http://k@127.0.0.1:{}/1", port), "rkeeper-tavrix@1", "dev")
                  .has_value());
  client.Capture(log::kError, "boom", "attributes", {});
  ASSERT_TRUE(client.Flush(10s));
  EXPECT_EQ(client.Failed(), 1u);
}

TEST(SentryClientTest, DestroyingTheClientCancelsAHeldPost) {
  FakeSentry server;
  server.Hold();
  {
    SentryClient client;
    ASSERT_TRUE(client.Init(server.Dsn(), "rkeeper-tavrix@1", "dev").has_value());
    client.Capture(log::kError, "boom", "attributes", {});
    ASSERT_TRUE(server.AwaitArrived(1));
  }  // must return without the server answering
  SUCCEED();
}

TEST(SentryClientTest, ErrorLoggedThroughSetupArrivesAsAnEvent) {
  FakeSentry server;
  auto dir = testing::TestDir("sentry");
  auto setup = logging::Setup::New(dir, false);
  ASSERT_TRUE(setup.has_value());
  auto& s = **setup;
  s.InitSentry(server.Dsn(), "3.4.5", "production", "venue-9", s.Logger());
  ASSERT_TRUE(s.ReportingOn());
  s.Logger().With({{"component", "agent"}}).Error("check-in failed", {{"status", 503}});
  s.Logger().Warn("not reported");
  s.Close();  // waits for the report

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json event = EnvelopeParts(reqs[0].body)[2];
  EXPECT_EQ(event["message"], "check-in failed");
  EXPECT_EQ(event["release"], "rkeeper-tavrix@3.4.5");
  EXPECT_EQ(event["tags"]["venue"], "venue-9");
  EXPECT_EQ(event["contexts"][std::string(kReportContext)], json({{"status", "503"}}));
}

}  // namespace
}  // namespace tavrix::logging
