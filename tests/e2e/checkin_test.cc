// The backend steering the agent, end to end: the built `tavrix`, enrolled with its own verb,
// checks in with the backend simulator in this process (the RK7 simulator behind it), takes
// commands, remote configuration and directives, mirrors the discount terms and checks for
// a newer release.
//
// Enrollment sets a 5-second check-in interval (the smallest the agent allows), so the
// long-polling tests measure real gaps of seconds: each gap is checked against the interval
// with its ±10 % jitter and a little slack for a loaded machine. The cadence of plain
// intervals and the back-off after failures are proved on the manual clock, in the check-in
// loop's tests and in the wiring's (cmd_test).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "base/wait_testing.h"
#include "sim/backend/proxy.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/process.h"

namespace tavrix::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

constexpr char kToken[] = "tok-checkin-e2e";
constexpr char kConfig[] = R"({"revision":1,"pollIntervalSeconds":2,"checkinIntervalSeconds":5})";
// Enough for a few check-ins with back-off on a loaded machine.
constexpr std::chrono::seconds kLong(60);
// What a gap may exceed its jittered bounds by on a loaded machine.
constexpr double kSlack = 0.8;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Lines of a text, the last one with or without its line end.
size_t Lines(const std::string& text) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  return n;
}

// One check-in as the backend saw it.
struct Checkin {
  Clock::time_point received, answered;
  int status = 0;
  json body;
};

class CheckinTest : public AgentFixture {
 protected:
  void SetUp() override { Enroll(kToken, kConfig); }

  void OnAnswer(const sim::RecordedRequest& rec, int status) override {
    std::lock_guard lock(mu_);
    if (rec.endpoint == sim::Endpoint::kCheckin) {
      checkins_.push_back(
          {rec.received, Clock::now(), status, json::parse(rec.body, nullptr, false)});
    }
  }

  std::vector<Checkin> Checkins() {
    std::lock_guard lock(mu_);
    return checkins_;
  }
  // Waits until `n` check-ins were answered; the n-th.
  Checkin AwaitCheckin(size_t n, std::chrono::seconds limit = kLong) {
    bool ok = WaitUntil([&] { return Checkins().size() >= n; }, limit);
    EXPECT_TRUE(ok) << "only " << Checkins().size() << " check-ins, waited for " << n;
    auto all = Checkins();
    return all.size() >= n ? all[n - 1] : Checkin{};
  }

