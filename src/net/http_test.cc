#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/wait_testing.h"
#include "net/tls_fixture.h"
#include "platform/env_testing.h"
#include "sim/backend/proxy.h"

namespace tavrix::net {
namespace {

using testing::Gate;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawTlsServer;
using testing::TestPki;
using namespace std::chrono_literals;

// What the server saw of one request.
struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
  int remote_port = 0;
  int group = 0;  // the key exchange group the TLS connection agreed on (an OpenSSL NID)
};

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(TestPki::Create()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    server_ = std::make_unique<httplib::SSLServer>(pki_->chain_pem.c_str(), pki_->key_pem.c_str());
    ASSERT_TRUE(server_->is_valid());
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        const int group =
            req.ssl != nullptr ? SSL_get_negotiated_group(const_cast<SSL*>(req.ssl)) : 0;
        seen_.push_back({req.method, req.path, req.body, req.headers, req.remote_port, group});
      }
      if (req.path == "/echo") {
        res.status = 201;
        res.set_header("X-Reply", "yes");
        res.set_content("got:" + req.body, "text/plain");
      } else if (req.path == "/status/503") {
        res.status = 503;
        res.set_content("busy", "text/plain");
      } else if (req.path == "/big") {
        res.set_content(std::string(1000, 'b'), "application/octet-stream");
      } else if (req.path == "/hold") {
        hold_started_.Open();
        hold_.Wait(5s);
        res.set_content("late", "text/plain");
      } else if (req.path == "/redirect") {
        res.set_redirect("/echo", 302);
      } else {
        res.set_content("ok", "text/plain");
      }
    };
    server_->Get(".*", record);
    server_->Post(".*", record);
    server_->Put(".*", record);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(WaitUntil([this] { return server_->is_running(); }))
        << "the test server never started";
  }

  void TearDown() override {
    hold_.Open();
    server_->stop();
    thread_.join();
  }

  std::string Url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }

  // A client that trusts the test CA through the ordinary chain and host-name checks.
  ClientOptions Trusting() const {
    ClientOptions o;
    o.ca_file = pki_->ca_pem;
    o.proxy_from_env = false;
    return o;
  }

  static Request Get(std::string url) {
    Request r;
    r.url = std::move(url);
    r.timeout = 10s;
    return r;
  }

  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  static TestPki* pki_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  Gate hold_, hold_started_;
};

TestPki* HttpTest::pki_ = nullptr;

TransferError::Kind KindOf(const Error& e) {
  auto* d = e.As<TransferError>();
  EXPECT_NE(d, nullptr) << e.text();
  return d != nullptr ? d->kind : TransferError::Kind::kOther;
}

TEST_F(HttpTest, PostRoundTripCarriesHeadersBodyAndBasicAuth) {
  Client client(Trusting());
  Request req = Get(Url("/echo"));
  req.method = "POST";
  req.body = "<xml>payload</xml>";
  req.headers = {{"Content-Type", "text/xml; charset=windows-1251"}, {"X-Trace", "abc"}};
  req.auth = BasicAuth{"cashier", "p@ss:word"};

  auto res = client.Do({}, req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "got:<xml>payload</xml>");
  EXPECT_EQ(res->Header("x-reply"), "yes");
  EXPECT_EQ(res->Header("X-Missing"), std::nullopt);
  EXPECT_FALSE(res->truncated);

  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/echo");
  EXPECT_EQ(seen[0].body, "<xml>payload</xml>");
  auto header = [&](const std::string& name) {
    auto it = seen[0].headers.find(name);
    return it == seen[0].headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "text/xml; charset=windows-1251");
  EXPECT_EQ(header("X-Trace"), "abc");
  EXPECT_EQ(header("Authorization"), "Basic Y2FzaGllcjpwQHNzOndvcmQ=");
  EXPECT_EQ(header("Expect"), "<none>");
}

TEST_F(HttpTest, SendsOnlyTheContentTypeTheCallerGives) {
  Client client(Trusting());
  Request req = Get(Url("/echo"));
  req.method = "PUT";
  req.body = "{}";
  ASSERT_TRUE(client.Do({}, req));
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].headers.count("Content-Type"), 0u);
}

