#include "rk7/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <thread>

#include "base/cp1251.h"
#include "base/log_testing.h"
#include "base/wait_testing.h"
#include "rk7/client_internal.h"
#include "rk7/order.h"
#include "rk7/order_testing.h"
#include "sim/rk7/server.h"

namespace tavrix::rk7 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::string_view kSystemInfo =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
    "<RK7Query><RK7CMD CMD=\"GetSystemInfo\"></RK7CMD></RK7Query>";
constexpr std::string_view kOrderList =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
    "<RK7Query><RK7CMD CMD=\"GetOrderList\" onlyOpened=\"1\"></RK7CMD></RK7Query>";

const Error& Rk7(const ::tavrix::Error& e) {
  const Error* d = e.As<Error>();
  EXPECT_NE(d, nullptr) << e.text();
  static const Error none(ErrKind::kUnreachable, "<no rk7 error>");
  return d != nullptr ? *d : none;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(sim::rk7::Options opts) {
    sim_.reset();
    sim_ = std::make_unique<sim::rk7::Server>(std::move(opts));
    auto st = sim_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  std::shared_ptr<Client> Connect(std::string pin, std::string password = "xml-pass",
                                  Duration timeout = 10s) {
    return NewClient("127.0.0.1", sim_->Port(), "xml", std::move(password),
                     NewPinner(std::move(pin)), timeout);
  }
  std::shared_ptr<Client> Connect() { return Connect(sim_->Fingerprint()); }

  std::unique_ptr<sim::rk7::Server> sim_;
};

TEST_F(ClientTest, AcceptedReplyIsTheParsedRootAndTheRequestGoesOutAsGiven) {
  auto client = Connect();
  EXPECT_EQ(client->url(),
            fmt::format("https://127.0.0.1:{}/rk7api/v0/xmlinterface.xml", sim_->Port()));
  auto root = client->Do({}, kSystemInfo);
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ((*root)->Attr("Status"), "Ok");
  EXPECT_EQ((*root)->Child("SystemInfo").Child("Restaurant").Attr("name"),
            "Тестовый ресторан «Ёлка»");

  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/rk7api/v0/xmlinterface.xml");
  EXPECT_EQ(reqs[0].raw, kSystemInfo);
  EXPECT_EQ(reqs[0].content_type, "text/xml; charset=windows-1251");
  EXPECT_EQ(reqs[0].user, "xml");
  EXPECT_TRUE(reqs[0].authorized);
  EXPECT_EQ(reqs[0].cmd, "GetSystemInfo");
}

TEST_F(ClientTest, RepliesInWindows1251AreDecoded) {
  sim_->SetReplyCp1251(true);
  auto client = Connect();
  auto root = client->Do({}, kSystemInfo);
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ((*root)->Child("SystemInfo").Child("Restaurant").Attr("name"),
            "Тестовый ресторан «Ёлка»");
}

TEST_F(ClientTest, EveryReplyFailureIsClassified) {
  const std::string html = "<html><body>" + std::string(400, 'E') + "</body>";  // not closed
  struct Case {
    std::string Name;
    sim::rk7::Fault Fault;
    ErrKind Kind;
    std::string Msg, Code;
    std::string Cause;  // text of the wrapped cause; empty: none
  };
  auto raw = [](int status, std::string body, std::string type = "text/xml") {
    sim::rk7::Fault f;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(type);
    return f;
  };
  const std::string xml_refusal =
      R"(<?xml version="1.0" encoding="utf-8"?><RK7QueryResult Status="Query Executing Error" CMD="GetSystemInfo" ErrorText="Internal failure" RK7ErrorN="1009"/>)";
  // A well-formed reply whose content nests far deeper than any RK7 reply does.
  std::string too_deep = R"(<RK7QueryResult Status="Ok" CMD="GetOrderList">)";
  for (int i = 0; i < 100'000; ++i) too_deep += "<Visit>";
  for (int i = 0; i < 100'000; ++i) too_deep += "</Visit>";
  too_deep += "</RK7QueryResult>";
  // 401 bytes where byte 300 is the middle of a letter.
  std::string cyrillic = "x", cut_cyrillic = "x";
  for (int i = 0; i < 200; ++i) cyrillic += "я";
  for (int i = 0; i < 149; ++i) cut_cyrillic += "я";
  const std::vector<Case> cases = {
      {"401 with XML body", raw(401, xml_refusal), ErrKind::kAuthFailed, "HTTP 401", "", ""},
      {"403 with XML body", raw(403, xml_refusal), ErrKind::kAuthFailed, "HTTP 403", "", ""},
      {"500 carrying an RK7 refusal", raw(500, xml_refusal), ErrKind::kCommand,
       "Internal failure (CMD=GetSystemInfo)", "1009", ""},
      {"500 carrying a long HTML page", raw(500, html, "text/html"), ErrKind::kUnreachable,
       "HTTP 500: " + html.substr(0, 300) + "...", "", ""},
      {"500 carrying an RK7 refusal, root name in other case",
       raw(500, R"(<rk7queryresult Status="Query Executing Error" ErrorText="Busy"/>)"),
       ErrKind::kCommand, "Busy (CMD=)", "", ""},
      {"502 carrying a well-formed HTML page",
       raw(502, "<html><body>Bad Gateway</body></html>", "text/html"), ErrKind::kUnreachable,
       "HTTP 502: <html><body>Bad Gateway</body></html>", "", ""},
      {"503 carrying XML that is not an RK7 reply", raw(503, R"(<error code="503"/>)"),
       ErrKind::kUnreachable, R"(HTTP 503: <error code="503"/>)", "", ""},
      {"502 carrying a short text", raw(502, "Bad gateway", "text/plain"), ErrKind::kUnreachable,
       "HTTP 502: Bad gateway", "", ""},
      {"502 carrying a long Russian text, cut between letters", raw(502, cyrillic, "text/plain"),
       ErrKind::kUnreachable, "HTTP 502: " + cut_cyrillic + "...", "", ""},
      {"404 with exactly 300 bytes", raw(404, std::string(300, 'n'), "text/plain"),
       ErrKind::kUnreachable, "HTTP 404: " + std::string(300, 'n'), "", ""},
      {"200 with malformed XML", raw(200, "<RK7QueryResult Status=\"Ok\">"), ErrKind::kUnreachable,
       "malformed XML response", "", "rk7: xml parse: "},
      {"200 with an empty body", raw(200, ""), ErrKind::kUnreachable, "malformed XML response", "",
       "rk7: empty XML document"},
      {"200 with a reply nested too deep", raw(200, too_deep), ErrKind::kUnreachable,
       "malformed XML response", "", "rk7: xml parse: elements nested deeper than 256 levels"},
      {"200 with Status OK in capitals", raw(200, R"(<r Status="OK" CMD="GetSystemInfo"/>)"),
       ErrKind::kCommand, "status OK (CMD=GetSystemInfo)", "", ""},
      {"200 without Status", raw(200, R"(<r CMD="GetSystemInfo"/>)"), ErrKind::kCommand,
       "status  (CMD=GetSystemInfo)", "", ""},
      {"3xx is not an error status", raw(304, ""), ErrKind::kUnreachable, "malformed XML response",
       "", "rk7: empty XML document"},
  };
  auto client = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A reply read as it is parsed is judged as one read into a tree.
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "DoInto" : "Do");
      sim_->PushFault(c.Fault);
      OrderListReader reader;
      auto r = streamed ? client->DoInto({}, kSystemInfo, reader) : client->Do({}, kSystemInfo);
      ASSERT_FALSE(r.has_value());
      const Error& e = Rk7(r.error());
      EXPECT_EQ(e.Kind, c.Kind);
      EXPECT_EQ(e.Msg, c.Msg);
      EXPECT_EQ(e.Code, c.Code);
      if (c.Cause.empty()) {
        EXPECT_EQ(r.error().cause(), nullptr);
      } else {
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_THAT(r.error().cause()->text(), StartsWith(c.Cause));
      }
    }
  }
}