  // Log records of `msg` whose attribute `key` is `value`.
  size_t LogCount(const std::string& msg, const std::string& key, const std::string& value) {
    size_t n = 0;
    for (const auto& r : LogRecords(msg)) n += r.value(key, "") == value ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::vector<Checkin> checkins_;
};

// The gap between two check-ins lies within the interval's jitter (plus slack).
void ExpectIntervalGap(double gap, double interval, const std::string& what) {
  EXPECT_GE(gap, interval * 0.9 - 0.05) << what;
  EXPECT_LE(gap, interval * 1.1 + kSlack) << what;
}

TEST_F(CheckinTest, HeartbeatsEveryIntervalReportRk7TheSpoolAndTheHealthMarker) {
  rk7_->Stop();  // RK7 has not answered yet when the first heartbeats go out
  // Nothing reaches the backend's order endpoint: the events wait in the spool.
  sim::Fault refuse;
  refuse.status = 503;
  refuse.times = -1;
  backend_->PushFault(sim::Endpoint::kOrders, refuse);
  auto started = Clock::now();
  StartAgent();

  Checkin first = AwaitCheckin(1);
  // One jittered interval after the start (the agent needs a moment to start up).
  EXPECT_GE(Seconds(first.received - started), 4.5);
  EXPECT_LE(Seconds(first.received - started), 5.5 + 2 * kSlack);
  const json& hb = first.body;
  ASSERT_TRUE(hb.is_object());
  EXPECT_EQ(hb["agentVersion"], "0.8.0");
  EXPECT_EQ(hb["configRevision"], 1);
  EXPECT_TRUE(hb.contains("startedAt"));
  EXPECT_EQ(hb["pos"]["status"], "UNREACHABLE");
  EXPECT_FALSE(hb["pos"].contains("lastOkAt"));
  EXPECT_FALSE(hb["pos"].contains("serverVersion"));
  EXPECT_FALSE(hb["stats"].contains("lastPollAt"));
  EXPECT_EQ(hb["stats"]["spoolPending"], 0);
  EXPECT_EQ(hb["stats"]["spoolDead"], 0);
  EXPECT_EQ(hb["stats"]["openOrdersTracked"], 0);
  EXPECT_EQ(hb["stats"]["commandsExecuted"], 0);
  EXPECT_FALSE(hb["host"].value("hostname", "").empty());
  EXPECT_EQ(hb["host"]["os"], "windows/amd64");
  const std::regex rfc3339("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
  EXPECT_TRUE(std::regex_match(hb["host"].value("clock", ""), rfc3339)) << hb["host"];
  EXPECT_TRUE(std::regex_match(hb.value("startedAt", ""), rfc3339)) << hb;
  EXPECT_FALSE(hb.contains("waitSeconds"));

  // The first successful check-in writes the marker.
  fs::path marker = DataDir() / "update" / "healthy.json";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(marker); }, std::chrono::seconds(5)));
  json m1 = json::parse(Slurp(marker), nullptr, false);
  EXPECT_EQ(m1.value("version", ""), "0.8.0");

  // RK7 comes back and a stamped order opens: its event is queued but cannot be delivered.
  ASSERT_TRUE(rk7_->Start());
  rk7_->WithRestaurant([](sim::rk7::Restaurant& r) {
    std::string g = r.OpenOrder("3", 2);
    r.SetExtProp(g, "posReserveRef", "R-7001");
    return 0;
  });
  bool reported = WaitUntil(
      [&] {
        const json b = Checkins().back().body;
        return b.is_object() && b["pos"]["status"] == "OK" &&
               b["stats"].value("spoolPending", 0) >= 1 && b["stats"].contains("lastPollAt");
      },
      kLong);
  ASSERT_TRUE(reported) << Checkins().back().body;
  const json later = Checkins().back().body;
  EXPECT_EQ(later["pos"]["serverVersion"], "7.24.4.19");
  EXPECT_FALSE(later["pos"].value("netName", "").empty());
  EXPECT_FALSE(later["pos"].value("restCode", "").empty());
  EXPECT_TRUE(std::regex_match(later["pos"].value("lastOkAt", ""), rfc3339));
  EXPECT_TRUE(std::regex_match(later["stats"].value("lastPollAt", ""), rfc3339));
  EXPECT_EQ(later["stats"]["openOrdersTracked"], 1);
  // Later check-ins leave the marker alone (it is refreshed every few minutes); the status
  // file has the time of the last successful one.
  const fs::path status = DataDir() / "agent-status.json";
  EXPECT_TRUE(WaitUntil(
      [&] {
        const json st = json::parse(Slurp(status), nullptr, false);
        return st.is_object() && st.value("lastCheckinOkAt", "") > m1.value("at", "");
      },
      kLong))
      << Slurp(status);
  EXPECT_EQ(json::parse(Slurp(marker), nullptr, false).value("at", ""), m1.value("at", ""));
}

