/*
 * Runs the agent binary as a child process against two simulators living in the test process, and
 * reads back what it did. Enroll comes first, because it sets the paths, environment, token and
 * simulators that the other methods use. After that, a test queues commands into the backend
 * simulator, the agent fetches and answers them over HTTP, and the results are read from the
 * simulator's recordings or from the agent's log file. TearDown checks the recorded bodies against
 * the JSON schemas before it removes the installation.
 */
#include "tests/e2e/agent_fixture.h"

#include <signal.h>

#include <fstream>
#include <iostream>

#include "base/wait_testing.h"
#include "tests/schema/schema.h"

namespace tavrix::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The ASSERT_ macros return from this function only, so a test that calls it directly must check
// HasFatalFailure() before going on.
void AgentFixture::Enroll(const std::string& agent_token, const std::string& remote_config,
                          const std::string& bootstrap, sim::BackendSimOptions opts) {
  Installation in =
      NewInstallation(std::string(testing::UnitTest::GetInstance()->current_test_suite()->name()) +
                          "-" + testing::UnitTest::GetInstance()->current_test_info()->name(),
                      TAVRIX_BINARY);
  token_ = agent_token;
  dir_ = in.dir;
  exe_ = in.exe;
  env_ = in.env;
  // Applied last, so a test's value replaces one of the same name from the installation.
  for (const auto& [name, value] : extra_env_) env_[name] = value;

  rk7_ = std::make_unique<sim::rk7::Server>();
  auto st = rk7_->Start();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The seeded venue's references and menu, without its two orders.
  rk7_->WithRestaurant([](sim::rk7::Restaurant& r) {
    // The guids are copied out first, so that no order is removed while the order list is being
    // walked.
    std::vector<std::string> guids;
    for (const auto* o : r.Orders()) guids.push_back(o->guid);
    for (const auto& g : guids) r.RemoveOrder(g);
    return 0;
  });

  // Replaces any on_answer the caller put in opts, and must be set before the simulator is built
  // from opts.
  opts.on_answer = [this](const sim::RecordedRequest& rec, int status) { OnAnswer(rec, status); };
  backend_ = std::make_unique<sim::BackendSim>(opts);
  ASSERT_TRUE(backend_->Start());
  backend_->AddPairingCode(kPairingCode, {agent_token, "venue-e2e", remote_config});

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // enroll process starts.
  std::ofstream(Install() / "tavrix.yaml") << bootstrap;
  std::vector<std::string> args = {"enroll",
                                   "--code",
                                   kPairingCode,
                                   "--rk7-host",
                                   "127.0.0.1",
                                   "--rk7-port",
                                   std::to_string(rk7_->Port()),
                                   "--rk7-login",
                                   "xml",
                                   "--rk7-password",
                                   "xml-pass",
                                   "--backend",
                                   backend_->BaseURL()};
  args.insert(args.end(), extra_enroll_flags_.begin(), extra_enroll_flags_.end());
  auto o = RunProcess(exe_, args, dir_, env_);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  ASSERT_NE(o.out.find("Enrolled successfully (venue venue-e2e)."), std::string::npos) << o.out;
}

void ExpectBodiesFitTheContract(const std::vector<sim::RecordedRequest>& requests) {
  static const std::map<sim::Endpoint, std::string> kSchemaOf = {
      {sim::Endpoint::kEnroll, "enroll-request.schema.json"},
      {sim::Endpoint::kCheckin, "checkin-request.schema.json"},
      {sim::Endpoint::kCommandResult, "command-result.schema.json"},
      {sim::Endpoint::kOrders, "order-events.schema.json"},
      {sim::Endpoint::kChecks, "check.schema.json"},
      {sim::Endpoint::kTableHolds, "table-holds.schema.json"},
      {sim::Endpoint::kLogs, "log-batch.schema.json"},
  };
  // Loaded once per process on first use and deliberately never freed, so no destructor runs at
  // exit. A load error is therefore reported only in the first test that gets here.
  static const schema::SchemaSet* const kContract = [] {
    std::string error;
    auto* set = new schema::SchemaSet(schema::SchemaSet::Load(TAVRIX_SCHEMA_DIR, &error));
    EXPECT_EQ(error, "") << "the wire contract's schemas do not load";
    return set;
  }();
  for (const sim::RecordedRequest& rec : requests) {
    auto it = kSchemaOf.find(rec.endpoint);
    if (it == kSchemaOf.end()) continue;  // a GET without a body, or not the agent's
    std::vector<std::string> faults = kContract->ValidateText(it->second, rec.body);
    EXPECT_TRUE(faults.empty()) << rec.method << " " << rec.target << " does not fit " << it->second
                                << ":\n  " << testing::PrintToString(faults)
                                << "\n  body: " << rec.body;
  }
}

