#include "config/proxy.h"

#include <gtest/gtest.h>

namespace tavrix::config {
namespace {

TEST(BackendProxyTest, TheFileWinsThenTheMachineAndOnlyTheFilesProxyGetsTheCredentials) {
  const Secrets secrets{"rk7", "rk7-pass", "tok", "venue", "proxy-pass"};
  Bootstrap configured;
  configured.Backend.Proxy = "http://proxy.venue:3128";
  Bootstrap unset;
  struct Case {
    const char* name;
    const Bootstrap& bootstrap;
    std::string system;
    net::ProxySettings want;
  } cases[] = {
      {"file",
       configured,
       "http://machine:8080",
       {"http://proxy.venue:3128", "venue", "proxy-pass"}},
      {"machine", unset, "http://machine:8080", {"http://machine:8080", "", ""}},
      {"none", unset, "", {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BackendProxy(c.bootstrap, secrets, c.system), c.want);
  }
}

}  // namespace
}  // namespace tavrix::config