TEST_F(CheckinTest, LongPollingFollowsHeldAnswersAndCommandsAtOnceAndEarlyAnswersAfterAnInterval) {
  backend_->SetDirectives(R"({"checkinIntervalSeconds":5,"checkinWaitSeconds":6})");
  StartAgent();
  // The first check-in learns the directive; from the second on the backend holds it 6 s.
  AwaitCheckin(4);
  auto all = Checkins();
  EXPECT_FALSE(all[0].body.contains("waitSeconds"));
  EXPECT_EQ(all[1].body["waitSeconds"], 6);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_GE(Seconds(all[i - 1].answered - all[i - 1].received), 5.5) << "not held";
    EXPECT_LE(Seconds(all[i].received - all[i - 1].answered), 0.5 + kSlack)
        << "check-in " << i + 1 << " did not follow a held answer at once";
  }

  // The backend now answers after 1 s with nothing to do: the next check-in waits an interval.
  const auto changed_at = Clock::now();
  backend_->SetCheckinHold(std::chrono::milliseconds(1000));
  size_t n = Checkins().size();
  AwaitCheckin(n + 4);
  all = Checkins();
  // A check-in the backend received before the change may still take its full wait: count
  // from the first one received after it.
  while (n < all.size() && all[n].received <= changed_at) ++n;
  ASSERT_LE(n + 3, all.size());
  for (size_t i = n + 1; i < n + 3; ++i) {
    EXPECT_LE(Seconds(all[i - 1].answered - all[i - 1].received), 1.0 + kSlack);
    ExpectIntervalGap(Seconds(all[i].received - all[i - 1].answered), 5,
                      "after early answer " + std::to_string(i));
  }

  // An answer carrying a command is followed at once.
  Queue("LP-PING-1", "PING");
  AwaitResult("LP-PING-1");
  n = Checkins().size();
  AwaitCheckin(n + 1);
  all = Checkins();
  // The check-in after the one that delivered the command came at once.
  auto requests = backend_->Requests(sim::Endpoint::kCommandResult);
  ASSERT_EQ(requests.size(), 1u);
  auto result_at = requests[0].received;
  auto next = std::find_if(all.begin(), all.end(),
                           [&](const Checkin& c) { return c.received > result_at; });
  ASSERT_NE(next, all.end());
  EXPECT_LE(Seconds(next->received - result_at), 0.5 + kSlack);
}

TEST_F(CheckinTest, CommandsAreAnsweredAndCounted) {
  StartAgent();
  Queue("C-PING", "PING");
  Queue("C-LOGS-3", "SEND_LOGS", R"({"tailLines":3})");
  Queue("C-LOGS-DEFAULT", "SEND_LOGS");
  Queue("C-LOWER", "ping");
  Queue("C-TABLES", "SYNC_TABLES");
  Queue("C-REFS", "READ_REFERENCES");

  json ping = AwaitResult("C-PING");
  EXPECT_EQ(ping["outcome"], "OK");
  EXPECT_FALSE(ping.contains("payload"));
  EXPECT_FALSE(ping.contains("error"));

  json logs3 = AwaitResult("C-LOGS-3");
  ASSERT_EQ(logs3["outcome"], "OK") << logs3;
  std::string tail = logs3["payload"].value("log", "");
  // The end of the log file as it was then: at most the lines asked for.
  EXPECT_LE(Lines(tail), 3u) << tail;
  EXPECT_GE(Lines(tail), 2u) << tail;
  EXPECT_NE(Slurp(Install() / "logs" / "tavrix.log").find(tail), std::string::npos);
  json logs_default = AwaitResult("C-LOGS-DEFAULT");
  ASSERT_EQ(logs_default["outcome"], "OK");
  std::string whole = logs_default["payload"].value("log", "");
  // The log is shorter than 200 lines yet: the default tail is all of it at that moment.
  EXPECT_THAT(whole, HasSubstr("\"msg\":\"executing command\""));
  EXPECT_GT(Lines(whole), 3u);

  json lower = AwaitResult("C-LOWER");
  EXPECT_EQ(lower["outcome"], "FAILED");
  EXPECT_EQ(lower["error"], "unknown command type ping");

  json tables = AwaitResult("C-TABLES");
  ASSERT_EQ(tables["outcome"], "OK") << tables;
  std::set<std::string> halls;
  size_t table_count = 0;
  for (const auto& h : tables["payload"]["halls"]) {
    halls.insert(h.value("name", ""));
    table_count += h["tables"].size();
  }
  EXPECT_TRUE(halls.contains("Основной зал")) << tables;
  EXPECT_TRUE(halls.contains("Веранда")) << tables;
  EXPECT_GT(table_count, 0u);

  json refs = AwaitResult("C-REFS");
  ASSERT_EQ(refs["outcome"], "OK") << refs;
  EXPECT_EQ(refs["payload"]["serverVersion"], "7.24.4.19");
  for (const char* section : {"stations", "employees", "deleteReasons", "discounts"}) {
    EXPECT_FALSE(refs["payload"][section]["items"].empty()) << section;
    EXPECT_TRUE(refs["payload"][section]["error"].is_null()) << section;
  }

  // Every command counts, the unknown one too; the next heartbeat says so.
  bool counted = WaitUntil(
      [&] { return Checkins().back().body["stats"].value("commandsExecuted", 0) == 6; }, kLong);
  EXPECT_TRUE(counted) << Checkins().back().body;
  EXPECT_EQ(LogCount("command did not succeed", "commandId", "C-LOWER"), 1u);
}

