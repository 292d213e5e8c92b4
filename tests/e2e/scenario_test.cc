// A venue's day in one scenario, run against whichever build the Launcher names: the Linux
// programs, or tavrix.exe and the simulators under wine (TAVRIX_E2E_WINDOWS_BUILD). Every
// program is a separate process driven the way a venue or the backend drives it: the agent
// through its verbs (enroll, install, start, stop, status, probe, remove) and as a service;
// the till and the backend through the simulators' /_sim/ HTTP controls. The checks are the
// same for both builds.
//
// The agent lives in a folder whose name has Cyrillic letters and a space. Its remote
// configuration asks for a poll every 2 s and a check-in every 3 s; every wait is a bounded
// poll of what the simulators received, never a fixed sleep.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/process.h"

namespace tavrix::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

constexpr char kToken[] = "tok-scenario-e2e";
constexpr char kCode[] = "SCEN-2026";
constexpr char kPassword[] = "xml-Пароль 7";
// The venue's codes the seeded till knows, the discount the reservations book, short
// intervals.
constexpr char kRemoteConfig[] =
    R"({"revision":1,"pollIntervalSeconds":2,"checkinIntervalSeconds":3,)"
    R"("defaultStationCode":"1","defaultCreatorCode":"1","defaultManagerCode":"1",)"
    R"("defaultDeleteReasonCode":"1","discountMode":"AMOUNT","discountCode":"10"})";
// Enough for a few polls, a back-off after a failure, and a service start under wine on a
// loaded machine.
constexpr std::chrono::seconds kLong(90);

std::string Key(const std::string& guid, const std::string& type) { return guid + ":" + type; }

// A simulator program, ended when the test ends.
class SimProcess {
 public:
  SimProcess(const Launcher& l, const fs::path& program, const std::vector<std::string>& args,
             const fs::path& cwd)
      : launcher_(l) {
    auto c = l.For(program, args);
    child_ = std::make_unique<Child>(c.exe, c.args, cwd, std::map<std::string, std::string>{});
  }
  ~SimProcess() {
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(10));
  }
  // The output once it holds a complete line with `marker`; empty when it never does.
  std::string AwaitStart(const std::string& marker) {
    std::string out;
    bool ok = Eventually(
        [&] {
          out = launcher_.Text(child_->Output());
          auto at = out.find(marker);
          return at != std::string::npos && out.find('\n', at) != std::string::npos;
        },
        kLong);
    return ok ? out : std::string();
  }

 private:
  const Launcher& launcher_;
  std::unique_ptr<Child> child_;
};

// A simulator's /_sim/ controls; the till's are served over TLS with its own certificate.
class Control {
 public:
  Control(int port, bool tls)
      : base_((tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port)) {}
  json Get(const std::string& path) const {
    httplib::Client cli = Client();
    auto res = cli.Get(path);
    EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : "no answer");
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  json Post(const std::string& path, const json& body = json::object()) const {
    httplib::Client cli = Client();
    auto res = cli.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : "no answer");
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  void Delete(const std::string& path) const {
    httplib::Client cli = Client();
    auto res = cli.Delete(path);
    EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : "no answer");
  }

 private:
  httplib::Client Client() const {
    httplib::Client cli(base_);
    cli.enable_server_certificate_verification(false);
    return cli;
  }
  std::string base_;
};

// What the backend simulator took: order events and checks of the requests it accepted.
struct Taken {
  std::vector<json> events, checks;
  std::map<std::string, int> Count() const {
    std::map<std::string, int> n;
    for (const auto& e : events) ++n[e.value("dedupKey", "")];
    return n;
  }
  std::vector<json> ChecksFor(const std::string& guid) const {
    std::vector<json> out;
    for (const auto& c : checks) {
      if (c.value("externalRef", "") == guid) out.push_back(c);
    }
    return out;
  }
};

