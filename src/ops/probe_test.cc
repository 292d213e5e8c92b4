#include "ops/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "base/temp_dir_testing.h"
#include "ops/test_util.h"
#include "rk7/xml.h"

namespace tavrix::ops {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kFixedNow[] = "2026-12-15T12:00:00.000";

// What the probe printed about the seeded restaurant in sections 1 to 4, with the certificate
// fingerprint and the clock skew masked.
constexpr char kReadSections[] = R"(
== 1. GetSystemInfo (identity / TLS / clock) ==
  server=7.24.4.19 net=MIDSERV restCode=512 shift=2026-12-15
  TLS cert SHA-256 (TOFU): <fingerprint>
  server clock skew vs local: <skew>

== 2. GetOrderList onlyOpened=1 (Visit/Orders/Order rows, guid, ExternalID) ==
  open orders: 1
  order name=1.1 visit=1 ident=1 guid={5E1A0001-7C2B-4D3E-9F10-A0B0C0D00001} table=2001/1 finished=false bill=false stamps=[]

== 3. GetOrderList (all) + finished-order detail (closed attrs / <Pay> shape) ==
  current-shift orders: 2
  finished row: name=2.1 visit=2 ident=1 sum=520.00
    Order attrs: deleted="0" discountsum="0" finished="1" guid="{5E1A0004-7C2B-4D3E-9F10-A0B0C0D00004}" opentime="2026-12-15T12:00:00.000" orderident="1" ordername="2.1" ordersum="52000" paidsum="52000" totalpieces="1" unpaidsum="0" version="4" visit="2"
    ExternalProps: 
    <Pay> nodes: 1
      Pay attrs: amount="52000" code="1" id="1" name="Наличные" uni="2001"
    <PrintCheck> nodes: 2
    parsed: closed=true deleted=false orderSum=520.00 unpaidSum=0.00 paidSum=520.00 dishes=1 payments=1

== 4. GetRefData HallPlans + Tables (MainParentIdent hall linkage) ==
  halls: 2  [1001/1 "Основной зал" 1200x800, 4 placed]  [1002/2 "Веранда" 600x400, 2 placed]
  placement hall=1001 table=2001 at 100,100
  placement hall=1001 table=2002 at 300,100
  placement hall=1001 table=2003 at 500,100
  placement hall=1001 table=2004 at 100,400
  placement hall=1002 table=2005 at 50,50
  placement hall=1002 table=2006 at 200,50
  FINDING [floor-plan geometry]: the hall plans carry per-table offsets — the imported plan renders as drawn on the till
  tables: 6, with MainParentIdent: 6, parent matches a hall: 6
  table ident=2001 code=1 name="Стол 1" parent=1001
  table ident=2002 code=2 name="Стол 2" parent=1001
  table ident=2003 code=3 name="Стол 3" parent=1001
  table ident=2004 code=4 name="Диван у окна" parent=1001
  table ident=2005 code=11 name="Веранда 1" parent=1002
  ... (1 more)
  FINDING [MainParentIdent]: extended PropMask accepted AND parents match halls — nested SYNC_TABLES grouping works
)";

constexpr char kReadOnlyEnd[] = R"(
== done (read-only) ==
  re-run with --write to verify CreateOrder -> ExternalProps stamp -> readback -> VoidOrder

summary: RK7 127.0.0.1:<port> as xml (server 7.24.4.19): 2 of 2 findings ok; read-only
)";

// The write cycle on the first table; the test clock stamps probe-1700000000.
constexpr char kWriteSection[] = R"(
== 5. WRITE cycle: CreateOrder -> stamp -> readback -> VoidOrder ==
  using table ident=2001 code=1 station=1 creator=2
  created: guid={5E1A0006-7C2B-4D3E-9F10-A0B0C0D00006} visit=3 orderIdent=1 name=3.1
  UpdateOrder(ExternalProps): accepted
    Order attrs: deleted="0" discountsum="0" finished="0" guid="{5E1A0006-7C2B-4D3E-9F10-A0B0C0D00006}" opentime="2026-12-15T12:00:00.000" orderident="1" ordername="3.1" ordersum="0" paidsum="0" totalpieces="0" unpaidsum="0" version="3" visit="3"
    ExternalProps: <Prop name="posReserveRef" value="probe-1700000000"> <Prop name="reservationCode" value="PROBE"> 
    <Pay> nodes: 0
    <PrintCheck> nodes: 0
    parsed: closed=false deleted=false orderSum=0.00 unpaidSum=0.00 paidSum=0.00 dishes=0 payments=0
  FINDING [ExternalProps stamp]: posReserveRef "probe-1700000000" echoed back — recovery key VERIFIED
  FINDING [fresh order not closed]: open empty order parses as not-closed
  VoidOrder: OK (test order removed)
  FINDING [void marks deleted]: voided order stays fetchable with deleted=1 — GONE detection works