TEST_F(HttpTest, ErrorStatusIsAResponse) {
  Client client(Trusting());
  auto res = client.Do({}, Get(Url("/status/503")));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "busy");
}

TEST_F(HttpTest, RedirectsFollowedUnlessDisabled) {
  struct Case {
    int max_redirects;
    long status;
  };
  for (Case c : {Case{10, 201}, Case{0, 302}}) {
    SCOPED_TRACE(c.max_redirects);
    ClientOptions o = Trusting();
    o.max_redirects = c.max_redirects;
    Client client(o);
    auto res = client.Do({}, Get(Url("/redirect")));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, c.status);
  }
}

TEST_F(HttpTest, BodyCapTruncatesAtExactlyTheCap) {
  struct Case {
    size_t cap;
    size_t want_size;
    bool truncated;
  };
  Client client(Trusting());
  for (Case c : {Case{0, 1000, false}, Case{100, 100, true}, Case{999, 999, true},
                 Case{1000, 1000, false}, Case{5000, 1000, false}}) {
    SCOPED_TRACE(c.cap);
    Request req = Get(Url("/big"));
    req.max_body_bytes = c.cap;
    auto res = client.Do({}, req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(c.want_size, 'b'));
    EXPECT_EQ(res->truncated, c.truncated);
  }
}

TEST_F(HttpTest, TimeLimitEndsASlowExchange) {
  Client client(Trusting());
  Request req = Get(Url("/hold"));
  req.timeout = 100ms;
  auto res = client.Do({}, req);
  hold_.Open();
  ASSERT_FALSE(res);
  EXPECT_EQ(KindOf(res.error()), TransferError::Kind::kTimeout);
  EXPECT_THAT(res.error().text(), HasSubstr(fmt::format("Get \"{}\": timeout", Url("/hold"))));
}

TEST_F(HttpTest, StopRequestAbortsAWaitingExchange) {
  Client client(Trusting());
  std::stop_source stop;
  std::thread stopper([&] {
    // The server holds its reply until the test opens the gate, which happens only after
    // Do() returned: an answer here can only come from the cancellation.
    if (hold_started_.Wait(5s)) stop.request_stop();
  });
  Request req = Get(Url("/hold"));
  req.timeout = Duration::zero();
  auto res = client.Do(stop.get_token(), req);
  hold_.Open();
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(KindOf(res.error()), TransferError::Kind::kCancelled);
}

