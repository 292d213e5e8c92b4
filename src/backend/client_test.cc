#include "backend/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "backend/client_internal.h"
#include "base/time.h"
#include "sim/backend/server.h"

namespace tavrix::backend {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wire::CheckinRequest;
using wire::LogBatchRequest;
using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "/api/v1/integrations/pos/rkeeper";

// Jitter fixed at half the bound, so pauses are exact: d/2 + d/2 = d.
Duration HalfJitter(Duration bound) { return bound / 2; }

net::Response Answer(long status, std::string body) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A scripted transport: answers from a queue (200 "{}" once it is empty) and records calls.
class FakeTransport : public Transport {
 public:
  struct Call {
    net::Request req;
    bool hold = false;
  };

  void Push(Result<net::Response> r) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(r));
  }

  Result<net::Response> Do(std::stop_token, const net::Request& req, bool hold) const override {
    std::lock_guard lock(mu_);
    calls_.push_back({req, hold});
    cv_.notify_all();
    if (answers_.empty()) return Answer(200, "{}");
    auto r = std::move(answers_.front());
    answers_.pop_front();
    return r;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool AwaitCalls(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::deque<Result<net::Response>> answers_;
  mutable std::vector<Call> calls_;
};

// A clock whose waits return at once and are remembered.
class RecordingClock : public ManualClock {
 public:
  WaitResult Wait(std::stop_token st, Duration d, WakeSignal*) override {
    if (st.stop_requested()) return WaitResult::kCancelled;
    waits.push_back(d);
    return WaitResult::kElapsed;
  }
  std::vector<Duration> waits;
};

CheckinRequest SampleCheckin(int wait_seconds = 0) {
  CheckinRequest r;
  r.agent_version = "1.0.0";
  r.started_at = *ParseRFC3339("2026-01-02T03:04:05Z");
  r.host.clock = r.started_at;
  r.host.os = "windows/amd64";
  r.pos.status = "OK";
  r.wait_seconds = wait_seconds;
  return r;
}

// ---------------------------------------------------------------------------------------
// Exact behaviour of the call machinery, against a scripted transport.

class ClientFakeTest : public ::testing::Test {
 protected:
  Client MakeClient(
      TokenSource token = [] { return std::string("tok-secret"); }, Clock* clock = nullptr) {
    ClientOptions o;
    o.clock = clock != nullptr ? clock : &clock_;
    o.random = HalfJitter;
    o.transport = transport_;
    return Client("https://backend.test/", std::move(token), o);
  }

  ManualClock clock_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(ClientFakeTest, ServerErrorOnCommandResultIsTriedThreeTimesWithGrowingPauses) {
  for (int i = 0; i < 3; ++i) transport_->Push(Answer(503, "busy"));
  Client c = MakeClient();
  auto done = std::async(std::launch::async, [&] {
    return c.PostCommandResult(std::stop_token(), "cmd-1", "OK", "", "");
  });

  ASSERT_TRUE(transport_->AwaitCalls(1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(999ms);
  EXPECT_EQ(transport_->Calls().size(), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(transport_->AwaitCalls(2));

  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(1999ms);
  EXPECT_EQ(transport_->Calls().size(), 2u);
  clock_.Advance(1ms);
  ASSERT_TRUE(transport_->AwaitCalls(3));

  Status st = done.get();
  ASSERT_FALSE(st);
  const auto* http = st.error().As<HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status_code, 503);
  EXPECT_EQ(st.error().text(), "backend: HTTP 503: busy");
  EXPECT_EQ(transport_->Calls().size(), 3u);
}

TEST_F(ClientFakeTest, StatusClassificationAndRetryBudgets) {
  struct Case {
    const char* name;
    long status;
    size_t want_calls;  // PostCommandResult has a budget of two retries
  } cases[] = {
      {"400 is final", 400, 1},   {"401 is final", 401, 1},   {"404 is final", 404, 1},
      {"302 is final", 302, 1},   {"101 is final", 101, 1},   {"429 is retried", 429, 3},
      {"500 is retried", 500, 3}, {"599 is retried", 599, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingClock clock;
    transport_ = std::make_shared<FakeTransport>();
    for (int i = 0; i < 3; ++i) transport_->Push(Answer(tc.status, "<html>no</html>"));
    Client c = MakeClient([] { return std::string("t"); }, &clock);
    Status st = c.PostCommandResult(std::stop_token(), "id", "OK", "", "");
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().As<HTTPError>(), nullptr);
    EXPECT_EQ(st.error().As<HTTPError>()->status_code, tc.status);
    EXPECT_EQ(transport_->Calls().size(), tc.want_calls);
    EXPECT_EQ(clock.waits.size(), tc.want_calls - 1);
  }

  // Every other JSON call is made exactly once, even on a 503.
  RecordingClock clock;
  transport_ = std::make_shared<FakeTransport>();
  for (int i = 0; i < 4; ++i) transport_->Push(Answer(503, ""));
  Client c = MakeClient(nullptr, &clock);
  EXPECT_FALSE(c.Checkin(std::stop_token(), SampleCheckin()));
  EXPECT_FALSE(c.PostTableHolds(std::stop_token(), {}));
  EXPECT_FALSE(c.PostLogs(std::stop_token(), {}));
  EXPECT_FALSE(c.Enroll(std::stop_token(), "code", "host", "1.0"));
  EXPECT_EQ(transport_->Calls().size(), 4u);
  EXPECT_TRUE(clock.waits.empty());
}

TEST_F(ClientFakeTest, TransportFailuresAreRetriedAndWrapped) {
  transport_->Push(
      Fail(Error("Post \"https://backend.test/x\": connection refused")
               .WithDetail(net::TransferError(net::TransferError::Kind::kConnect, 7))));
  transport_->Push(Answer(502, "bad gateway"));
  transport_->Push(Answer(204, ""));
  RecordingClock clock;
  Client c = MakeClient(nullptr, &clock);
  EXPECT_TRUE(c.PostCommandResult(std::stop_token(), "id", "OK", "", ""));
  EXPECT_EQ(transport_->Calls().size(), 3u);

  transport_ = std::make_shared<FakeTransport>();
  transport_->Push(
      Fail(Error("Post \"https://backend.test/x\": timed out")
               .WithDetail(net::TransferError(net::TransferError::Kind::kTimeout, 28))));
  Client once = MakeClient(nullptr, &clock);
  Status st = once.PostTableHolds(std::stop_token(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "backend: Post \"https://backend.test/x\": timed out");
  ASSERT_NE(st.error().As<net::TransferError>(), nullptr);
  EXPECT_EQ(st.error().As<net::TransferError>()->kind, net::TransferError::Kind::kTimeout);
  EXPECT_EQ(st.error().As<HTTPError>(), nullptr);
}

TEST_F(ClientFakeTest, PausesDoubleFromOneSecondUpToThirtyWithJitter) {
  struct Case {
    const char* name;
    RandomSource random;
    std::vector<Duration> want;
  } cases[] = {
      {"no jitter", [](Duration) { return Duration::zero(); }, {500ms, 1s, 2s, 4s, 8s, 15s, 15s}},
      {"largest jitter",
       [](Duration d) { return d - Duration(1); },
       {1500ms - Duration(1), 3s - Duration(1), 6s - Duration(1), 12s - Duration(1),
        24s - Duration(1), 45s - Duration(1), 45s - Duration(1)}},
      {"out-of-range jitter is clamped",
       [](Duration d) { return d * 5; },
       {1500ms - Duration(1), 3s - Duration(1), 6s - Duration(1), 12s - Duration(1),
        24s - Duration(1), 45s - Duration(1), 45s - Duration(1)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingClock clock;
    auto transport = std::make_shared<FakeTransport>();
    for (int i = 0; i < 8; ++i) transport->Push(Answer(500, ""));
    internal::Core c("https://b.test", nullptr, {&clock, tc.random, transport});
    EXPECT_FALSE(c.CallJSON(std::stop_token(),
                            {.method = "POST", .path = "/api/v1/x", .body = "{}", .retries = 7},
                            nullptr));
    EXPECT_EQ(clock.waits, tc.want);
    EXPECT_EQ(transport->Calls().size(), 8u);
  }
}

TEST_F(ClientFakeTest, CancellationDuringPauseEndsTheCallAtOnce) {
  transport_->Push(Answer(503, ""));
  Client c = MakeClient();
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return c.PostCommandResult(stop.get_token(), "cmd-1", "OK", "", "");
  });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  stop.request_stop();
  Status st = done.get();
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<net::TransferError>(), nullptr);
  EXPECT_EQ(st.error().As<net::TransferError>()->kind, net::TransferError::Kind::kCancelled);
  EXPECT_EQ(transport_->Calls().size(), 1u);
}

TEST_F(ClientFakeTest, ErrorBodyIsCutAfter300Bytes) {
  struct Case {
    size_t size;
    bool cut;
  } cases[] = {{0, false}, {299, false}, {300, false}, {301, true}, {1000, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    std::string body;
    for (size_t i = 0; i < tc.size; ++i) body.push_back(static_cast<char>('a' + i % 26));
    transport_->Push(Answer(400, body));
    Status st = MakeClient().PostTableHolds(std::stop_token(), {});
    ASSERT_FALSE(st);
    std::string want = "backend: HTTP 400: " + (tc.cut ? body.substr(0, 300) + "..." : body);
    EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(st.error().As<HTTPError>()->body, body);
  }
  // A cut never splits a letter: byte 300 of this body is the middle of one.
  std::string russian = "x";
  for (int i = 0; i < 200; ++i) russian += "я";
  transport_->Push(Answer(400, russian));
  Status st = MakeClient().PostTableHolds(std::stop_token(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "backend: HTTP 400: " + russian.substr(0, 299) + "...");
}

TEST_F(ClientFakeTest, AnswerEnvelopeForms) {
  const std::string inner = R"({"commands":[{"id":"c1","type":"PING"}],"config":{"r":1}})";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    size_t commands;
    const char* error;  // exact text when !ok
  } cases[] = {
      {"bare", inner, true, 1, ""},
      {"wrapped", R"({"data":)" + inner + R"(,"error":null})", true, 1, ""},
      {"wrapped with error text", R"({"error":"ignored","data":)" + inner + "}", true, 1, ""},
      {"data null", R"({"data":null,"error":{"code":1}})", true, 0, ""},
      {"error only", R"({"error":"x"})", true, 0, ""},
      {"whole body null", "null", true, 0, ""},
      {"data of wrong shape", R"({"data":[1]})", false, 0, "cannot read array as an object"},
      {"empty body", "", false, 0, "backend: decode response: unexpected end of JSON input"},
      {"html", "<html>oops</html>", false, 0,
       "backend: decode response: invalid character '<' looking for beginning of value "
       "(offset 0)"},
      {"array", "[]", false, 0, "backend: decode response: cannot read array as an object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    transport_->Push(Answer(200, tc.body));
    auto r = MakeClient().Checkin(std::stop_token(), SampleCheckin());
    ASSERT_EQ(r.has_value(), tc.ok) << (r ? "" : r.error().text());
    if (tc.ok) {
      EXPECT_EQ(r->commands.size(), tc.commands);
      EXPECT_EQ(r->HasConfig(), tc.commands > 0);
    } else {
      EXPECT_EQ(r.error().text(), tc.error);
    }
  }
}

TEST_F(ClientFakeTest, CallsWithoutAnswerIgnoreTheBody) {
  transport_->Push(Answer(200, ""));
  transport_->Push(Answer(201, "<html>"));
  Client c = MakeClient();
  EXPECT_TRUE(c.PostCommandResult(std::stop_token(), "id", "OK", "", ""));
  EXPECT_TRUE(c.PostTableHolds(std::stop_token(), {}));
}

TEST_F(ClientFakeTest, LongPollUsesTheHoldingClientWithoutTimeLimit) {
  Client c = MakeClient();
  ASSERT_TRUE(c.Checkin(std::stop_token(), SampleCheckin(25)));
  ASSERT_TRUE(c.Checkin(std::stop_token(), SampleCheckin(0)));
  ASSERT_TRUE(c.PostTableHolds(std::stop_token(), {}));
  auto calls = transport_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].hold);
  EXPECT_EQ(calls[0].req.timeout, Duration::zero());
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(calls[i].hold);
    EXPECT_EQ(calls[i].req.timeout, 30s);
  }
  for (const auto& call : calls) EXPECT_EQ(call.req.max_body_bytes, 8u * 1024 * 1024);
}

TEST_F(ClientFakeTest, BadBaseURLFailsToBuildWithoutSending) {
  struct Case {
    const char* base;
  } cases[] = {{""}, {"backend.test"}, {"ftp://backend.test"}, {"https://"}, {"https://a b"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.base);
    RecordingClock clock;
    auto transport = std::make_shared<FakeTransport>();
    Client c(tc.base, nullptr, {&clock, HalfJitter, transport});
    Status st = c.PostTableHolds(std::stop_token(), {});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), testing::StartsWith("backend: build request: "));
    EXPECT_TRUE(transport->Calls().empty());
  }
}

TEST_F(ClientFakeTest, InvalidRawPayloadIsRefusedBeforeSending) {
  Status st = MakeClient().PostCommandResult(std::stop_token(), "id", "OK", "", "{oops");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), testing::StartsWith("backend: marshal request: "));
  EXPECT_TRUE(transport_->Calls().empty());
}