TEST_F(CheckinTest, ACommandRunsOnceWhateverTheDeliveries) {
  StartAgent();
  // Delivered twice: it runs once, and both answers are the same.
  Queue("D-TWICE", "SYNC_TABLES", "", /*redeliver_after_result=*/1);
  json first = AwaitResult("D-TWICE", 1);
  json second = AwaitResult("D-TWICE", 2);
  EXPECT_EQ(first, second);
  EXPECT_EQ(LogCount("executing command", "commandId", "D-TWICE"), 1u);
  EXPECT_EQ(LogCount("command redelivered, answering with stored result", "commandId", "D-TWICE"),
            1u);

  // The result cannot be posted: the redelivery is answered from the store.
  sim::Fault refuse;
  refuse.status = 500;
  refuse.times = 3;  // every attempt of one post
  backend_->PushFault(sim::Endpoint::kCommandResult, refuse);
  Queue("D-LOST", "READ_REFERENCES");
  json lost = AwaitResult("D-LOST");
  EXPECT_EQ(lost["outcome"], "OK");
  EXPECT_EQ(LogCount("posting command result failed", "commandId", "D-LOST"), 1u);
  EXPECT_EQ(LogCount("executing command", "commandId", "D-LOST"), 1u);
  EXPECT_EQ(LogCount("command redelivered, answering with stored result", "commandId", "D-LOST"),
            1u);

  // Also across a restart: the result post fails until the agent is gone.
  sim::Fault down;
  down.status = 500;
  down.times = -1;
  backend_->PushFault(sim::Endpoint::kCommandResult, down);
  Queue("D-RESTART", "SYNC_TABLES");
  ASSERT_TRUE(WaitUntil(
      [&] { return LogCount("posting command result failed", "commandId", "D-RESTART") >= 1; },
      kLong));
  StopAgent();
  backend_->ClearFaults();
  StartAgent();
  json restarted = AwaitResult("D-RESTART");
  EXPECT_EQ(restarted["outcome"], "OK");
  EXPECT_EQ(LogCount("executing command", "commandId", "D-RESTART"), 1u);
  EXPECT_GE(LogCount("command redelivered, answering with stored result", "commandId", "D-RESTART"),
            1u);
}