// The order list the simulator sends (windows-1251, stamped rows) read as it is parsed gives
// the rows of the tree reader; the root keeps what the client judged the reply by.
TEST_F(ClientTest, AnOrderListReadAsItIsParsedGivesTheRowsOfTheTree) {
  sim_->WithRestaurant([](sim::rk7::Restaurant& r) {
    for (int i = 0; i < 3; ++i) {
      std::string guid = r.OpenOrder(i == 0 ? "1" : "2", 2 + i);
      r.SetExtProp(guid, "posReserveRef", "Бронь-" + std::to_string(i));
      r.AddDish(guid, "101", 1000 * (i + 1));
    }
  });
  auto client = Connect();
  auto tree = client->Do({}, kOrderList);
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  const std::vector<OrderSummary> want = OrderSummariesFromNode(**tree);
  ASSERT_GE(want.size(), 3u);  // the seeded restaurant has orders of its own
  EXPECT_TRUE(std::ranges::any_of(
      want, [](const OrderSummary& row) { return row.PosReserveRef() == "Бронь-1"; }));

  OrderListReader reader;
  auto root = client->DoInto({}, kOrderList, reader);
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ((*root)->Attr("Status"), "Ok");
  EXPECT_TRUE(reader.Take() == want);
}

TEST_F(ClientTest, RefusalsCarryRk7TextAndNumberAndNotReadyIsItsOwnKind) {
  auto client = Connect();
  sim_->Refuse("SaveOrder", "3053", "Discount \"Бронь\" already exists in order");
  sim_->Refuse("GetOrderList", "", "Смена открыта слишком долго");

  // The refusal is for another command: this one passes.
  ASSERT_TRUE(client->Do({}, kSystemInfo).has_value());

  auto save = client->Do({},
                         "<?xml version=\"1.0\" encoding=\"windows-1251\"?><RK7Query>"
                         "<RK7CMD CMD=\"SaveOrder\"></RK7CMD></RK7Query>");
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error().text(),
            "rk7 COMMAND: Discount \"Бронь\" already exists in order (CMD=SaveOrder) "
            "(RK7ErrorN=3053)");
  EXPECT_FALSE(IsRetryable(save.error()));

  auto list = client->Do({}, kOrderList);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(KindOf(list.error()), ErrKind::kNotReady);
  EXPECT_EQ(list.error().text(), "rk7 NOT_READY: Смена открыта слишком долго (CMD=GetOrderList)");
  EXPECT_TRUE(IsRetryable(list.error()));
}