TEST_F(ClientFakeTest, TokenEchoedByTheBackendIsRedactedFromErrors) {
  transport_->Push(Answer(401, "token tok-secret is not valid (tok-secret)"));
  Status st = MakeClient().PostTableHolds(std::stop_token(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "backend: HTTP 401: token [redacted] is not valid ([redacted])");
  EXPECT_THAT(st.error().As<HTTPError>()->body, Not(HasSubstr("tok-secret")));
}

TEST_F(ClientFakeTest, TermsRequestIsAGetWithANullBody) {
  transport_->Push(Answer(200, R"({"data":{"revision":12,"hasMore":true,"terms":[]}})"));
  auto page = MakeClient().FetchReservationTerms(std::stop_token(), 9'000'000'000, 50);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->revision, 12);
  EXPECT_TRUE(page->has_more);
  auto calls = transport_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].req.method, "GET");
  EXPECT_EQ(calls[0].req.url, "https://backend.test" + std::string(kPrefix) +
                                  "/agent/reservation-terms?since=9000000000&limit=50");
  EXPECT_EQ(calls[0].req.body, "null");
  EXPECT_THAT(calls[0].req.headers, testing::Contains(std::pair<std::string, std::string>(
                                        "Content-Type", "application/json")));
}

TEST_F(ClientFakeTest, TermsRequestIsTriedTwice) {
  transport_->Push(Answer(500, ""));
  transport_->Push(Answer(500, "still down"));
  RecordingClock clock;
  auto page = MakeClient(nullptr, &clock).FetchReservationTerms(std::stop_token(), 0, 10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "backend: HTTP 500: still down");
  EXPECT_EQ(transport_->Calls().size(), 2u);
  EXPECT_EQ(clock.waits, std::vector<Duration>{1s});
}

