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
    const char* Name;
    const config::Bootstrap& Bootstrap;
    std::string System;
    net::ProxySettings Want;
  } cases[] = {
      {"file",
       configured,
       "http://machine:8080",
       {"http://proxy.venue:3128", "venue", "proxy-pass"}},
      {"machine", unset, "http://machine:8080", {"http://machine:8080", "", ""}},
      {"none", unset, "", {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(BackendProxy(c.Bootstrap, secrets, c.System), c.Want);
  }
}

TEST(BackendProxyTest, DisplayedURLsCarryNoCredentials) {
  struct Case {
    const char* Url;
    const char* Want;
  } cases[] = {
      {"http://proxy.venue:3128", "http://proxy.venue:3128"},
      {"http://user:p%40ss@proxy.venue:3128/", "http://proxy.venue:3128/"},
      {"user:pass@proxy:8080", "proxy:8080"},
      {"http://proxy:8080/path@x", "http://proxy:8080/path@x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Url);
    EXPECT_EQ(ProxyForDisplay(c.Url), c.Want);
  }
}

}  // namespace
}  // namespace tavrix::config