TEST_F(CheckinTest, CommandsOddOrRetriedAndRedirectsNeitherBlockNorSpinTheLoop) {
  rk7_->Stop();  // SYNC_TABLES comes back RETRYABLE every time
  // The backend answers at once, every time with the configuration already applied, and asks
  // for a wait far beyond what the field holds.
  backend_->SetDirectives(R"({"checkinIntervalSeconds":5,"checkinWaitSeconds":1099511627776})");
  backend_->SetCheckinHold(std::chrono::milliseconds(100));
  backend_->SetConfigAlways(
      token_,
      R"({"revision":1,"pollIntervalSeconds":2,"checkinIntervalSeconds":5,"logLevel":"debug"})");
  const std::string saved = Slurp(DataDir() / "remote-config.json");
  // One bad command among good ones.
  backend_->EnqueueCommand(token_, {.id = "B-TYPE", .raw = R"({"id":"B-TYPE","type":7})"});
  Queue("G-PING", "PING");
  backend_->EnqueueCommand(
      token_, {.id = "G-ISSUED", .raw = R"({"id":"G-ISSUED","type":"PING","issuedAt":17})"});
  Queue("R-SYNC", "SYNC_TABLES", "", /*redeliver_after_result=*/1000);
  StartAgent();

  json bad = AwaitResult("B-TYPE");
  EXPECT_EQ(bad.value("outcome", ""), "FAILED") << bad;
  EXPECT_THAT(bad.value("error", ""), HasSubstr("bad payload: "));
  EXPECT_EQ(AwaitResult("G-PING").value("outcome", ""), "OK");
  EXPECT_EQ(AwaitResult("G-ISSUED").value("outcome", ""), "OK");
  EXPECT_EQ(AwaitResult("R-SYNC").value("outcome", ""), "RETRYABLE");

  // Long polling with early answers that bring nothing final: one check-in an interval. The
  // third is redirected to another host, which is not followed: that host never sees the
  // token.
  AwaitCheckin(2);
  sim::BackendSim other;
  ASSERT_TRUE(other.Start());
  other.AddAgent(token_);
  backend_->PushFault(
      sim::Endpoint::kCheckin,
      {.status = 307,
       .body = "{}",
       .location = other.BaseURL() + "/api/v1/integrations/pos/rkeeper/agent/checkin"});
  AwaitCheckin(3);
  auto all = Checkins();
  EXPECT_EQ(all[1].body.value("waitSeconds", 0), 50);
  ExpectIntervalGap(Seconds(all[2].received - all[1].answered), 5, "after a RETRYABLE answer");
  EXPECT_GE(ResultsFor("R-SYNC").size(), 2u);
  EXPECT_EQ(Slurp(DataDir() / "remote-config.json"), saved);
  EXPECT_FALSE(Logged("remote config applied"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& r : LogRecords("checkin failed")) {
          if (r.value("error", "").find("HTTP 307") != std::string::npos) return true;
        }
        return false;
      },
      kLong));
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(CheckinTest, RemoteConfigurationIsAppliedLiveAndSavedByteForByte) {
  StartAgent();
  AwaitCheckin(1);
  EXPECT_THAT(LogTail(100000), testing::Not(HasSubstr("\"level\":\"DEBUG\"")));

  // Odd spacing and key order: the file must hold exactly these bytes.
  const std::string raw =
      "{ \"revision\" : 5, \"logLevel\":\"debug\",\n  \"pollIntervalSeconds\":2,"
      "\"checkinIntervalSeconds\":5 }";
  backend_->SetNextConfig(kToken, raw);
  ASSERT_TRUE(WaitUntil([&] { return Logged("remote config applied"); }, kLong));
  EXPECT_EQ(LogRecords("remote config applied")[0]["revision"], 5);
  EXPECT_EQ(Slurp(DataDir() / "remote-config.json"), raw);
  // The new level holds without a restart: an order without a reservation stamp, closed at
  // the till, now leaves a debug record.
  std::string g = rk7_->WithRestaurant([](sim::rk7::Restaurant& r) { return r.OpenOrder("4", 1); });
  ASSERT_TRUE(WaitUntil([&] { return Reads(g) >= 1; }, kLong)) << "the agent never read the order";
  rk7_->WithRestaurant([&](sim::rk7::Restaurant& r) { return r.CloseOrder(g); });
  EXPECT_TRUE(WaitUntil(
      [&] { return Logged("skipping event for unaddressable order (no reservation stamp)"); },
      kLong));
  bool reported =
      WaitUntil([&] { return Checkins().back().body.value("configRevision", 0) == 5; }, kLong);
  EXPECT_TRUE(reported);

  // An older revision is ignored with a warning; the file stays.
  backend_->SetNextConfig(kToken, R"({"revision":3,"logLevel":"error"})");
  ASSERT_TRUE(
      WaitUntil([&] { return Logged("remote config older than applied, ignoring"); }, kLong));
  auto warn = LogRecords("remote config older than applied, ignoring")[0];
  EXPECT_EQ(warn["got"], 3);
  EXPECT_EQ(warn["applied"], 5);
  EXPECT_EQ(Slurp(DataDir() / "remote-config.json"), raw);
}