TEST_F(ClientFakeTest, PostQueuedReportsStatusOrTransportErrorWithoutRetry) {
  transport_->Push(Answer(503, "busy"));
  transport_->Push(
      Fail(Error("Post \"x\": connection refused")
               .WithDetail(net::TransferError(net::TransferError::Kind::kConnect, 7))));
  Client c = MakeClient();
  PostResult busy = c.PostQueued(std::stop_token(), "orders", "{}");
  EXPECT_EQ(busy.status_code, 503);
  EXPECT_FALSE(busy.err);
  PostResult down = c.PostQueued(std::stop_token(), "check", "{}");
  EXPECT_EQ(down.status_code, 0);
  ASSERT_TRUE(down.err);
  EXPECT_EQ(down.err->text(), "backend: Post \"x\": connection refused");
  PostResult other = c.PostQueued(std::stop_token(), "holds", "{}");
  EXPECT_EQ(other.status_code, 400);
  EXPECT_FALSE(other.err);
  EXPECT_EQ(transport_->Calls().size(), 2u) << "an unknown kind is never sent";
  EXPECT_EQ(clock_.Waiters(), 0);
}

TEST_F(ClientFakeTest, BusyAnswersSurfaceTheirRetryAfterAndEndTheCallsOwnRetries) {
  auto with_header = [](long status, std::string value) {
    net::Response r = Answer(status, "slow down");
    r.headers.emplace_back("retry-after", std::move(value));
    return r;
  };
  // The client's clock starts at 1'700'000'000 s: 2023-11-14T22:13:20Z.
  struct Case {
    const char* name;
    net::Response answer;
    std::optional<Duration> want;
  } cases[] = {
      {"429 seconds", with_header(429, "7"), 7s},
      {"503 date", with_header(503, "Tue, 14 Nov 2023 22:14:20 GMT"), 60s},
      {"429 unreadable", with_header(429, "later"), std::nullopt},
      {"500 is not asked to wait", with_header(500, "7"), std::nullopt},
      {"429 without header", Answer(429, "x"), std::nullopt},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    transport_ = std::make_shared<FakeTransport>();
    for (int i = 0; i < 4; ++i) transport_->Push(tc.answer);
    RecordingClock clock;
    Client c = MakeClient(nullptr, &clock);

    PostResult queued = c.PostQueued(std::stop_token(), "orders", "{}");
    EXPECT_EQ(queued.status_code, tc.answer.status);
    EXPECT_EQ(queued.retry_after, tc.want);

    // A call with a retry budget keeps the asked wait for its loop instead of retrying on
    // its own schedule.
    Status st = c.PostCommandResult(std::stop_token(), "id", "OK", "", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(RetryAfterOf(st.error()), tc.want);
    const size_t result_calls = transport_->Calls().size() - 1;
    EXPECT_EQ(result_calls, tc.want ? 1u : 3u);
  }
}

TEST(EscapePathSegmentTest, KeepsUnreservedAndEscapesTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"cmd-1_a.b~c", "cmd-1_a.b~c"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"x y%z", "x%20y%25z"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"ид", "%D0%B8%D0%B4"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(internal::EscapePathSegment(tc.in), tc.want) << tc.in;
}

// ---------------------------------------------------------------------------------------
// The client over real HTTP against the backend simulator.

class ClientSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    sim_.AddAgent("tok-1");
  }

  Client MakeClient(
      TokenSource token = [] { return std::string("tok-1"); }, std::string base = "") {
    ClientOptions o;
    o.clock = &clock_;
    o.random = HalfJitter;
    return Client(base.empty() ? sim_.BaseURL() : base, std::move(token), o);
  }

  // Each command goes out with one check-in: these tests post no results.
  sim::BackendSim sim_{sim::BackendSimOptions{.wait_unit = 20ms, .deliver_once = true}};
  ManualClock clock_;
};