TEST_F(ClientTest, WrongCredentialsAreAuthFailed) {
  auto client = Connect(sim_->Fingerprint(), "wrong");
  auto r = client->Do({}, kSystemInfo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "rk7 AUTH_FAILED: HTTP 401");
  EXPECT_TRUE(IsRetryable(r.error()));
  // The password is nowhere in the error.
  EXPECT_THAT(r.error().text(), Not(HasSubstr("wrong")));
}

TEST_F(ClientTest, WrongPinFailsTheHandshakeBeforeAnyRequestReachesTheServer) {
  const std::string other(64, 'a');
  auto client = Connect(other);
  auto r = client->Do({}, kSystemInfo);
  ASSERT_FALSE(r.has_value());
  const Error& e = Rk7(r.error());
  EXPECT_EQ(e.Kind, ErrKind::kTlsError);
  EXPECT_EQ(e.Msg, "certificate pin mismatch");
  const PinError* pin = r.error().As<PinError>();
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->Expected, other);
  EXPECT_EQ(pin->Got, sim_->Fingerprint());
  // The cause is the pin error itself.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_THAT(r.error().cause()->text(),
              StartsWith("rk7: TLS certificate fingerprint mismatch: pinned " + other));
  EXPECT_THAT(r.error().text(), Not(HasSubstr("xml-pass")));

  // The server saw a handshake, but no request: neither the command nor the credentials
  // left the machine.
  EXPECT_GE(sim_->Handshakes(), 1);
  EXPECT_EQ(sim_->RequestCount(), 0u);
}