std::string TermsJSON(int64_t revision, int i) {
  return json{{"revision", revision},
              {"reservationCode", "RES-" + std::to_string(i)},
              {"posReserveRef", "REF-" + std::to_string(i)},
              {"status", "CONFIRMED"},
              {"discountEligible", true},
              {"discountPercent", 10}}
      .dump();
}

// The "since" of every terms page the agent asked for, in order.
std::vector<int64_t> SinceValues(const std::vector<sim::RecordedRequest>& reqs) {
  std::vector<int64_t> out;
  static const std::regex since("since=(-?[0-9]+)");
  for (const auto& r : reqs) {
    std::smatch m;
    if (std::regex_search(r.query, m, since)) out.push_back(std::stoll(m[1]));
  }
  return out;
}

TEST_F(CheckinTest, TermsMirrorPagesSurvivesARestartAndFollowsAFullResync) {
  // 450 reservations: three pages of at most 200.
  for (int i = 1; i <= 450; ++i) backend_->PutTerms(TermsJSON(i, i));
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return Logged("discount mirror updated"); }, kLong));
  auto updated = LogRecords("discount mirror updated")[0];
  EXPECT_EQ(updated["pulled"], 450);
  EXPECT_EQ(updated["mirrored"], 450);
  EXPECT_EQ(updated["cursor"], 450);
  EXPECT_EQ(SinceValues(backend_->Requests(sim::Endpoint::kTerms)),
            (std::vector<int64_t>{0, 200, 400}));

  // After a restart the agent goes on from its stored cursor.
  StopAgent();
  backend_->ClearRequests();
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return !backend_->Requests(sim::Endpoint::kTerms).empty(); }, kLong));
  EXPECT_EQ(SinceValues(backend_->Requests(sim::Endpoint::kTerms))[0], 450);

  // The backend starts its revisions afresh and sends a full resync of 250 reservations,
  // below the agent's cursor: the mirror ends with exactly those.
  backend_->ResetTerms();
  for (int i = 1; i <= 250; ++i) backend_->PutTerms(TermsJSON(i, 1000 + i));
  backend_->RequestFullResync();
  StopAgent();  // a restart runs the pass at once
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return LogRecords("discount mirror updated").size() >= 2; }, kLong));
  auto resynced = LogRecords("discount mirror updated").back();
  EXPECT_EQ(resynced["mirrored"], 250);
  EXPECT_EQ(resynced["cursor"], 250);
  EXPECT_EQ(resynced["pulled"], 250);
}

class VersionCheckTest : public CheckinTest {
 protected:
  void SetUp() override {
    // Debug records on: a missing manifest shows only there.
    Enroll(kToken, R"({"revision":1,"pollIntervalSeconds":2,"logLevel":"debug"})");
    // Point the bootstrap file at the simulator's manifest.
    fs::path yaml = Install() / "tavrix.yaml";
    std::string text = Slurp(yaml);
    const std::string empty = "manifestUrl: \"\"";
    auto at = text.find(empty);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, empty.size(),
                 "manifestUrl: \"" + backend_->BaseURL() + "/releases/manifest.json\"");
    std::ofstream(yaml, std::ios::trunc) << text;
  }
};