TEST_F(ClientSimTest, RedirectsAreNotFollowed) {
  // Another server that would answer everything: it must never see a request, let alone the
  // token.
  sim::BackendSim other;
  ASSERT_TRUE(other.Start());
  other.AddAgent("tok-1");
  Client c = MakeClient();
  struct Case {
    int status;
    sim::Endpoint endpoint;
  };
  for (const Case k :
       {Case{307, sim::Endpoint::kCheckin}, Case{301, sim::Endpoint::kCheckin},
        Case{302, sim::Endpoint::kCommandResult}, Case{308, sim::Endpoint::kCommandResult}}) {
    SCOPED_TRACE(k.status);
    const std::string where =
        other.BaseURL() + std::string(kPrefix) +
        (k.endpoint == sim::Endpoint::kCheckin ? "/agent/checkin" : "/agent/commands/c1/result");
    sim_.PushFault(k.endpoint, sim::Fault{.status = k.status, .body = "{}", .location = where});
    std::optional<Error> err;
    if (k.endpoint == sim::Endpoint::kCheckin) {
      if (auto r = c.Checkin(std::stop_token(), {}); !r) err = r.error();
    } else if (Status r = c.PostCommandResult(std::stop_token(), "c1", "OK", "", ""); !r) {
      err = r.error();
    }
    ASSERT_TRUE(err.has_value());
    const Error& got = *err;
    const HTTPError* http = got.As<HTTPError>();
    ASSERT_NE(http, nullptr) << got.text();
    EXPECT_EQ(http->status_code, k.status);
  }
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(ClientSimTest, TrailingSlashesOfTheBaseURLAreDropped) {
  for (std::string slashes : {"", "/", "///"}) {
    SCOPED_TRACE(slashes);
    sim_.ClearRequests();
    Client c = MakeClient(nullptr, sim_.BaseURL() + slashes);
    EXPECT_EQ(c.base_url(), sim_.BaseURL());
    (void)c.PostTableHolds(std::stop_token(), {});
    auto reqs = sim_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, std::string(kPrefix) + "/agent/table-holds");
  }
}