// A till that closes every connection after its reply: the pinned client resumes the TLS
// session of its first handshake instead of shaking hands in full each time. Another server
// with another certificate on the same address gets the session offered, cannot resume it,
// and is refused by the pin before it sees a request.
TEST_F(ClientTest, ReconnectsResumeThePinnedSessionAndAnotherServerIsStillRefused) {
  sim::rk7::Options opts;
  opts.keep_alive_seconds = 0;
  Start(opts);
  const int port = sim_->Port();
  const std::string pin = sim_->Fingerprint();
  auto client = Connect(pin);
  for (int i = 0; i < 3; ++i) {
    auto r = client->Do({}, kSystemInfo);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  EXPECT_EQ(sim_->RequestCount(), 3u);
  EXPECT_EQ(sim_->Handshakes(), 1) << "the reconnects did not resume the session";

  sim_->Stop();
  opts.port = port;
  Start(opts);
  ASSERT_NE(sim_->Fingerprint(), pin);
  auto r = client->Do({}, kSystemInfo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Rk7(r.error()).Kind, ErrKind::kTlsError);
  EXPECT_NE(r.error().As<PinError>(), nullptr);
  EXPECT_EQ(sim_->Handshakes(), 1);
  EXPECT_EQ(sim_->RequestCount(), 0u);
}

TEST_F(ClientTest, PinFormsMatchTheSameCertificate) {
  std::string fp = sim_->Fingerprint();
  std::string upper_colons;
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (i > 0) upper_colons += ':';
    upper_colons += static_cast<char>(std::toupper(fp[i]));
    upper_colons += static_cast<char>(std::toupper(fp[i + 1]));
  }
  for (const std::string& pin : {fp, upper_colons, "Sha256/" + fp, " SHA256/" + upper_colons}) {
    auto r = Connect(pin)->Do({}, kSystemInfo);
    EXPECT_TRUE(r.has_value()) << pin << ": " << r.error().text();
  }
  auto r = Connect("sha256:" + fp)->Do({}, kSystemInfo);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().As<PinError>(), nullptr);
}

TEST_F(ClientTest, CaptureModeRecordsTheLatestServerCertificate) {
  auto pinner = NewPinner("");
  auto first = NewClient("127.0.0.1", sim_->Port(), "xml", "xml-pass", pinner, 10s);
  ASSERT_TRUE(first->Do({}, kSystemInfo).has_value());
  EXPECT_EQ(pinner->Captured(), sim_->Fingerprint());

  auto rotated = sim_->RotateCertificate();
  ASSERT_TRUE(rotated.has_value());
  ASSERT_NE(*rotated, pinner->Captured());
  // A second client has no pooled connection, so it shakes hands with the new certificate.
  auto second = NewClient("127.0.0.1", sim_->Port(), "xml", "xml-pass", pinner, 10s);
  ASSERT_TRUE(second->Do({}, kSystemInfo).has_value());
  EXPECT_EQ(pinner->Captured(), *rotated);

  // A pinned client never captures, and the old pin now fails.
  auto pinned = NewPinner(*rotated);
  ASSERT_TRUE(NewClient("127.0.0.1", sim_->Port(), "xml", "xml-pass", pinned, 10s)
                  ->Do({}, kSystemInfo)
                  .has_value());
  EXPECT_EQ(pinned->Captured(), "");
}

TEST_F(ClientTest, ACertificateChainIsJudgedByItsLeaf) {
  sim::rk7::Options opts;
  opts.chain = true;
  Start(opts);
  ASSERT_FALSE(sim_->IssuerFingerprint().empty());
  EXPECT_TRUE(Connect(sim_->Fingerprint())->Do({}, kSystemInfo).has_value());

  auto by_issuer = Connect(sim_->IssuerFingerprint())->Do({}, kSystemInfo);
  ASSERT_FALSE(by_issuer.has_value());
  ASSERT_NE(by_issuer.error().As<PinError>(), nullptr);
  EXPECT_EQ(by_issuer.error().As<PinError>()->Got, sim_->Fingerprint());

  auto pinner = NewPinner("");
  ASSERT_TRUE(NewClient("127.0.0.1", sim_->Port(), "xml", "xml-pass", pinner, 10s)
                  ->Do({}, kSystemInfo)
                  .has_value());
  EXPECT_EQ(pinner->Captured(), sim_->Fingerprint());
}

// Serves `server`, bound already, on a thread of its own until the end of the scope.
class Serving {
 public:
  explicit Serving(httplib::Server& server)
      : server_(server), thread_([&server] { server.listen_after_bind(); }) {}
  ~Serving() {
    server_.stop();
    thread_.join();
  }
  // Whether the server came to accept connections; a stop before that would be lost.
  [[nodiscard]] bool Up() {
    return WaitUntil([this] { return server_.is_running(); });
  }

 private:
  httplib::Server& server_;
  std::thread thread_;
};