== done ==

summary: RK7 127.0.0.1:<port> as xml (server 7.24.4.19): 5 of 5 findings ok; write cycle done
)";

struct ProbeRun {
  Status status;
  std::string out;
};

// A plain RK7 reply document, as the simulator's faults send it.
sim::rk7::Fault RawReply(std::string cmd, std::string body, int times = 1) {
  sim::rk7::Fault f;
  f.cmd = std::move(cmd);
  f.times = times;
  f.status = 200;
  f.content_type = "text/xml; charset=utf-8";
  f.body = std::move(body);
  return f;
}

// Lets one request of `cmd` through untouched, so that a fault queued after it hits the next.
sim::rk7::Fault PassOnce(std::string cmd) {
  sim::rk7::Fault f;
  f.cmd = std::move(cmd);
  f.pass = true;
  return f;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Order times from a fixed wall clock, so the attribute dumps do not change between runs.
    rk7_.WithRestaurant([](sim::rk7::Restaurant& r) {
      r.now = [] { return std::string(kFixedNow); };
      for (auto& v : r.visits) {
        for (auto& o : v.orders) o.create_time = kFixedNow;
      }
    });
    ASSERT_TRUE(rk7_.Start());
  }
  void TearDown() override { rk7_.Stop(); }

  // The connection flags for the simulator, then `extra`.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--rk7-port",     std::to_string(rk7_.Port()),
                                  "--rk7-login",    "xml",
                                  "--rk7-password", "xml-pass"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The write cycle with an employee and a void reason the seeded restaurant has.
  std::vector<std::string> WriteArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = Args({"--write", "--creator", "2", "--reason", "1"});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  ProbeRun Run(const std::vector<std::string>& args) {
    testing_util::TempStream out;
    Status st = probe(args, out.get(), &clock_);
    return {std::move(st), out.Contents()};
  }

  // The output with what differs between runs masked.
  std::string Masked(std::string out) const {
    const std::string fp = rk7_.Fingerprint();
    for (size_t at; (at = out.find(fp)) != std::string::npos;)
      out.replace(at, fp.size(), "<fingerprint>");
    const std::string port = ":" + std::to_string(rk7_.Port()) + " ";
    for (size_t at; (at = out.find(port)) != std::string::npos;)
      out.replace(at, port.size(), ":<port> ");
    static const std::regex skew("(server clock skew vs local: )[^\n]*");
    return std::regex_replace(out, skew, "$1<skew>");
  }

  std::vector<std::string> Commands() const {
    std::vector<std::string> cmds;
    for (const auto& r : rk7_.Requests()) cmds.push_back(r.cmd);
    return cmds;
  }

  ManualClock clock_;  // 1'700'000'000 s after the epoch
  sim::rk7::Server rk7_;
};

TEST_F(ProbeTest, ReadOnlyRunReportsEverySectionAndWritesNothing) {
  auto r = Run(Args());
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(Masked(r.out), std::string(kReadSections) + kReadOnlyEnd);

  EXPECT_THAT(Commands(), ElementsAre("GetSystemInfo", "GetSystemInfo", "GetOrderList",
                                      "GetOrderList", "GetOrder", "GetRefData", "GetRefData"));
  // The raw requests go out byte for byte as written, without a declaration.
  auto reqs = rk7_.Requests();
  EXPECT_EQ(reqs[1].raw, R"(<RK7Query><RK7CMD CMD="GetSystemInfo"/></RK7Query>)");
  EXPECT_EQ(
      reqs[4].raw,
      R"(<RK7Query><RK7CMD CMD="GetOrder"><Order visit="2" orderIdent="1"/></RK7CMD></RK7Query>)");
}