TEST_F(ClientSimTest, TokenHeaderIsSentOnlyWhenThereIsOne) {
  ASSERT_TRUE(MakeClient().PostTableHolds(std::stop_token(), {}));

  Status anonymous = MakeClient(nullptr).PostTableHolds(std::stop_token(), {});
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().As<HTTPError>()->status_code, 401);

  Status empty = MakeClient([] { return std::string(); }).PostTableHolds(std::stop_token(), {});
  ASSERT_FALSE(empty);

  sim_.AddPairingCode("CODE-1", {"issued", "v-1", ""});
  ASSERT_TRUE(MakeClient().Enroll(std::stop_token(), "CODE-1", "host", "1.0"));

  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Header("X-Pos-Token"), "tok-1");
  EXPECT_FALSE(reqs[1].Header("X-Pos-Token"));
  EXPECT_FALSE(reqs[2].Header("X-Pos-Token"));
  EXPECT_FALSE(reqs[3].Header("X-Pos-Token")) << "enrollment never carries a token";
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_THAT(r.body, Not(HasSubstr("tok-1")));
  }
}

TEST_F(ClientSimTest, EnrollmentIssuesATokenOnceAndCarriesTheConfig) {
  sim_.AddPairingCode("ABCD-1234", {"agent-9", "venue-7", R"({"revision": 3, "x": [1.50]})"});
  Client c = MakeClient(nullptr);
  auto r = c.Enroll(std::stop_token(), "ABCD-1234", "till-pc", "1.2.3");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->agent_token, "agent-9");
  EXPECT_EQ(r->venue_public_id, "venue-7");
  EXPECT_EQ(r->config, R"({"revision": 3, "x": [1.50]})");
  EXPECT_TRUE(r->HasConfig());
  EXPECT_EQ(sim_.Requests()[0].body,
            R"({"pairingCode":"ABCD-1234","hostname":"till-pc","agentVersion":"1.2.3"})");
  EXPECT_EQ(sim_.Requests()[0].target, std::string(kPrefix) + "/agent/enroll");

  auto again = c.Enroll(std::stop_token(), "ABCD-1234", "till-pc", "1.2.3");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().As<HTTPError>()->status_code, 400);
  EXPECT_THAT(again.error().text(), testing::StartsWith("backend: HTTP 400: "));
}