TEST(ClientTransportTest, AServerThatDoesNotSpeakTlsIsATlsError) {
  httplib::Server plain;
  plain.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<r Status=\"Ok\"/>", "text/xml");
  });
  int port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  Serving serving(plain);
  ASSERT_TRUE(serving.Up()) << "the plain server never started";
  auto client = NewClient("127.0.0.1", port, "xml", "xml-pass", NewPinner(""), 10s);
  auto r = client->Do({}, kSystemInfo);
  ASSERT_FALSE(r.has_value());
  const Error* e = r.error().As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, ErrKind::kTlsError) << r.error().text();
  EXPECT_EQ(e->Msg, "TLS handshake");
  EXPECT_EQ(r.error().As<PinError>(), nullptr);
}

TEST(ClientTransportTest, NobodyListeningIsUnreachable) {
  // Serve on a port and close it again, so that nothing listens there.
  int port = 0;
  {
    httplib::Server s;
    port = s.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    Serving serving(s);
    ASSERT_TRUE(serving.Up()) << "the server never started";
  }
  auto client = NewClient("127.0.0.1", port, "xml", "xml-pass", NewPinner(""), 10s);
  auto r = client->Do({}, kSystemInfo);
  ASSERT_FALSE(r.has_value());
  const Error* e = r.error().As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, ErrKind::kUnreachable);
  EXPECT_EQ(e->Msg, "transport");
  EXPECT_NE(r.error().As<net::TransferError>(), nullptr);
  EXPECT_TRUE(IsRetryable(r.error()));
}

TEST(ClientTransportTest, ARequestThatCannotBeBuiltIsUnreachable) {
  auto client = NewClient("bad host", 15151, "xml", "xml-pass", NewPinner(""), 10s);
  auto r = client->Do({}, kSystemInfo);
  ASSERT_FALSE(r.has_value());
  const Error* e = r.error().As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, ErrKind::kUnreachable);
  EXPECT_EQ(e->Msg, "build request") << r.error().text();
  EXPECT_NE(r.error().cause(), nullptr);
}

TEST(ClientTransportTest, TransportFailureTextsDecideTlsVersusUnreachable) {
  struct Case {
    std::string Text;
    ErrKind Kind;
    std::string Msg;
  };
  const std::vector<Case> cases = {
      {"Post \"u\": tls: handshake failure", ErrKind::kTlsError, "TLS handshake"},
      {"x509: certificate signed by unknown authority", ErrKind::kTlsError, "TLS handshake"},
      {"rk7: server presented no certificate", ErrKind::kTlsError, "TLS handshake"},
      // The test is case-sensitive, and a time-out during the handshake is not TLS's fault.
      {"Post \"u\": TLS handshake timeout", ErrKind::kUnreachable, "transport"},
      {"Post \"u\": timeout: Operation timed out", ErrKind::kUnreachable, "transport"},
      {"Post \"u\": connection refused", ErrKind::kUnreachable, "transport"},
  };
  for (const Case& c : cases) {
    ::tavrix::Error classified = classifyTransportError(::tavrix::Error(c.Text));
    const Error* e = classified.As<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Kind, c.Kind) << c.Text;
    EXPECT_EQ(e->Msg, c.Msg) << c.Text;
    ASSERT_NE(classified.cause(), nullptr);
    EXPECT_EQ(classified.cause()->text(), c.Text);
  }
  // The transfer's own detail tells a request that could not be built and a body cut off.
  using TE = net::TransferError;
  EXPECT_EQ(
      classifyTransportError(::tavrix::Error("invalid header").WithDetail(TE(TE::Kind::kOther, 0)))
          .As<Error>()
          ->Msg,
      "build request");
  EXPECT_EQ(
      classifyTransportError(
          ::tavrix::Error("transferred a partial file").WithDetail(TE(TE::Kind::kReceive, 18)))
          .As<Error>()
          ->Msg,
      "read response");
  EXPECT_EQ(classifyTransportError(
                ::tavrix::Error("connection reset").WithDetail(TE(TE::Kind::kReceive, 56)))
                .As<Error>()
                ->Msg,
            "transport");

  // The marker may sit deeper in the chain.
  ::tavrix::Error deep = Wrapf(::tavrix::Error("tls: bad record mac"), "Post \"u\": failed");
  EXPECT_EQ(KindOf(classifyTransportError(deep)), ErrKind::kTlsError);
  // A pin mismatch anywhere in the chain wins and becomes the cause.
  ::tavrix::Error pin = Wrapf(MakePinError("aa", "bb"), "Post \"u\": tls: rejected");
  ::tavrix::Error classified = classifyTransportError(pin);
  EXPECT_EQ(classified.text(),
            "rk7 TLS_ERROR: certificate pin mismatch: rk7: TLS certificate fingerprint mismatch: "
            "pinned aa, got bb");
}