TEST_F(ProbeTest, WriteRunCreatesStampsAndVoidsOneOrder) {
  auto r = Run(WriteArgs());
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(Masked(r.out), std::string(kReadSections) + kWriteSection);

  // The test order is left voided, with the stamp on it.
  rk7_.WithRestaurant([](sim::rk7::Restaurant& rest) {
    const sim::rk7::SimOrder* o = rest.FindOrder("{5E1A0006-7C2B-4D3E-9F10-A0B0C0D00006}");
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->deleted);
    EXPECT_EQ(o->guests, 2);
    EXPECT_EQ(o->delete_reason, "1");
    EXPECT_THAT(
        o->ext_props,
        ElementsAre(std::pair<std::string, std::string>{"posReserveRef", "probe-1700000000"},
                    std::pair<std::string, std::string>{"reservationCode", "PROBE"}));
  });
  auto reqs = rk7_.Requests();
  auto readback = std::find_if(reqs.begin(), reqs.end(), [](const auto& q) {
    return q.cmd == "GetOrder" && q.raw.find("guid=") != std::string::npos;
  });
  ASSERT_NE(readback, reqs.end());
  EXPECT_EQ(
      readback->raw,
      R"(<RK7Query><RK7CMD CMD="GetOrder"><Order guid="{5E1A0006-7C2B-4D3E-9F10-A0B0C0D00006}"/></RK7CMD></RK7Query>)");
}

TEST_F(ProbeTest, PreparationFailuresContactNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    std::string out;  // a part of what was printed
  } cases[] = {
      {"no login",
       {"--rk7-port", std::to_string(rk7_.Port()), "--rk7-password", "x"},
       "--rk7-login is required",
       ""},
      {"help", {"-h"}, "help requested", "Usage: tavrix.exe probe [OPTIONS]"},
      {"unknown flag", Args({"--bogus"}), "", "Run `tavrix.exe probe --help` for its flags."},
      {"bad port",
       {"--rk7-port", "many", "--rk7-login", "xml"},
       "",
       "Run `tavrix.exe probe --help` for its flags."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.args);
    ASSERT_FALSE(r.status);
    if (!c.error.empty()) {
      EXPECT_EQ(r.status.error().text(), c.error);
    }
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_THAT(r.out, Not(HasSubstr("==")));
    EXPECT_THAT(r.out, Not(HasSubstr("summary:")));
  }
  EXPECT_EQ(rk7_.RequestCount(), 0u);
  EXPECT_EQ(rk7_.Handshakes(), 0);
}