TEST_F(ClientSimTest, CheckinDeliversQueuedCommandsOnceWithRawPayloads) {
  const std::string payload = R"({"reservationCode":"R-1", "sum" : 1500.00 })";
  sim_.EnqueueCommand("tok-1", {"c1", "PING", "", ""});
  sim_.EnqueueCommand("tok-1", {"c2", "CREATE_ORDER", payload, "2026-01-02T03:04:05Z"});
  sim_.SetNextConfig("tok-1", R"({"revision":5})");
  sim_.SetDirectives(R"({"checkinWaitSeconds":25,"latestVersion":"2.0"})");
  Client c = MakeClient();
  CheckinRequest req = SampleCheckin();
  auto r = c.Checkin(std::stop_token(), req);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->commands.size(), 2u);
  EXPECT_EQ(r->commands[0].id, "c1");
  EXPECT_EQ(r->commands[1].payload, payload);
  EXPECT_EQ(r->commands[1].issued_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r->config, R"({"revision":5})");
  ASSERT_TRUE(r->directives);
  EXPECT_EQ(r->directives->checkin_wait_seconds, 25);
  EXPECT_EQ(sim_.Requests(sim::Endpoint::kCheckin)[0].body, ToJSON(req));

  auto next = c.Checkin(std::stop_token(), req);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->commands.empty());
  EXPECT_FALSE(next->HasConfig());
}