TEST_F(VersionCheckTest, WarnsAboutANewerReleaseAndIsQuietAboutAMissingManifest) {
  constexpr char kStale[] = "tavrix version is stale — a newer release is published";
  // No manifest published yet: one Debug record with the status, nothing else.
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return Logged("version manifest fetch failed"); }, kLong));
  auto missing = LogRecords("version manifest fetch failed");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["status"], 404);
  EXPECT_EQ(missing[0]["level"], "DEBUG");
  StopAgent();
  EXPECT_FALSE(Logged(kStale));

  // A newer release: one warning per check (the next check is hours away).
  backend_->SetManifest(200, R"({"version":"0.9.1","url":"https://example.invalid/t.zip"})");
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return Logged(kStale); }, kLong));
  AwaitCheckin(Checkins().size() + 1);
  auto stale = LogRecords(kStale);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["version"], "0.8.0");
  EXPECT_EQ(stale[0]["latest"], "0.9.1");
  EXPECT_EQ(stale[0]["level"], "WARN");
}

// Requests that leave the venue go through the configured proxy with the sealed credentials;
// the RK7 cash server is reached directly, even with every proxy variable of the environment
// pointing at the proxy.
class ProxyTest : public AgentFixture {};

TEST_F(ProxyTest, BackendRequestsGoThroughTheProxyAndRK7NeverDoes) {
  sim::ForwardProxy proxy;
  proxy.RequireCredentials("venue-proxy", "pr0xy-secret");
  ASSERT_TRUE(proxy.Start());
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    extra_env_[name] = proxy.URL();
  }
  extra_env_["no_proxy"] = "";
  extra_env_["NO_PROXY"] = "";
  extra_enroll_flags_ = {"--proxy",     proxy.URL(),        "--proxy-user",
                         "venue-proxy", "--proxy-password", "pr0xy-secret"};
  Enroll(kToken, kConfig);
  if (HasFatalFailure()) return;
  // A hand edit with a slip: the agent runs on and says what it stepped over.
  std::ofstream(Install() / "tavrix.yaml", std::ios::app) << "colur: blue\n";
  StartAgent();
  ASSERT_TRUE(backend_->AwaitRequests(sim::Endpoint::kCheckin, 1, std::chrono::seconds(30)));
  ASSERT_TRUE(WaitUntil([&] { return rk7_->RequestCount() >= 2; }, std::chrono::seconds(30)));
  StopAgent();

  const std::string backend_at = ":" + std::to_string(backend_->port()) + "/api/";
  std::set<std::string> carried;
  for (const auto& seen : proxy.RequestsTo(backend_at)) {
    if (seen.authorized) carried.insert(seen.target.substr(seen.target.find(backend_at)));
  }
  EXPECT_THAT(carried, testing::Contains(HasSubstr("/agent/enroll")));
  EXPECT_THAT(carried, testing::Contains(HasSubstr("/agent/checkin")));
  // Every request the backend got came through the proxy.
  EXPECT_GE(proxy.RequestsTo(backend_at).size(), backend_->Requests().size());
  EXPECT_THAT(proxy.RequestsTo(":" + std::to_string(rk7_->Port())), testing::IsEmpty());
  EXPECT_GE(rk7_->RequestCount(), 2u);

  // The URL is in tavrix.yaml, the credentials nowhere readable.
  std::ifstream yaml_in(Install() / "tavrix.yaml");
  const std::string yaml((std::istreambuf_iterator<char>(yaml_in)), {});
  EXPECT_THAT(yaml, HasSubstr("proxy: \"" + proxy.URL() + "\""));
  EXPECT_THAT(yaml + LogTail(200), testing::Not(HasSubstr("pr0xy-secret")));
  EXPECT_TRUE(Logged("backend requests go through a proxy"));
  EXPECT_THAT(LogTail(200), HasSubstr(R"(unknown key \"colur\" ignored","key":"colur")"));
}

}  // namespace
}  // namespace tavrix::e2e