TEST_F(ProbeTest, RefusalsEndTheProbeOrAreReportedInTheirSection) {
  struct Case {
    std::string name;
    std::vector<sim::rk7::Fault> faults;
    bool write;
    std::string error;              // start of the verb's error; empty: the probe succeeds
    std::vector<std::string> says;  // parts of the output
    std::string last;               // the last command sent
  };
  auto refuse = [](std::string cmd, int times = 1) {
    sim::rk7::Fault f;
    f.cmd = std::move(cmd);
    f.times = times;
    f.refusal = true;
    f.code = "77";
    f.text = "Refused by test";
    return f;
  };
  auto refused = [](std::string_view cmd) {
    return fmt::format("rk7 COMMAND: Refused by test (CMD={}) (RK7ErrorN=77)", cmd);
  };
  const Case cases[] = {
      {"system info",
       {refuse("GetSystemInfo")},
       false,
       "GetSystemInfo failed: " + refused("GetSystemInfo"),
       {},
       "GetSystemInfo"},
      {"open orders",
       {refuse("GetOrderList")},
       false,
       "GetOrderList onlyOpened failed: " + refused("GetOrderList"),
       {},
       "GetOrderList"},
      {"all orders",
       {PassOnce("GetOrderList"), refuse("GetOrderList")},
       false,
       "GetOrderList failed: " + refused("GetOrderList"),
       {"  open orders: 1\n"},
       "GetOrderList"},
      {"finished order detail",
       {refuse("GetOrder")},
       false,
       "",
       {"  finished row: name=2.1 visit=2 ident=1 sum=520.00\n    GetOrder failed: " +
        refused("GetOrder") + "\n\n== 4."},
       "GetRefData"},
      // Every property mask refused.
      {"hall plans",
       {refuse("GetRefData", 2)},
       false,
       "GetRefData HallPlans failed: " + refused("GetRefData"),
       {"== 4. GetRefData HallPlans"},
       "GetRefData"},
      {"tables",
       {PassOnce("GetRefData"), refuse("GetRefData", 3)},
       false,
       "GetTablesWithParents failed: " + refused("GetRefData"),
       {"  FINDING [floor-plan geometry]"},
       "GetRefData"},
      {"create",
       {refuse("CreateOrder")},
       true,
       "CreateOrder failed: " + refused("CreateOrder"),
       {"  using table ident=2001 code=1 station=1 creator=2\n"},
       "CreateOrder"},
      {"stamp",
       {refuse("UpdateOrder")},
       true,
       "",
       {"  UpdateOrder(ExternalProps) FAILED: " + refused("UpdateOrder") + "\n",
        "  FINDING [ExternalProps stamp]: stamp NOT echoed (want \"probe-1700000000\", got \"\") "
        "— UpdateOrder shape needs adjustment\n",
        "  FINDING [fresh order not closed]: open empty order parses as not-closed\n",
        "  VoidOrder: OK (test order removed)\n", "\n== done ==\n"},
       "GetOrder"},
      {"readback",
       {PassOnce("GetOrder"), refuse("GetOrder")},
       true,
       "",
       {"  GetOrder readback failed: " + refused("GetOrder") +
        "\n  VoidOrder: OK (test order removed)\n"},
       "GetOrder"},
      {"readback without an order body",
       {PassOnce("GetOrder"),
        RawReply("GetOrder", R"(<RK7QueryResult Status="Ok" CMD="GetOrder"/>)")},
       true,
       "",
       {"  UpdateOrder(ExternalProps): accepted\n    (no <Order> body in result)\n"
        "  FINDING [ExternalProps stamp]: stamp NOT echoed (want \"probe-1700000000\", got \"\")"},
       "GetOrder"},
      {"readback without external props",
       {PassOnce("GetOrder"),
        RawReply(
            "GetOrder",
            R"(<RK7QueryResult Status="Ok"><Order visit="3" orderIdent="1" finished="1"/></RK7QueryResult>)")},
       true,
       "",
       {"    Order attrs: finished=\"1\" orderident=\"1\" visit=\"3\"\n"
        "    ExternalProps: (absent)\n    <Pay> nodes: 0\n",
        "  FINDING [fresh order not closed]: open order wrongly parses as CLOSED — heuristic "
        "must be fixed\n"},
       "GetOrder"},
      {"void",
       {refuse("VoidOrder")},
       true,
       "VoidOrder cleanup FAILED — remove test order ",
       {"  FINDING [fresh order not closed]"},
       "VoidOrder"},
      {"after the void",
       {PassOnce("GetOrder"), PassOnce("GetOrder"), refuse("GetOrder")},
       true,
       "",
       {"  VoidOrder: OK (test order removed)\n  post-void GetOrder fails (also acceptable): " +
        refused("GetOrder") + "\n\n== done ==\n"},
       "GetOrder"},
      {"void not marked",
       {PassOnce("GetOrder"), PassOnce("GetOrder"),
        RawReply(
            "GetOrder",
            R"(<RK7QueryResult Status="Ok"><Order visit="3" orderIdent="1"/></RK7QueryResult>)")},
       true,
       "",
       {"  FINDING [void marks deleted]: voided order NOT marked deleted — GONE detection "
        "broken\n"},
       "GetOrder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rk7_.ClearFaults();
    rk7_.ClearRequests();
    for (const auto& f : c.faults) rk7_.PushFault(f);
    auto r = Run(c.write ? WriteArgs() : Args());
    if (c.error.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().text();
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_THAT(r.status.error().text(), AllOf(StartsWith(c.error), EndsWith(refused(c.last))));
      EXPECT_THAT(r.out, Not(HasSubstr("== done")));
    }
    for (const auto& s : c.says) EXPECT_THAT(r.out, HasSubstr(s));
    ASSERT_FALSE(Commands().empty());
    EXPECT_EQ(Commands().back(), c.last);
  }
}

TEST_F(ProbeTest, VoidRefusedByTheTillNamesTheOrderToRemove) {
  // The default void reason of the seeded restaurant cannot void orders.
  auto r = Run(Args({"--write", "--creator", "2"}));
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(),
              AllOf(StartsWith("VoidOrder cleanup FAILED — remove test order 3.1 (visit 3) "
                               "manually: rk7 COMMAND: "),
                    HasSubstr("RK7ErrorN=41")));
}