TEST_F(ClientSimTest, LongPollIsHeldUntilACommandArrives) {
  Client c = MakeClient();
  auto held = std::async(std::launch::async,
                         [&] { return c.Checkin(std::stop_token(), SampleCheckin(600)); });
  ASSERT_TRUE(sim_.AwaitHeld(1));
  sim_.EnqueueCommand("tok-1", {"c9", "PING", "", ""});
  auto r = held.get();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->commands.size(), 1u);
  EXPECT_EQ(r->commands[0].id, "c9");

  // With nothing queued the hold ends when the wait runs out (20 ms per second here).
  auto empty = c.Checkin(std::stop_token(), SampleCheckin(1));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->commands.empty());
}

TEST_F(ClientSimTest, CancellingAHeldCheckinReturnsPromptly) {
  Client c = MakeClient();
  std::stop_source stop;
  auto held = std::async(std::launch::async,
                         [&] { return c.Checkin(stop.get_token(), SampleCheckin(600)); });
  ASSERT_TRUE(sim_.AwaitHeld(1));
  stop.request_stop();
  auto r = held.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), testing::StartsWith("backend: "));
  ASSERT_NE(r.error().As<net::TransferError>(), nullptr);
  EXPECT_EQ(r.error().As<net::TransferError>()->kind, net::TransferError::Kind::kCancelled);
}

TEST_F(ClientSimTest, CommandIdIsSentAsOneEscapedPathSegment) {
  Client c = MakeClient();
  for (std::string id : {"cmd-1", "a/b?c#d", "..", "x y"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(c.PostCommandResult(std::stop_token(), id, "FAILED", "no table", ""));
  }
  auto results = sim_.Results();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].command_id, "cmd-1");
  EXPECT_EQ(results[1].command_id, "a/b?c#d");
  EXPECT_EQ(results[2].command_id, "..");
  EXPECT_EQ(results[3].command_id, "x y");
  EXPECT_EQ(results[1].body, R"({"outcome":"FAILED","error":"no table"})");
  EXPECT_EQ(sim_.Requests()[1].target,
            std::string(kPrefix) + "/agent/commands/a%2Fb%3Fc%23d/result");
}

TEST_F(ClientSimTest, CommandResultRetriesThroughServerErrors) {
  sim_.PushFault(sim::Endpoint::kCommandResult, {.status = 503, .body = "later", .times = 2});
  Client c = MakeClient();
  auto done = std::async(std::launch::async, [&] {
    return c.PostCommandResult(std::stop_token(), "c1", "OK", "", R"({"log":"x"})");
  });
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(sim_.AwaitRequests(sim::Endpoint::kCommandResult, i));
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(30s);
  }
  ASSERT_TRUE(done.get());
  ASSERT_EQ(sim_.Requests(sim::Endpoint::kCommandResult).size(), 3u);
  ASSERT_EQ(sim_.Results().size(), 1u);
  EXPECT_EQ(sim_.Results()[0].body, R"({"outcome":"OK","payload":{"log":"x"}})");
}

TEST_F(ClientSimTest, LogsAndEnvelopedAnswersDecodeAlike) {
  LogBatchRequest batch;
  batch.agent_version = "1.0";
  batch.records = {{"t1", "INFO", "a", "", {}}, {"t2", "WARN", "b", "", {}}};
  auto plain = MakeClient().PostLogs(std::stop_token(), batch);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->accepted, 2);
  EXPECT_TRUE(plain->enabled);
  EXPECT_EQ(plain->effective_level, "INFO");
  EXPECT_EQ(sim_.Requests(sim::Endpoint::kLogs)[0].body, ToJSON(batch));

  sim::BackendSim wrapped({.envelope = true});
  ASSERT_TRUE(wrapped.Start());
  wrapped.AddAgent("tok-1");
  Client wc = MakeClient([] { return std::string("tok-1"); }, wrapped.BaseURL());
  auto w = wc.PostLogs(std::stop_token(), batch);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->accepted, plain->accepted);
  EXPECT_EQ(w->max_batch_records, plain->max_batch_records);
  EXPECT_EQ(w->min_interval_seconds, plain->min_interval_seconds);
}