TEST_F(HttpTest, StopAlreadyRequestedSendsNothing) {
  Client client(Trusting());
  std::stop_source stop;
  stop.request_stop();
  auto res = client.Do(stop.get_token(), Get(Url("/echo")));
  ASSERT_FALSE(res);
  EXPECT_EQ(KindOf(res.error()), TransferError::Kind::kCancelled);
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(HttpTest, ChainOfTrustDecidesWithoutAHook) {
  ClientOptions strangers;  // system roots only: the test CA is unknown
  strangers.proxy_from_env = false;
  auto res = Client(strangers).Do({}, Get(Url("/echo")));
  ASSERT_FALSE(res);
  EXPECT_EQ(KindOf(res.error()), TransferError::Kind::kTls);
  EXPECT_THAT(res.error().text(), HasSubstr("tls: "));
  EXPECT_THAT(res.error().text(), HasSubstr("certificate"));

  // Same CA, but a name the certificate does not carry.
  auto wrong_name = Client(Trusting()).Do({}, Get(fmt::format("https://localhost:{}/echo", port_)));
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(KindOf(wrong_name.error()), TransferError::Kind::kTls);
  EXPECT_THAT(wrong_name.error().text(), HasSubstr("certificate"));

  EXPECT_TRUE(SeenRequests().empty());
}

struct PinDetail : ErrorDetail {
  explicit PinDetail(std::string g) : got(std::move(g)) {}
  std::string got;
};

TEST_F(HttpTest, PeerCheckSeesLeafFirstAndReplacesChainAndNameChecks) {
  std::vector<std::vector<std::string>> calls;
  std::mutex mu;
  ClientOptions o;  // no CA: only the hook vouches for the server
  o.proxy_from_env = false;
  o.peer_check = [&](const std::vector<std::string>& chain) -> Status {
    std::lock_guard lock(mu);
    calls.push_back(chain);
    return Ok();
  };
  Client client(o);
  // "localhost" is not a name in the certificate; with a hook the name does not matter.
  auto res = client.Do({}, Get(fmt::format("https://localhost:{}/echo", port_)));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0], pki_->leaf_der);
  EXPECT_EQ(calls[0][1], pki_->ca_der);

  // The kept connection is reused without a second check.
  ASSERT_TRUE(client.Do({}, Get(fmt::format("https://localhost:{}/echo", port_))));
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(HttpTest, RefusedPeerGetsNoRequestByte) {
  auto refusing = [](const std::vector<std::string>& chain) -> Status {
    return Fail(Errorf("rk7: TLS certificate fingerprint mismatch: pinned aa, got bb")
                    .WithDetail(PinDetail(std::to_string(chain.size()))));
  };
  struct Case {
    std::string name;
    PeerCheck check;
    bool want_ok;
  };
  std::vector<Case> cases = {
      {"accepting", [](const std::vector<std::string>&) { return Ok(); }, true},
      {"refusing", refusing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTlsServer raw(pki_->chain_pem, pki_->key_pem);
    ClientOptions o;
    o.proxy_from_env = false;
    o.peer_check = c.check;
    Request req = Get(fmt::format("https://127.0.0.1:{}/rk7", raw.port()));
    req.method = "POST";
    req.body = "secret-body";
    req.auth = BasicAuth{"cashier", "hunter2"};
    auto res = Client(o).Do({}, req);
    raw.Finish();
    if (c.want_ok) {
      ASSERT_TRUE(res) << res.error().text();
      // The counter does see a request once the hook lets the connection through.
      EXPECT_THAT(raw.received(), HasSubstr("Authorization: Basic "));
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(raw.received().empty()) << raw.received();
    EXPECT_EQ(KindOf(res.error()), TransferError::Kind::kPeerRejected);
    const PinDetail* pin = res.error().As<PinDetail>();
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->got, "2");
    EXPECT_THAT(res.error().text(), HasSubstr("tls: "));
    EXPECT_THAT(res.error().text(), HasSubstr("fingerprint mismatch"));
    EXPECT_THAT(res.error().text(), Not(HasSubstr("hunter2")));
  }
}

// With no idle connections kept every request opens a new one. The first runs the check in a
// full handshake; the next ones resume its TLS session without it. A refused handshake leaves
// nothing to resume, and a server with another certificate on the same address cannot resume
// the session: it is checked, and refused.
TEST_F(HttpTest, NewConnectionsResumeOnlySessionsTheCheckAccepted) {
  std::mutex mu;
  int checks = 0;
  bool refuse_next = true;
  ClientOptions o;
  o.proxy_from_env = false;
  o.max_idle_per_host = 0;
  o.peer_check = [&](const std::vector<std::string>& chain) -> Status {
    std::lock_guard lock(mu);
    ++checks;
    if (refuse_next) {
      refuse_next = false;
      return Failf("refused once");
    }
    if (chain.empty() || chain[0] != pki_->leaf_der) return Failf("not the pinned server");
    return Ok();
  };
  auto checked = [&] {
    std::lock_guard lock(mu);
    return checks;
  };
  Client client(o);
  ASSERT_FALSE(client.Do({}, Get(Url("/a"))));
  ASSERT_TRUE(client.Do({}, Get(Url("/b"))));
  EXPECT_EQ(checked(), 2) << "a refused handshake left a session behind";
  ASSERT_TRUE(client.Do({}, Get(Url("/c"))));
  ASSERT_TRUE(client.Do({}, Get(Url("/d"))));
  EXPECT_EQ(checked(), 2) << "the accepted server's session was not resumed";
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
  EXPECT_NE(seen[1].remote_port, seen[2].remote_port);
  // A resumed handshake still runs a key exchange: the cheap one, whatever order the
  // machine's OpenSSL configuration gives the groups (P-384 first on some).
  for (const Seen& s : seen) EXPECT_EQ(s.group, NID_X25519) << s.path;

  // Another server, with a certificate of its own, now answers on the same address.
  server_->stop();
  thread_.join();
  TestPki other = TestPki::Create();
  server_ = std::make_unique<httplib::SSLServer>(other.chain_pem.c_str(), other.key_pem.c_str());
  ASSERT_TRUE(server_->is_valid());
  std::atomic<int> answered{0};
  server_->Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++answered;
    res.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(server_->bind_to_port("127.0.0.1", port_));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  ASSERT_TRUE(WaitUntil([this] { return server_->is_running(); }));
  auto res = client.Do({}, Get(Url("/e")));
  ASSERT_FALSE(res);
  EXPECT_EQ(KindOf(res.error()), TransferError::Kind::kPeerRejected);
  EXPECT_THAT(res.error().text(), HasSubstr("not the pinned server"));
  EXPECT_EQ(checked(), 3);
  EXPECT_EQ(answered, 0);
}

TEST_F(HttpTest, TransportErrorsAreClassifiedAndKeepCredentialsOut) {
  int dead_port = testing::UnusedPort();
  Client client(Trusting());
  Request req = Get(fmt::format("https://user:hunter2@127.0.0.1:{}/x", dead_port));
  req.method = "POST";
  req.auth = BasicAuth{"cashier", "hunter2"};
  req.headers = {{"Authorization", "Bearer tok-hunter2"}};
  auto res = client.Do({}, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(KindOf(res.error()), TransferError::Kind::kConnect);
  EXPECT_THAT(res.error().text(),
              HasSubstr(fmt::format("Post \"https://user:xxxxx@127.0.0.1:{}/x\": ", dead_port)));
  EXPECT_THAT(res.error().text(), Not(HasSubstr("hunter2")));

  struct Bad {
    std::string name;
    Request req;
  };
  Request split = Get(Url("/echo"));
  split.headers = {{"X-A", "1\r\nX-Injected: 1"}};
  Request bad_name = Get(Url("/echo"));
  bad_name.headers = {{"X A", "1"}};
  Request bad_method = Get(Url("/echo"));
  bad_method.method = "GET /other";
  for (const Bad& b :
       {Bad{"header value", split}, Bad{"header name", bad_name}, Bad{"method", bad_method}}) {
    SCOPED_TRACE(b.name);
    auto r = client.Do({}, b.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), TransferError::Kind::kOther);
  }
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(HttpTest, ProxyFromEnvironmentOnlyWhenAsked) {
  // The "proxy" is a closed port: going through it fails, going direct works.
  std::string proxy = fmt::format("http://127.0.0.1:{}", testing::UnusedPort());

  const char* names[] = {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  platform::SetEnv("https_proxy", proxy);
  platform::SetEnv("HTTPS_PROXY", proxy);
  platform::UnsetEnv("no_proxy");
  platform::UnsetEnv("NO_PROXY");

  ClientOptions direct = Trusting();
  direct.proxy_from_env = false;
  auto ok = Client(direct).Do({}, Get(Url("/echo")));
  ClientOptions via = Trusting();
  via.proxy_from_env = true;
  auto failed = Client(via).Do({}, Get(Url("/echo")));

  for (size_t i = 0; i < std::size(names); ++i) {
    if (saved[i]) {
      platform::SetEnv(names[i], *saved[i]);
    } else {
      platform::UnsetEnv(names[i]);
    }
  }
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_FALSE(failed);
  EXPECT_EQ(KindOf(failed.error()), TransferError::Kind::kConnect);
}

// A configured proxy carries every request, with its credentials, whatever no_proxy says.
TEST(HttpProxyTest, ConfiguredProxyCarriesEveryRequestWithItsCredentials) {
  httplib::Server origin;
  auto answer = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("origin saw " + req.method + " " + req.path + " " + req.body, "text/plain");
  };
  origin.Get(".*", answer);
  origin.Post(".*", answer);
  const int origin_port = origin.bind_to_any_port("127.0.0.1");
  ASSERT_GT(origin_port, 0);
  std::thread serving([&] { origin.listen_after_bind(); });
  ASSERT_TRUE(WaitUntil([&] { return origin.is_running(); }));
  sim::ForwardProxy proxy;
  proxy.RequireCredentials("venue", "pr0xy pass");
  ASSERT_TRUE(proxy.Start());

  const char* was = std::getenv("no_proxy");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  platform::SetEnv("no_proxy", "127.0.0.1,localhost");
  const std::string url = fmt::format("http://127.0.0.1:{}/through", origin_port);
  Request get;
  get.url = url;
  get.timeout = 10s;
  Request post = get;
  post.method = "POST";
  post.body = R"({"pairingCode":"X"})";
  post.headers = {{"Content-Type", "application/json"}};
  Result<Response> with, posted;
  {
    // Gone before the servers stop, so that they wait for no idle connection.
    const Client client({.proxy = {proxy.URL(), "venue", "pr0xy pass"}});
    with = client.Do({}, get);
    posted = client.Do({}, post);
  }
  auto without = Client({.proxy = {proxy.URL(), "", ""}}).Do({}, get);
  if (saved) {
    platform::SetEnv("no_proxy", *saved);
  } else {
    platform::UnsetEnv("no_proxy");
  }

  ASSERT_TRUE(with) << with.error().text();
  EXPECT_EQ(with->status, 200);
  EXPECT_EQ(with->body, "origin saw GET /through ");
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(posted->body, R"(origin saw POST /through {"pairingCode":"X"})");
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ(without->status, 407);
  const std::string to_origin = fmt::format("127.0.0.1:{}/through", origin_port);
  bool carried_authorized = false;
  for (const auto& seen : proxy.Requests()) {
    EXPECT_THAT(seen.target, HasSubstr(to_origin));
    carried_authorized = carried_authorized || seen.authorized;
  }
  EXPECT_TRUE(carried_authorized);
  EXPECT_GE(proxy.Requests().size(), 2u);
  proxy.Stop();
  origin.stop();
  serving.join();
}

TEST_F(HttpTest, IdleConnectionsReusedWithinTheLimits) {
  struct Case {
    std::string name;
    int max_idle;
    Duration idle_timeout;
    Duration pause;  // manual time between the two requests
    bool same_connection;
    size_t idle_after;
  };
  const Case cases[] = {
      {"kept", 2, 90s, 89s, true, 1},
      {"expired", 2, 90s, 90s, false, 1},
      {"no idle time limit", 2, Duration::zero(), 24h, true, 1},
      {"none kept", 0, 90s, 0s, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    ManualClock clock;
    ClientOptions o = Trusting();
    o.max_idle_per_host = c.max_idle;
    o.idle_timeout = c.idle_timeout;
    o.clock = &clock;
    Client client(o);
    ASSERT_TRUE(client.Do({}, Get(Url("/a"))));
    clock.Advance(c.pause);
    ASSERT_TRUE(client.Do({}, Get(Url("/b"))));
    auto seen = SeenRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].remote_port == seen[1].remote_port, c.same_connection);
    EXPECT_EQ(client.IdleCount(), c.idle_after);
  }
}

TEST_F(HttpTest, OneClientSharedByManyThreads) {
  ClientOptions o = Trusting();
  o.max_idle_per_host = 2;
  o.peer_check = [](const std::vector<std::string>& chain) -> Status {
    if (chain.empty()) return Fail(Errorf("no certificate"));
    return Ok();
  };
  Client client(o);
  constexpr int kThreads = 4, kEach = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        Request req = Get(Url("/echo"));
        req.method = "POST";
        req.body = fmt::format("{}-{}", i, j);
        auto res = client.Do({}, req);
        if (res && res->status == 201 && res->body == "got:" + req.body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_LE(client.IdleCount(), 2u);
  std::set<int> ports;
  for (const Seen& s : SeenRequests()) ports.insert(s.remote_port);
  EXPECT_LT(ports.size(), static_cast<size_t>(kThreads * kEach));  // connections were reused
}

}  // namespace
}  // namespace tavrix::net