void ExpectBodiesFitTheContract(const nlohmann::json& listing) {
  ASSERT_TRUE(listing.is_array()) << "not a request listing: " << listing.dump();
  std::map<std::string, sim::Endpoint> by_name;
  // Relies on the enumerators running from 0 without gaps and on kUnknown being the last; one
  // placed after it would be missing from the map.
  for (int e = 0; e <= static_cast<int>(sim::Endpoint::kUnknown); ++e) {
    by_name[std::string(sim::EndpointName(static_cast<sim::Endpoint>(e)))] =
        static_cast<sim::Endpoint>(e);
  }
  std::vector<sim::RecordedRequest> requests;
  for (const auto& r : listing) {
    sim::RecordedRequest rec;
    auto it = by_name.find(r.value("endpoint", ""));
    // An unrecognised name becomes kUnknown, which has no schema, so the other overload skips that
    // request.
    rec.endpoint = it == by_name.end() ? sim::Endpoint::kUnknown : it->second;
    rec.method = r.value("method", "");
    rec.target = r.value("target", "");
    rec.body = r.value("body", "");
    requests.push_back(std::move(rec));
  }
  ExpectBodiesFitTheContract(requests);
}

// The agent stops first so that it sends nothing more while its requests are checked. The null
// checks matter because Enroll may have ended early, leaving some members unset.
void AgentFixture::TearDown() {
  if (agent_) StopAgent();
  // Every body the agent sent during the test, held to the documented contract.
  if (backend_) ExpectBodiesFitTheContract(backend_->Requests());
  // Comes after the schema check so that its failures also print the log, and before the directory
  // holding the log is removed.
  if (HasFailure() && !dir_.empty()) std::cerr << "--- agent log tail\n" << LogTail(60);
  // Stopped here rather than in the destructor: OnAnswer runs on the serving thread and may use
  // members of a derived class, which are destroyed before this class's.
  if (backend_) backend_->Stop();
  if (rk7_) rk7_->Stop();
  if (!dir_.empty()) fs::remove_all(dir_);
}

void AgentFixture::StartAgent() {
  agent_ = std::make_unique<Child>(exe_, std::vector<std::string>{"run"}, dir_, env_);
}

void AgentFixture::StopAgent() {
  agent_->Signal(SIGINT);
  auto o = agent_->Wait(std::chrono::seconds(20));
  EXPECT_FALSE(o.timed_out) << "the agent did not stop on SIGINT";
  // An empty agent_ tells TearDown that there is nothing left to stop.
  agent_.reset();
}

// SIGKILL cannot be caught, so the agent gets no chance to finish or save anything. The exit
// status is not checked.
void AgentFixture::KillAgent() {
  agent_->Signal(SIGKILL);
  agent_->Wait(std::chrono::seconds(10));
  agent_.reset();
}

std::string AgentFixture::LogTail(size_t n) const {
  return FileTail(Install() / "logs" / "tavrix.log", n);
}

std::vector<json> AgentFixture::LogRecords(const std::string& msg) const {
  return LogRecordsIn(Install() / "logs" / "tavrix.log", msg);
}

int AgentFixture::Reads(const std::string& guid) const {
  int n = 0;
  for (const auto& r : rk7_->Requests()) {
    // A request without a parsed command is passed over, since the order reference is read from
    // it.
    if (r.cmd != "GetOrder" || !r.command) continue;
    const auto* ref = r.command->Child("Order");
    if (ref != nullptr && ref->At("guid") == guid) ++n;
  }
  return n;
}

void AgentFixture::Queue(const std::string& id, const std::string& type, const std::string& payload,
                         int redeliver_after_result) {
  sim::QueuedCommand c;
  c.id = id;
  c.type = type;
  c.payload = payload;
  c.issued_at = "2026-12-15T10:00:00Z";
  c.redeliver_after_result = redeliver_after_result;
  // The command is addressed by the token that Enroll stored.
  backend_->EnqueueCommand(token_, c);
}

std::vector<AgentFixture::Posted> AgentFixture::Results() const {
  std::vector<Posted> out;
  for (const auto& r : backend_->Results()) {
    // With exceptions off, a malformed body becomes a discarded JSON value instead of throwing out
    // of a polling loop.
    out.push_back({r.command_id, json::parse(r.body, nullptr, false)});
  }
  return out;
}

std::vector<AgentFixture::Posted> AgentFixture::ResultsFor(const std::string& id) const {
  std::vector<Posted> out;
  for (auto& r : Results()) {
    if (r.id == id) out.push_back(r);
  }
  return out;
}

// Counts deliveries of one id, starting at 1: with n = 2 it waits for two posts and returns rs[1].
// A timeout is a non-fatal failure, so the test goes on with a null value.
json AgentFixture::AwaitResult(const std::string& id, size_t n, std::chrono::seconds limit) {
  bool ok = WaitUntil([&] { return ResultsFor(id).size() >= n; }, limit);
  EXPECT_TRUE(ok) << "no result for " << id;
  auto rs = ResultsFor(id);
  return rs.size() >= n ? rs[n - 1].body : json();
}

}  // namespace tavrix::e2e