TEST_F(ProbeTest, AnUnknownEmployeeCodeListsTheCodesRK7KnowsAndTheFlag) {
  // The default creator "4" is no employee of the seeded restaurant.
  auto r = Run(Args({"--write", "--reason", "1"}));
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(),
              AllOf(StartsWith("CreateOrder failed: "), HasSubstr("Employee not found")));
  EXPECT_THAT(r.out, HasSubstr("  RK7 knows no employee 4 (--creator); the employee codes it "
                               "lists: 1 \"Администратор\", 2 \"Иванова Анна\", 9999 \"XML "
                               "интерфейс\"\n  re-run with --creator <code>\n"));
  EXPECT_THAT(r.out, HasSubstr("\nsummary: RK7 127.0.0.1:"));
  EXPECT_THAT(r.out, HasSubstr("; stopped: CreateOrder failed: "));
  EXPECT_EQ(Commands().back(), "GetRefData");  // the employee list, after the refusal

  // An unknown manager at the void names its own flag.
  rk7_.ClearRequests();
  r = Run(WriteArgs({"--manager", "77"}));
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.out, HasSubstr("  RK7 knows no employee 77 (--manager); the employee codes it "
                               "lists: 1 "));
  EXPECT_THAT(r.status.error().text(), StartsWith("VoidOrder cleanup FAILED — remove test order"));
}

// The enrolled installation gives the connection when no RK7 flag does; its pin is checked
// against the certificate seen.
class ProbeInstallationTest : public ProbeTest {
 protected:
  ProbeRun RunInstalled(const std::vector<std::string>& args) {
    testing_util::TempStream in, out;
    VerbEnv env{.exe_dir = tmp_.path(), .console = {in.get(), out.get()}, .sealer = sealer_};
    Status st = probe(args, out.get(), &clock_, &env);
    return {std::move(st), out.Contents()};
  }
  void Enroll(std::string pin, config::Secrets secrets) {
    config::Bootstrap b;
    b.RK7.Host = "127.0.0.1";
    b.RK7.Port = rk7_.Port();
    b.RK7.TLSFingerprint = std::move(pin);
    ASSERT_TRUE(config::SaveBootstrap(tmp_.path(), b));
    ASSERT_TRUE(
        config::FileSecretStore(tmp_.path() / config::kSecretsFileName, sealer_).Save(secrets));
  }
  TempDir tmp_{"tavrix-probe"};
  std::shared_ptr<testing_util::ClearSealer> sealer_ =
      std::make_shared<testing_util::ClearSealer>();
};

TEST_F(ProbeInstallationTest, WithoutRK7FlagsTheInstallationsConnectionIsUsed) {
  Enroll(rk7_.Fingerprint(), {"xml", "xml-pass", "tok-1"});
  auto r = RunInstalled({});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.out, StartsWith(fmt::format("Probing the enrolled installation's RK7 at "
                                            "127.0.0.1:{} as xml (from tavrix.yaml and "
                                            "secrets.bin)\n",
                                            rk7_.Port())));
  EXPECT_THAT(r.out, HasSubstr("  FINDING [certificate pin]: the certificate is the one pinned"));
  EXPECT_THAT(r.out, HasSubstr("3 of 3 findings ok; read-only\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("xml-pass")));
  EXPECT_TRUE(rk7_.Requests().front().authorized);

  // A pin of another certificate is a finding, not a failure: the probe still runs.
  Enroll(std::string(64, 'a'), {"xml", "xml-pass", "tok-1"});
  r = RunInstalled({});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.out, HasSubstr("FINDING [certificate pin]: the certificate is NOT the one "
                               "pinned in tavrix.yaml"));
  EXPECT_THAT(r.out, HasSubstr("2 of 3 findings ok; not ok: [certificate pin]; read-only\n"));
}