TEST_F(ClientSimTest, ProgrammedAnswersAreClassified) {
  struct Case {
    const char* name;
    sim::Fault fault;
    bool ok;
    const char* error_prefix;
  } cases[] = {
      {"empty 200", {.status = 200, .body = ""}, false, "backend: decode response: "},
      {"html 200",
       {.status = 200, .body = "<html>", .content_type = "text/html"},
       false,
       "backend: decode response: invalid character '<'"},
      {"html 502",
       {.status = 502, .body = "<html>bad gateway</html>"},
       false,
       "backend: HTTP 502: <html>bad gateway</html>"},
      {"429", {.status = 429, .body = "slow down"}, false, "backend: HTTP 429: slow down"},
      {"raw config", {.status = 200, .body = R"({"commands":null,"config":{ "a" :1 }})"}, true, ""},
  };
  Client c = MakeClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sim_.PushFault(sim::Endpoint::kCheckin, tc.fault);
    auto r = c.Checkin(std::stop_token(), SampleCheckin());
    ASSERT_EQ(r.has_value(), tc.ok);
    if (!tc.ok) {
      EXPECT_THAT(r.error().text(), testing::StartsWith(tc.error_prefix));
    } else {
      EXPECT_EQ(r->config, R"({ "a" :1 })");
    }
  }
  EXPECT_EQ(sim_.Requests(sim::Endpoint::kCheckin).size(), std::size(cases));
}

TEST_F(ClientSimTest, UnreachableBackendIsATransportError) {
  std::string base = sim_.BaseURL();
  sim_.Stop();
  RecordingClock clock;
  Client c(base, [] { return std::string("tok-1"); }, {&clock, HalfJitter, nullptr});
  Status st = c.PostCommandResult(std::stop_token(), "c1", "OK", "", "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), testing::StartsWith("backend: "));
  EXPECT_THAT(st.error().text(), Not(HasSubstr("tok-1")));
  EXPECT_EQ(st.error().As<HTTPError>(), nullptr);
  EXPECT_NE(st.error().As<net::TransferError>(), nullptr);
  EXPECT_EQ(clock.waits.size(), 2u);
}

TEST_F(ClientSimTest, PostQueuedPostsSpoolPayloadsByteForByte) {
  const std::string orders = "{\n  \"events\": [ {\"dedupKey\":\"k\", \"sum\": 1.50} ]\n}";
  const std::string check = R"({"amount":900.00,"externalRef":"g","payments":[]})";
  Client c = MakeClient();
  PostResult r1 = c.PostQueued(std::stop_token(), "orders", orders);
  PostResult r2 = c.PostQueued(std::stop_token(), "check", check);
  PostResult bad = c.PostQueued(std::stop_token(), "orders", "{not json");
  EXPECT_EQ(r1.status_code, 200);
  EXPECT_EQ(r2.status_code, 200);
  EXPECT_EQ(bad.status_code, 400);
  EXPECT_FALSE(r1.err || r2.err || bad.err);
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, std::string(kPrefix) + "/agent/orders");
  EXPECT_EQ(reqs[0].body, orders);
  EXPECT_EQ(reqs[1].target, std::string(kPrefix) + "/checks");
  EXPECT_EQ(reqs[1].body, check);
  EXPECT_EQ(reqs[0].Header("X-Pos-Token"), "tok-1");
}

TEST_F(ClientSimTest, TermsArePagedByRevision) {
  for (int rev : {30, 10, 20}) {
    sim_.PutTerms(fmt::format(R"({{"reservationCode":"R-{}","discountPercent":10,"revision":{}}})",
                              rev, rev));
  }
  sim_.RequestFullResync();
  Client c = MakeClient();
  auto first = c.FetchReservationTerms(std::stop_token(), 0, 2);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->full_resync);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->revision, 20);
  ASSERT_EQ(first->terms.size(), 2u);
  EXPECT_EQ(first->terms[0].ReservationCode, "R-10");
  EXPECT_EQ(first->terms[1].Revision, 20);

  auto second = c.FetchReservationTerms(std::stop_token(), first->revision, 2);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->full_resync);
  EXPECT_FALSE(second->has_more);
  ASSERT_EQ(second->terms.size(), 1u);
  EXPECT_EQ(second->terms[0].ReservationCode, "R-30");
  EXPECT_EQ(sim_.Requests()[1].target,
            std::string(kPrefix) + "/agent/reservation-terms?since=20&limit=2");
}

}  // namespace
}  // namespace tavrix::backend
