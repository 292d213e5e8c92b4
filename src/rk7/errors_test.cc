#include "rk7/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rk7/xml.h"

namespace tavrix::rk7 {
namespace {

using ::testing::HasSubstr;

::tavrix::Error RefusalFrom(std::string_view doc) {
  auto root = ParseXML(doc);
  EXPECT_TRUE(root.has_value()) << root.error().text();
  if (!root) return ::tavrix::Error("unparsable fixture");
  return commandError(**root);
}

TEST(ErrorsTest, TextFormAddsKindCodeAndCause) {
  struct Case {
    ErrKind Kind;
    std::string Msg, Code;
    std::optional<::tavrix::Error> Cause;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {ErrKind::kUnreachable, "transport", "", ::tavrix::Error("connection refused"),
       "rk7 UNREACHABLE: transport: connection refused"},
      {ErrKind::kAuthFailed, "HTTP 401", "", std::nullopt, "rk7 AUTH_FAILED: HTTP 401"},
      {ErrKind::kCommand, "Order not found (CMD=GetOrder)", "3", std::nullopt,
       "rk7 COMMAND: Order not found (CMD=GetOrder) (RK7ErrorN=3)"},
      // The code is not repeated when the message already names it.
      {ErrKind::kCommand, "bad (RK7ErrorN=3053) (CMD=SaveOrder)", "3053", std::nullopt,
       "rk7 COMMAND: bad (RK7ErrorN=3053) (CMD=SaveOrder)"},
      // ...but another code in the message does not count.
      {ErrKind::kCommand, "bad RK7ErrorN=30 (CMD=X)", "3053", std::nullopt,
       "rk7 COMMAND: bad RK7ErrorN=30 (CMD=X) (RK7ErrorN=3053)"},
      {ErrKind::kTlsError, "TLS handshake", "", ::tavrix::Error("tls: bad record"),
       "rk7 TLS_ERROR: TLS handshake: tls: bad record"},
      {ErrKind::kNotReady, "shift (CMD=GetOrderList)", "7", ::tavrix::Error("c"),
       "rk7 NOT_READY: shift (CMD=GetOrderList) (RK7ErrorN=7): c"},
  };
  for (const Case& c : cases) {
    ::tavrix::Error e = MakeError(c.Kind, c.Msg, c.Code, c.Cause);
    EXPECT_EQ(e.text(), c.Want);
    const Error* d = e.As<Error>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Kind, c.Kind);
    EXPECT_EQ(d->Msg, c.Msg);
    EXPECT_EQ(d->Code, c.Code);
    // The cause stays reachable as the next link.
    if (c.Cause) {
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_EQ(e.cause()->text(), c.Cause->text());
    } else {
      EXPECT_EQ(e.cause(), nullptr);
    }
  }
}

TEST(ErrorsTest, KindOfAndIsRetryableLookThroughWrappers) {
  struct Case {
    ErrKind Kind;
    std::string_view Name;
    bool Retryable;
  };
  const Case cases[] = {
      {ErrKind::kUnreachable, "UNREACHABLE", true}, {ErrKind::kAuthFailed, "AUTH_FAILED", true},
      {ErrKind::kTlsError, "TLS_ERROR", true},      {ErrKind::kCommand, "COMMAND", false},
      {ErrKind::kNotReady, "NOT_READY", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToString(c.Kind), c.Name);
    EXPECT_EQ(fmt::format("{}", c.Kind), c.Name);
    ::tavrix::Error wrapped =
        Wrapf(Wrapf(MakeError(c.Kind, "m"), "fetch order: {}", "x"), "CREATE_ORDER: {}", "y");
    EXPECT_EQ(KindOf(wrapped), c.Kind) << c.Name;
    EXPECT_EQ(IsRetryable(wrapped), c.Retryable) << c.Name;
  }
  // An error that is not RK7's counts as unreachable, hence retryable.
  ::tavrix::Error plain = Wrapf(::tavrix::Error("disk full"), "state: {}", "disk full");
  EXPECT_EQ(KindOf(plain), ErrKind::kUnreachable);
  EXPECT_TRUE(IsRetryable(plain));
  // The outermost RK7 error decides.
  ::tavrix::Error outer =
      MakeError(ErrKind::kCommand, "refused", "", MakeError(ErrKind::kUnreachable, "transport"));
  EXPECT_EQ(KindOf(outer), ErrKind::kCommand);
}

TEST(ErrorsTest, CommandErrorReadsTheRefusalFromTheRoot) {
  struct Case {
    std::string Doc;
    ErrKind Kind;
    std::string Msg, Code, Text;
  };
  const std::vector<Case> cases = {
      {R"(<RK7QueryResult Status="Query Executing Error" CMD="GetOrder" ErrorText="Order not found" RK7ErrorN="3"/>)",
       ErrKind::kCommand, "Order not found (CMD=GetOrder)", "3",
       "rk7 COMMAND: Order not found (CMD=GetOrder) (RK7ErrorN=3)"},
      // No text: the error number stands in for it.
      {R"(<r status="Error" cmd="SaveOrder" errortext="" rk7errorn="5239"/>)", ErrKind::kCommand,
       "5239 (CMD=SaveOrder)", "5239", "rk7 COMMAND: 5239 (CMD=SaveOrder) (RK7ErrorN=5239)"},
      // Neither: the status itself, whatever its case.
      {R"(<r Status="OK" CMD="GetSystemInfo"/>)", ErrKind::kCommand,
       "status OK (CMD=GetSystemInfo)", "", "rk7 COMMAND: status OK (CMD=GetSystemInfo)"},
      // Nothing at all.
      {R"(<html/>)", ErrKind::kCommand, "status  (CMD=)", "", "rk7 COMMAND: status  (CMD=)"},
      {R"(<r Status="Error" CMD="GetOrderList" ErrorText="Shift is OPENED FOR TOO LONG, close it" RK7ErrorN="1018"/>)",
       ErrKind::kNotReady, "Shift is OPENED FOR TOO LONG, close it (CMD=GetOrderList)", "1018",
       "rk7 NOT_READY: Shift is OPENED FOR TOO LONG, close it (CMD=GetOrderList) (RK7ErrorN=1018)"},
      {R"(<r Status="Error" CMD="CreateOrder" ErrorText="Общая СМЕНА открыта Слишком Долго"/>)",
       ErrKind::kNotReady, "Общая СМЕНА открыта Слишком Долго (CMD=CreateOrder)", "",
       "rk7 NOT_READY: Общая СМЕНА открыта Слишком Долго (CMD=CreateOrder)"},
      // One half of a rule is not enough, and the two languages do not mix.
      {R"(<r Status="Error" CMD="X" ErrorText="shift is closed"/>)", ErrKind::kCommand,
       "shift is closed (CMD=X)", "", "rk7 COMMAND: shift is closed (CMD=X)"},
      {R"(<r Status="Error" CMD="X" ErrorText="смена opened for too long"/>)", ErrKind::kCommand,
       "смена opened for too long (CMD=X)", "", "rk7 COMMAND: смена opened for too long (CMD=X)"},
      {R"(<r Status="Error" CMD="X" ErrorText="Документ открыт слишком долго"/>)",
       ErrKind::kCommand, "Документ открыт слишком долго (CMD=X)", "",
       "rk7 COMMAND: Документ открыт слишком долго (CMD=X)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Doc);
    ::tavrix::Error e = RefusalFrom(c.Doc);
    const Error* d = e.As<Error>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Kind, c.Kind);
    EXPECT_EQ(d->Msg, c.Msg);
    EXPECT_EQ(d->Code, c.Code);
    EXPECT_EQ(e.text(), c.Text);
    EXPECT_EQ(e.cause(), nullptr);
    EXPECT_EQ(isTillNotReady(e), c.Kind == ErrKind::kNotReady);
  }
}

TEST(ErrorsTest, IsTillNotReadyNeedsAnRk7Error) {
  EXPECT_FALSE(isTillNotReady(::tavrix::Error("shift opened for too long")));
  // Through wrappers, judged by the RK7 error's own message.
  ::tavrix::Error e = MakeError(ErrKind::kCommand, "the shift was opened for too long");
  EXPECT_TRUE(isTillNotReady(Wrapf(e, "poll: {}", e.text())));
  EXPECT_FALSE(
      isTillNotReady(Wrapf(MakeError(ErrKind::kCommand, "refused"), "shift opened for too long")));
}

}  // namespace
}  // namespace tavrix::rk7