class ScenarioTest : public testing::Test {
 protected:
  void SetUp() override {
    launcher_ = Launcher::FromEnvironment();
    for (const fs::path& p : {launcher_.agent, launcher_.rk7_sim, launcher_.backend_sim}) {
      ASSERT_TRUE(fs::exists(p)) << p << " is not built";
    }
    Installation in = launcher_.NewInstallation("tavrix-e2e-scenario", "Пеллар агент");
    dir_ = in.dir;
    exe_ = in.exe;
    env_ = in.env;
  }
  void TearDown() override {
    // A service left by a failed step goes before the folder does.
    if (installed_) {
      (void)Tavrix({"stop"}, std::chrono::seconds(60));
      (void)Tavrix({"remove"});
    }
    // Every body the agent sent, held to the documented contract.
    if (sim_) ExpectBodiesFitTheContract(sim_->Get("/_sim/requests"));
    if (HasFailure()) std::cerr << "--- agent log tail\n" << LogTail(60);
    backend_.reset();
    rk7_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path Install() const { return exe_.parent_path(); }

  Outcome Tavrix(const std::vector<std::string>& args,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto c = launcher_.For(exe_, args);
    Outcome o = RunProcess(c.exe, c.args, dir_, env_, limit);
    o.out = launcher_.Text(o.out);
    o.err = launcher_.Text(o.err);
    return o;
  }
  json StatusJson() {
    auto o = Tavrix({"status", "--json"});
    return json::parse(o.out, nullptr, false);
  }
  // "service" of `tavrix status --json`: "running", "stopped" or "not installed".
  std::string Service() {
    json j = StatusJson();
    return j.is_object() ? j.value("service", "") : "";
  }

  std::string LogTail(size_t n) const { return FileTail(Install() / "logs" / "tavrix.log", n); }
  std::vector<json> LogRecords(const std::string& msg) const {
    return LogRecordsIn(Install() / "logs" / "tavrix.log", msg);
  }

  void StartSimulators() {
    rk7_ = std::make_unique<SimProcess>(
        launcher_, launcher_.rk7_sim,
        std::vector<std::string>{"--port", "0", "--quiet", "--password", kPassword}, dir_);
    std::string out = rk7_->AwaitStart("fingerprint=");
    auto field = [&](const std::string& key) { return OutputField(out, key); };
    ASSERT_FALSE(field("port").empty()) << "rk7-sim did not start: " << out;
    rk7_port_ = std::stoi(field("port"));
    fingerprint_ = field("fingerprint");
    till_ = std::make_unique<Control>(rk7_port_, true);

    backend_ = std::make_unique<SimProcess>(
        launcher_, launcher_.backend_sim, std::vector<std::string>{"--port", "0", "--quiet"}, dir_);
    out = backend_->AwaitStart("\n");
    ASSERT_FALSE(out.empty()) << "backend-sim did not start";
    backend_port_ = std::stoi(out);
    backend_url_ = "http://127.0.0.1:" + std::to_string(backend_port_);
    sim_ = std::make_unique<Control>(backend_port_, false);
  }

  // The till's staff.
  json TillOrders() const { return till_->Get("/_sim/orders"); }
  std::string Open(const std::string& table, const std::string& ref,
                   const std::vector<std::pair<std::string, int>>& dishes) {
    json made = till_->Post("/_sim/orders", {{"table", table}, {"guests", 2}});
    std::string g = made.value("guid", "");
    EXPECT_FALSE(g.empty()) << made;
    // The dishes go in before the stamp, so the agent never sees the order stamped but empty.
    for (const auto& [code, qty] : dishes) Till(g, "dishes", {{"code", code}, {"quantity", qty}});
    Till(g, "props", {{"name", "posReserveRef"}, {"value", ref}});
    Till(g, "props", {{"name", "reservationCode"}, {"value", "K" + ref}});
    return g;
  }
  void Till(const std::string& guid, const std::string& action, const json& body = json::object()) {
    till_->Post("/_sim/orders/" + guid + "/" + action, body);
  }

  // What the backend simulator took: the order and check requests it answered with success
  // (one it refused, or has not answered yet, took nothing).
  Taken Backend() const {
    Taken t;
    json reqs = sim_->Get("/_sim/requests");
    if (!reqs.is_array()) return t;
    for (const json& r : reqs) {
      std::string ep = r.value("endpoint", "");
      int status = r.value("status", 0);
      if (status < 200 || status > 299) continue;
      json body = json::parse(r.value("body", ""), nullptr, false);
      if (ep == "orders" && body.is_object() && body["events"].is_array()) {
        for (const auto& e : body["events"]) t.events.push_back(e);
      } else if (ep == "checks" && body.is_object()) {
        t.checks.push_back(body);
      }
    }
    return t;
  }
  size_t Requests(const std::string& endpoint = "") const {
    json reqs = sim_->Get("/_sim/requests");
    size_t n = 0;
    for (const auto& r : reqs) n += endpoint.empty() || r.value("endpoint", "") == endpoint;
    return n;
  }
  // Waits until every key arrived; the failure names the missing ones.
  void AwaitEvents(const std::set<std::string>& keys) {
    bool all = Eventually(
        [&] {
          auto n = Backend().Count();
          for (const auto& k : keys) {
            if (!n.contains(k)) return false;
          }
          return true;
        },
        kLong);
    if (all) return;
    auto n = Backend().Count();
    std::string missing, got;
    for (const auto& k : keys) {
      if (!n.contains(k)) missing += " " + k;
    }
    for (const auto& [k, c] : n) got += " " + k;
    FAIL() << "never taken:" << missing << "\ntaken:" << got;
  }
  void AwaitCheck(const std::string& guid) {
    ASSERT_TRUE(Eventually([&] { return !Backend().ChecksFor(guid).empty(); }, kLong))
        << "no check for " << guid;
  }
  json AwaitResult(const std::string& id) {
    json found;
    bool ok = Eventually(
        [&] {
          for (const auto& r : sim_->Get("/_sim/results")) {
            if (r.value("commandId", "") == id) {
              found = json::parse(r.value("body", ""), nullptr, false);
            }
          }
          return found.is_object();
        },
        kLong);
    EXPECT_TRUE(ok) << "no result for " << id;
    return found.is_object() ? found : json::object();
  }
  void AwaitService(const std::string& state) {
    std::string now;
    ASSERT_TRUE(Eventually([&] { return (now = Service()) == state; }, kLong))
        << "the service is \"" << now << "\", want \"" << state << "\"";
  }

  Launcher launcher_;
  fs::path dir_, exe_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<SimProcess> rk7_, backend_;
  std::unique_ptr<Control> till_, sim_;
  int rk7_port_ = 0, backend_port_ = 0;
  std::string fingerprint_, backend_url_;
  bool installed_ = false;
};

TEST_F(ScenarioTest, EnrollServeStopRestartAndRideOutABackendOutage) {
  // --- 1. The simulators, with the till's seeded orders gone.
  ASSERT_NO_FATAL_FAILURE(StartSimulators());
  for (const auto& o : TillOrders()) Till(o.value("guid", ""), "remove");
  ASSERT_EQ(TillOrders(), json::array());
  sim_->Post("/_sim/pairing-codes", {{"code", kCode},
                                     {"agentToken", kToken},
                                     {"venuePublicId", "venue-scenario"},
                                     {"config", json::parse(kRemoteConfig)}});
  // No update checks: the agent keeps what tavrix.yaml already says.
  std::ofstream(Install() / "tavrix.yaml") << "updates:\n  manifestUrl: \"\"\n";

  // --- 2. Enrollment with every flag given: nothing is asked.
  auto enroll = Tavrix({"enroll", "--code", kCode, "--backend", backend_url_, "--rk7-host",
                        "127.0.0.1", "--rk7-port", std::to_string(rk7_port_), "--rk7-login", "xml",
                        "--rk7-password", kPassword});
  ASSERT_EQ(enroll.exit_code, 0) << enroll.out << enroll.err;
  EXPECT_EQ(enroll.err, "");
  EXPECT_THAT(enroll.out, StartsWith("Checking RK7 at 127.0.0.1:" + std::to_string(rk7_port_)));
  EXPECT_THAT(enroll.out, HasSubstr("  Pinned TLS cert SHA-256: " + fingerprint_ + "\n"));
  EXPECT_THAT(enroll.out, testing::EndsWith("\nEnrolled successfully (venue venue-scenario).\n"
                                            "Next: tavrix.exe install && tavrix.exe start\n"));

  // --- 3. A service, checking in.
  auto install = Tavrix({"install"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  installed_ = true;
  EXPECT_EQ(install.out, "service install: OK\n");
  AwaitService("stopped");
  auto start = Tavrix({"start"});
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  EXPECT_EQ(start.out, "service start: OK\n");
  ASSERT_TRUE(Eventually([&] { return Requests("checkin") > 0; }, kLong))
      << "the agent never checked in";
  AwaitService("running");
  // It runs from the folder it was installed in, named as the system names it.
  auto starting = LogRecords("pellar-rk7-tavrix starting");
  ASSERT_FALSE(starting.empty());
  EXPECT_EQ(starting[0].value("dir", ""), launcher_.Seen(Install()));

  std::set<std::string> expected;  // every event the backend must have taken by the end

  // --- 4. A stamped order opened, billed, paid and closed at the till.
  // Two borscht and a tea: 2 × 450.00 + 150.00.
  std::string a = Open("3", "R-1001", {{"101", 2000}, {"103", 1000}});
  ASSERT_NO_FATAL_FAILURE(AwaitEvents({Key(a, "ORDER_OPENED")}));
  Till(a, "bill");
  ASSERT_NO_FATAL_FAILURE(AwaitEvents({Key(a, "BILL_PRINTED")}));
  Till(a, "pay", {{"amount", 50000}, {"currency", "Банковская карта"}});
  Till(a, "close", {{"currency", "Наличные"}});
  ASSERT_NO_FATAL_FAILURE(AwaitEvents({Key(a, "ORDER_CLOSED")}));
  ASSERT_NO_FATAL_FAILURE(AwaitCheck(a));
  expected.insert({Key(a, "ORDER_OPENED"), Key(a, "BILL_PRINTED"), Key(a, "ORDER_CLOSED")});
  {
    Taken t = Backend();
    const json* opened = nullptr;
    for (const auto& e : t.events) {
      if (e.value("dedupKey", "") == Key(a, "ORDER_OPENED")) opened = &e;
    }
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ((*opened)["posReserveRef"], "R-1001");
    EXPECT_EQ((*opened)["order"]["reservationCode"], "KR-1001");
    auto checks = t.ChecksFor(a);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["posReserveRef"], "R-1001");
    EXPECT_DOUBLE_EQ(checks[0].value("amount", 0.0), 1050.0);
    ASSERT_EQ(checks[0]["payments"].size(), 2u);
    EXPECT_EQ(checks[0]["payments"][0]["typeName"], "Банковская карта");
    EXPECT_EQ(checks[0]["payments"][1]["typeName"], "Наличные");
    EXPECT_DOUBLE_EQ(checks[0]["payments"][1].value("amount", 0.0), 550.0);
  }

  // --- 5. Commands from the backend: a ping and a reservation's order.
  sim_->Post(std::string("/_sim/agents/") + kToken + "/commands",
             {{"id", "S-PING"}, {"type", "PING"}});
  sim_->Post(std::string("/_sim/agents/") + kToken + "/commands",
             {{"id", "S-CREATE"},
              {"type", "CREATE_ORDER"},
              {"payload",
               {{"posReserveRef", "res-scenario"},
                {"tableIdent", "2001"},
                {"reservationCode", "RC-res-scenario"},
                {"guests", 4},
                {"holder", "Анна Петрова"}}}});
  EXPECT_EQ(AwaitResult("S-PING").value("outcome", ""), "OK");
  json created = AwaitResult("S-CREATE");
  ASSERT_EQ(created.value("outcome", ""), "OK") << created;
  std::string e = created["payload"].value("orderGuid", "");
  std::vector<json> booked;
  for (const auto& o : TillOrders()) {
    if (o["props"].value("posReserveRef", "") == "res-scenario") booked.push_back(o);
  }
  ASSERT_EQ(booked.size(), 1u) << TillOrders();
  EXPECT_EQ(booked[0]["guid"], e);
  EXPECT_EQ(booked[0]["table"], "1");
  // The poller reports the order the agent made like any other.
  ASSERT_NO_FATAL_FAILURE(AwaitEvents({Key(e, "ORDER_OPENED")}));
  expected.insert(Key(e, "ORDER_OPENED"));

  // --- 6. The service stopped right after a change, another change while it is down.
  std::string b = Open("4", "R-1002", {});
  ASSERT_NO_FATAL_FAILURE(AwaitEvents({Key(b, "ORDER_OPENED")}));
  Till(b, "dishes", {{"code", "102"}, {"quantity", 1000}});  // the order becomes active
  auto stop = Tavrix({"stop"});
  ASSERT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_EQ(stop.out, "service stop: OK\n");
  AwaitService("stopped");
  Till(b, "bill");
  auto restart = Tavrix({"start"});
  ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
  // Whether the dish was seen before the stop or not, the order's activation and its bill
  // both arrive.
  expected.insert({Key(b, "ORDER_OPENED"), Key(b, "ORDER_OPENED:ACTIVE"), Key(b, "BILL_PRINTED")});
  ASSERT_NO_FATAL_FAILURE(AwaitEvents(expected));
  for (const auto& [key, n] : Backend().Count()) EXPECT_EQ(n, 1) << key << " taken twice";

  // --- 7. The backend refuses events and checks for a while; the agent keeps them.
  for (const char* endpoint : {"orders", "checks"}) {
    sim_->Post("/_sim/faults", {{"endpoint", endpoint},
                                {"status", 503},
                                {"body", R"({"error":"maintenance"})"},
                                {"times", -1}});
  }
  size_t orders_before = Requests("orders"), checks_before = Requests("checks");
  Till(b, "pay", {{"amount", 52000}, {"currency", "Наличные"}});
  Till(b, "close");
  std::string c = Open("11", "R-1003", {{"104", 1000}});
  ASSERT_TRUE(Eventually(
      [&] { return Requests("orders") > orders_before && Requests("checks") > checks_before; },
      kLong))
      << "the agent sent nothing while the backend refused";
  json spooled;
  ASSERT_TRUE(Eventually(
      [&] {
        spooled = StatusJson();
        return spooled.is_object() && spooled["spool"].value("pending", 0) >= 1;
      },
      kLong))
      << "the spool never held the refused items: " << spooled;
  sim_->Delete("/_sim/faults");
  // The next order's event wakes the delivery, which takes everything still pending.
  std::string d = Open("12", "R-1004", {{"101", 1000}});
  expected.insert({Key(b, "ORDER_CLOSED"), Key(c, "ORDER_OPENED"), Key(d, "ORDER_OPENED")});
  ASSERT_NO_FATAL_FAILURE(AwaitEvents(expected));
  ASSERT_NO_FATAL_FAILURE(AwaitCheck(b));

  // Nothing but these, each taken once: what was refused came again and was taken then.
  Taken t = Backend();
  std::set<std::string> got;
  for (const auto& [key, n] : t.Count()) {
    got.insert(key);
    EXPECT_EQ(n, 1) << key << " taken " << n << " times";
  }
  EXPECT_EQ(got, expected);
  ASSERT_EQ(t.checks.size(), 2u);
  EXPECT_EQ(t.ChecksFor(a).size(), 1u);
  auto checks_b = t.ChecksFor(b);
  ASSERT_EQ(checks_b.size(), 1u);
  EXPECT_DOUBLE_EQ(checks_b[0].value("amount", 0.0), 520.0);

  // --- 8. The operator's view: a healthy status, the till as the probe sees it.
  Outcome status;
  EXPECT_TRUE(Eventually([&] { return (status = Tavrix({"status"})).exit_code == 0; }, kLong))
      << status.out << status.err;
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')), "OK") << status.out;
  EXPECT_THAT(status.out, HasSubstr("\nservice:"));
  json sj = StatusJson();
  EXPECT_EQ(sj["service"], "running");
  EXPECT_EQ(sj["spool"]["pending"], 0);
  EXPECT_EQ(sj["spool"]["dead"], 0);

  auto probe = Tavrix({"probe", "-rk7-host", "127.0.0.1", "-rk7-port", std::to_string(rk7_port_),
                       "-rk7-login", "xml", "-rk7-password", kPassword});
  EXPECT_EQ(probe.exit_code, 0) << probe.out << probe.err;
  EXPECT_THAT(probe.out, HasSubstr("  FINDING [floor-plan geometry]: "));
  EXPECT_THAT(probe.out, HasSubstr("  FINDING [MainParentIdent]: "));
  EXPECT_THAT(probe.out, HasSubstr(fingerprint_));

  auto last_stop = Tavrix({"stop"});
  EXPECT_EQ(last_stop.exit_code, 0) << last_stop.out << last_stop.err;
  AwaitService("stopped");
  EXPECT_FALSE(LogRecords("shutting down").empty());
  auto remove = Tavrix({"remove"});
  EXPECT_EQ(remove.exit_code, 0) << remove.out << remove.err;
  EXPECT_EQ(remove.out, "service remove: OK\n");
  installed_ = !(remove.exit_code == 0);
  AwaitService("not installed");
}

}  // namespace
}  // namespace tavrix::e2e