TEST_F(ProbeInstallationTest, AnyRK7FlagMeansTheFlagsAloneAndNoInstallationNamesTheFlags) {
  Enroll(rk7_.Fingerprint(), {"xml", "xml-pass", "tok-1"});
  // A port flag alone: the installation's login is not taken either.
  auto r = RunInstalled({"--rk7-port", std::to_string(rk7_.Port())});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "--rk7-login is required");
  EXPECT_THAT(r.out, Not(HasSubstr("enrolled installation")));

  std::filesystem::remove(tmp_.path() / "tavrix.yaml");
  r = RunInstalled({});
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(),
              StartsWith("no RK7 flags and no readable tavrix.yaml here ("));
  EXPECT_THAT(r.status.error().text(), HasSubstr("pass --rk7-host, --rk7-login and "
                                                 "--rk7-password, or run `tavrix.exe enroll`"));
  EXPECT_EQ(rk7_.RequestCount(), 0u);
}

TEST_F(ProbeTest, OrderKeysAreEscapedInRawRequests) {
  // A finished row whose visit and ident carry XML's markup characters.
  const std::string list =
      R"(<RK7QueryResult Status="Ok" CMD="GetOrderList"><Visit VisitID="7&quot;&lt;8">)"
      R"(<Orders><Order OrderID="1'&amp;&gt;" OrderName="x" Finished="1"/></Orders></Visit>)"
      R"(</RK7QueryResult>)";
  rk7_.PushFault(RawReply("GetOrderList", list, 2));
  auto r = Run(Args());
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.out, HasSubstr("  finished row: name=x visit=7\"<8 ident=1'&> sum=0.00\n"));

  auto reqs = rk7_.Requests();
  auto get =
      std::find_if(reqs.begin(), reqs.end(), [](const auto& q) { return q.cmd == "GetOrder"; });
  ASSERT_NE(get, reqs.end());
  EXPECT_EQ(get->raw,
            "<RK7Query><RK7CMD CMD=\"GetOrder\"><Order visit=\"7&quot;&lt;8\" "
            "orderIdent=\"1&apos;&amp;&gt;\"/></RK7CMD></RK7Query>");
  // The till reads the original values back out of the request.
  ASSERT_TRUE(get->command);
  const sim::rk7::XElem* order = get->command->Child("Order");
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->At("visit"), "7\"<8");
  EXPECT_EQ(order->At("orderIdent"), "1'&>");
}

TEST_F(ProbeTest, ListsAtMostThreeOpenOrdersAndTwoFinishedOnes) {
  rk7_.WithRestaurant([](sim::rk7::Restaurant& rest) {
    for (int i = 0; i < 4; ++i) rest.OpenOrder("3", 1);
    for (int i = 0; i < 2; ++i) rest.CloseOrder(rest.OpenOrder("4", 1));
    rest.SetExtProp(rest.OpenOrder("11", 1), "reservationCode", "R-1");
  });
  // Stamps print in name order.
  rk7_.WithRestaurant([](sim::rk7::Restaurant& rest) {
    rest.SetExtProp(rest.visits.front().orders.front().guid, "zeta", "1");
    rest.SetExtProp(rest.visits.front().orders.front().guid, "alpha", "2");
  });
  auto r = Run(Args());
  ASSERT_TRUE(r.status) << r.status.error().text();

  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = r.out.find(needle); at != std::string::npos; at = r.out.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_THAT(r.out, HasSubstr("  open orders: 6\n"));
  EXPECT_EQ(count("  order name="), 3u);
  EXPECT_THAT(r.out, HasSubstr("table=2001/1 finished=false bill=false stamps=[alpha:2 zeta:1]\n"));
  EXPECT_THAT(r.out, HasSubstr("  current-shift orders: 9\n"));
  EXPECT_EQ(count("  finished row: "), 2u);
  EXPECT_EQ(count("    Order attrs: "), 2u);
}

TEST_F(ProbeTest, NoFinishedOrderSaysHowToGetOne) {
  rk7_.WithRestaurant([](sim::rk7::Restaurant& rest) { rest.visits.pop_back(); });
  auto r = Run(Args());
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_THAT(r.out, HasSubstr("  current-shift orders: 1\n  (no finished orders this shift — "
                               "close a PAID one on the cash station to verify <Pay> attrs)\n\n"
                               "== 4."));
}