TEST_F(ClientTest, CancellationEndsAWaitingExchange) {
  sim_->SetDelay(60s);
  auto client = Connect();
  std::stop_source stop;
  std::thread canceller([&] {
    ASSERT_TRUE(sim_->AwaitRequests(1));
    stop.request_stop();
  });
  auto r = client->Do(stop.get_token(), kSystemInfo);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Rk7(r.error()).Kind, ErrKind::kUnreachable);
  EXPECT_EQ(Rk7(r.error()).Msg, "transport");
  const auto* te = r.error().As<net::TransferError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, net::TransferError::Kind::kCancelled);
}

TEST_F(ClientTest, TheOverallTimeLimitEndsASlowExchange) {
  sim_->SetDelay(60s);
  auto client = Connect(sim_->Fingerprint(), "xml-pass", 300ms);
  auto r = client->Do({}, kSystemInfo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Rk7(r.error()).Msg, "transport");
  const auto* te = r.error().As<net::TransferError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, net::TransferError::Kind::kTimeout);
}

TEST(ClientConfigTest, ANonPositiveTimeoutMeansTwentySeconds) {
  EXPECT_EQ(NewClient("h", 1, "u", "p", NewPinner(""), 0s)->timeout(), 20s);
  EXPECT_EQ(NewClient("h", 1, "u", "p", NewPinner(""), -5s)->timeout(), 20s);
  EXPECT_EQ(NewClient("h", 1, "u", "p", NewPinner(""), 15s)->timeout(), 15s);
}

TEST_F(ClientTest, RepliesBeyondTheCapAreCutAndThenFailToParse) {
  // Well-formed but larger than the cap: cut, it no longer parses.
  std::string big = "<r Status=\"Ok\">" + std::string(kMaxReplyBytes, 'x') + "</r>";
  sim::rk7::Fault f;
  f.status = 200;
  f.body = big;
  f.content_type = "text/xml";
  sim_->PushFault(f);
  auto client = Connect();
  auto r = client->Do({}, kSystemInfo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Rk7(r.error()).Msg, "malformed XML response");
}

TEST_F(ClientTest, ConcurrentExchangesShareOneClient) {
  auto client = Connect();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto r = client->Do({}, k % 2 ? kSystemInfo : kOrderList);
        if (r.has_value()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(sim_->RequestCount(), 20u);
}

TEST_F(ClientTest, ExchangesAreTracedOnlyAtTraceLevel) {
  sim_->SetReplyCp1251(true);
  auto capture = std::make_shared<log::CaptureHandler>(log::kTrace);
  auto client = Connect();
  client->SetLog(log::Logger(capture));
  std::string request = *cp1251::Encode(
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><RK7Query><RK7CMD "
      "CMD=\"GetRefData\" RefName=\"Столы\" PropMask=\"Items.(*)\" OnlyActive=\"1\"></RK7CMD>"
      "</RK7Query>");
  ASSERT_TRUE(client->Do({}, kSystemInfo).has_value());
  ASSERT_FALSE(client->Do({}, request).has_value());  // unknown reference: refused

  auto recs = capture->WithMessage("rk7 xml exchange");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, log::kTrace);
  std::vector<std::string> keys;
  for (const auto& a : recs[0].attrs) keys.push_back(a.key);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("cmd", "httpStatus", "durationMs", "request", "response"));
  EXPECT_EQ(log::FindAttr(recs[0], "cmd")->Text(), "GetSystemInfo");
  EXPECT_EQ(log::FindAttr(recs[0], "httpStatus")->Text(), "200");
  EXPECT_EQ(log::FindAttr(recs[0], "request")->Text(), kSystemInfo);
  // The windows-1251 reply is shown as UTF-8 text.
  EXPECT_THAT(log::FindAttr(recs[0], "response")->Text(), HasSubstr("Тестовый ресторан «Ёлка»"));
  // Requests are decoded too; a refusal decided after the exchange is not traced as an error.
  EXPECT_EQ(log::FindAttr(recs[1], "cmd")->Text(), "GetRefData");
  EXPECT_THAT(log::FindAttr(recs[1], "request")->Text(), HasSubstr("RefName=\"Столы\""));
  EXPECT_EQ(log::FindAttr(recs[1], "error"), nullptr);

  // A transport failure: status 0, the error, no response.
  capture->Clear();
  auto wrong = NewClient("127.0.0.1", sim_->Port(), "xml", "xml-pass", NewPinner("00"), 10s);
  wrong->SetLog(log::Logger(capture));
  ASSERT_FALSE(wrong->Do({}, kSystemInfo).has_value());
  recs = capture->WithMessage("rk7 xml exchange");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(log::FindAttr(recs[0], "httpStatus")->Text(), "0");
  EXPECT_EQ(log::FindAttr(recs[0], "response"), nullptr);
  EXPECT_THAT(log::FindAttr(recs[0], "error")->Text(),
              StartsWith("rk7 TLS_ERROR: certificate pin mismatch"));

  // Below trace level nothing is recorded.
  auto debug = std::make_shared<log::CaptureHandler>(log::kDebug);
  client->SetLog(log::Logger(debug));
  ASSERT_TRUE(client->Do({}, kSystemInfo).has_value());
  EXPECT_TRUE(debug->Records().empty());
}