TEST_F(ProbeTest, FloorPlanAndHallLinkageFindings) {
  struct Case {
    std::string name;
    std::function<void(sim::rk7::Restaurant&)> change;
    std::vector<std::string> says;
  } cases[] = {
      {"tables without parents",
       [](sim::rk7::Restaurant& r) {
         for (auto& t : r.tables) t.hall_ident = "";
       },
       {"  halls: 2  [1001/1 \"Основной зал\" 1200x800, 0 placed]  [1002/2 \"Веранда\" 600x400, "
        "0 placed]\n  FINDING [floor-plan geometry]: no placements on any hall plan — tables "
        "import unplaced and the partner arranges them once\n",
        "  tables: 6, with MainParentIdent: 0, parent matches a hall: 0\n",
        "  FINDING [MainParentIdent]: parents missing/unmatched — SYNC_TABLES will use the "
        "fallback hall (works, but verify hall assignment in the partner UI)\n"}},
      {"one parent that is no hall",
       [](sim::rk7::Restaurant& r) { r.tables[5].hall_ident = "9999"; },
       {"  tables: 6, with MainParentIdent: 6, parent matches a hall: 5\n",
        "  FINDING [MainParentIdent]: parents missing/unmatched"}},
      {"full mask refused: no placements",
       [](sim::rk7::Restaurant& r) { r.shape.refuse_star_mask = true; },
       {"  FINDING [floor-plan geometry]: no placements on any hall plan",
        "  FINDING [MainParentIdent]: extended PropMask accepted AND parents match halls"}},
      {"exactly five tables",
       [](sim::rk7::Restaurant& r) { r.tables.pop_back(); },
       {"  table ident=2005 code=11 name=\"Веранда 1\" parent=1002\n  FINDING [MainParentIdent]"}},
      {"eight tables, a name with quotes",
       [](sim::rk7::Restaurant& r) {
         r.tables.push_back({"2007", "21", "Бар", "1002", 1, 2, 3, 4, 2});
         r.tables.push_back({"2008", "22", "Бар", "1002", 5, 6, 3, 4, 2});
         r.tables[0].name = "VIP \"Угол\"";
       },
       {"  table ident=2001 code=1 name=\"VIP \\\"Угол\\\"\" parent=1001\n",
        "  placement hall=1002 table=2008 at 5,6\n", "  ... (3 more)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::rk7::Restaurant saved = rk7_.WithRestaurant([](sim::rk7::Restaurant& r) { return r; });
    rk7_.WithRestaurant(c.change);
    auto r = Run(Args());
    ASSERT_TRUE(r.status) << r.status.error().text();
    for (const auto& s : c.says) EXPECT_THAT(r.out, HasSubstr(s));
    if (c.name == "exactly five tables") {
      EXPECT_THAT(r.out, Not(HasSubstr("more)")));
    }
    rk7_.WithRestaurant([&](sim::rk7::Restaurant& r) { r = saved; });
  }
}

TEST_F(ProbeTest, WriteCycleTable) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string using_line;
  } cases[] = {
      {"first table, given code ignored",
       {"--table-code", "99"},
       "  using table ident=2001 code=1 station=1 creator=2\n"},
      {"given table",
       {"--table-ident", "2003", "--table-code", "3", "--station", "2"},
       "  using table ident=2003 code=3 station=2 creator=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(WriteArgs(c.flags));
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_THAT(r.out, HasSubstr(c.using_line));
  }
  rk7_.WithRestaurant([](sim::rk7::Restaurant& rest) {
    std::vector<std::string> tables;
    for (const auto* o : rest.Orders()) tables.push_back(o->table_ident);
    EXPECT_THAT(tables, ElementsAre("2001", "2002", "2001", "2003"));
  });
}

TEST_F(ProbeTest, WriteWithoutAnyTableFailsBeforeCreating) {
  rk7_.WithRestaurant([](sim::rk7::Restaurant& rest) { rest.tables.clear(); });
  auto r = Run(WriteArgs());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(),
            "no table available for the write cycle (pass --table-ident/--table-code)");
  EXPECT_THAT(r.out, HasSubstr("  tables: 0, with MainParentIdent: 0, parent matches a hall: 0\n"));
  EXPECT_THAT(Commands(), Not(::testing::Contains("CreateOrder")));
}

// Seconds from the epoch of a local wall-clock time, as the zone rules give it.
SysTime Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(ClockSkewTest, LocalNowMinusServerTimeInWholeSeconds) {
  using namespace std::chrono_literals;
  const SysTime noon = Local(2026, 12, 15, 12, 0, 0);
  struct Case {
    std::string server;
    SysTime now;
    std::string want;
  } cases[] = {
      {"2026-12-15T12:00:00", noon, "0s"},
      {"2026-12-15T12:00:00", noon + 3s, "3s"},
      {"2026-12-15T12:01:05", noon, "-1m5s"},
      {"2026-12-15T10:00:00", noon, "2h0m0s"},
      {"2026-12-15T12:00:00", noon + 1500ms, "2s"},
      {"2026-12-15T12:00:00", noon + 1499ms, "1s"},
      {"2026-12-15T12:00:00", noon - 500ms, "-1s"},
      {"2026-12-15T12:00:00", noon - 499ms, "0s"},
      {"2024-02-29T12:00:00", Local(2024, 2, 29, 12, 0, 0), "0s"},
      // Not a wall-clock time: nothing to report.
      {"", noon, ""},
      {"2026-12-15 12:00:00", noon, ""},
      {"2026-12-15T12:00:00.250", noon, ""},
      {"2026-12-15T12:00", noon, ""},
      {"2026-02-30T12:00:00", noon, ""},
      {"2026-13-01T12:00:00", noon, ""},
      {"2026-12-15T24:00:00", noon, ""},
      {"2026-12-15T12:60:00", noon, ""},
      {"2026-12-1xT12:00:00", noon, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(clockSkew(c.server, c.now), c.want);
  }
}

TEST_F(ProbeTest, SkewLineComesFromTheRawReplysDateTime) {
  struct Case {
    std::string name;
    std::vector<sim::rk7::Fault> faults;
    std::string line;  // empty: no skew line
  } cases[] = {
      {"skewed",
       {PassOnce("GetSystemInfo"),
        RawReply("GetSystemInfo",
                 R"(<RK7QueryResult Status="Ok" DateTime="2026-12-15T11:59:57"/>)")},
       "  server clock skew vs local: 3s\n"},
      {"no DateTime",
       {PassOnce("GetSystemInfo"), RawReply("GetSystemInfo", R"(<RK7QueryResult Status="Ok"/>)")},
       ""},
      {"garbage DateTime",
       {PassOnce("GetSystemInfo"),
        RawReply("GetSystemInfo", R"(<RK7QueryResult Status="Ok" DateTime="soon"/>)")},
       ""},
      {"raw request fails",
       {PassOnce("GetSystemInfo"), RawReply("GetSystemInfo", "<html>down</html>")},
       ""},
  };
  clock_.Set(Local(2026, 12, 15, 12, 0, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rk7_.ClearFaults();
    for (const auto& f : c.faults) rk7_.PushFault(f);
    auto r = Run(Args());
    ASSERT_TRUE(r.status) << r.status.error().text();
    if (c.line.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr("clock skew")));
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.line));
    }
    EXPECT_THAT(r.out, HasSubstr("\n== 2."));
  }
}

TEST(AttrDumpTest, SortsNamesAndCutsLongValues) {
  const std::string sixty(60, 'x');
  auto root =
      rk7::ParseXML("<Order Zeta=\"z\" Beta='say \"hi\"' alpha=\"" + sixty + "\" Mid=\"\"/>");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(attrDump(**root), "alpha=\"" + std::string(48, 'x') +
                                  "...\" beta=\"say \\\"hi\\\"\" mid=\"\" zeta=\"z\"");

  auto bare = rk7::ParseXML("<Order/>");
  ASSERT_TRUE(bare);
  EXPECT_EQ(attrDump(**bare), "");
}

TEST(EscapeAttrTest, EscapesTheFiveMarkupCharacters) {
  EXPECT_EQ(*escapeAttr("{5E1A0006-7C2B}"), "{5E1A0006-7C2B}");
  EXPECT_EQ(*escapeAttr("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_FALSE(escapeAttr(std::string("a\x01b")));
}

}  // namespace
}  // namespace tavrix::ops