TEST(TraceTextTest, CutsDecodesAndRepairs) {
  std::string exact(kMaxTraceBytes, 'a');
  EXPECT_EQ(traceText(exact), exact);
  std::string longer(kMaxTraceBytes + 1, 'a');
  EXPECT_EQ(traceText(longer), exact + " \u2026[truncated: 65536 of 65537 bytes]");

  struct Case {
    std::string In, Want;
  };
  const std::string cyr1251 = "\xD1\xF2\xEE\xEB";  // "Стол" in windows-1251
  const std::vector<Case> cases = {
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>" + cyr1251 + "</a>",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>Стол</a>"},
      // A byte-order mark may open the text; the whole text is then decoded, mark included.
      {"\xEF\xBB\xBF \n<?xml version='1.0' encoding='CP1251'?>" + cyr1251,
       "п»ї \n<?xml version='1.0' encoding='CP1251'?>Стол"},
      // UTF-8 declared or nothing declared: as is, invalid bytes replaced.
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>Стол",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>Стол"},
      {"plain " + cyr1251, "plain \uFFFD\uFFFD\uFFFD\uFFFD"},
      // An unsupported code page leaves the bytes alone (then repaired).
      {"<?xml version=\"1.0\" encoding=\"koi8-r\"?>\xF3",
       "<?xml version=\"1.0\" encoding=\"koi8-r\"?>\uFFFD"},
      // A declaration that does not open the text is not looked at.
      {"<a/><?xml version=\"1.0\" encoding=\"windows-1251\"?>" + cyr1251,
       "<a/><?xml version=\"1.0\" encoding=\"windows-1251\"?>\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(traceText(c.In), c.Want) << c.In;

  // The declaration only counts within the first 256 bytes.
  std::string late =
      "<?xml version=\"1.0\"" + std::string(260, ' ') + "encoding=\"windows-1251\"?>" + cyr1251;
  EXPECT_THAT(traceText(late), testing::EndsWith("\uFFFD\uFFFD\uFFFD\uFFFD"));
}

TEST(CommandNameTest, FindsTheFirstWholeCmdAttribute) {
  struct Case {
    std::string In, Want;
  };
  const std::vector<Case> cases = {
      {"<RK7Query><RK7CMD CMD=\"GetOrder\"><Order/></RK7CMD></RK7Query>", "GetOrder"},
      {"<RK7CMD XCMD=\"No\" CMD=\"Yes\"/>", "Yes"},
      {"<RK7CMD _CMD=\"No\"/>", ""},
      {"CMD=\"\"", ""},
      {"<RK7CMD CMD='Single'/>", ""},
      {"<RK7CMD CMD=\"unterminated/>", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(commandName(c.In), c.Want) << c.In;
}

TEST(TruncateTest, CutsByBytes) {
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("abcd", 3), "abc...");
  EXPECT_EQ(truncate("", 3), "");
}

}  // namespace
}  // namespace tavrix::rk7
