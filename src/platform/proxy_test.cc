#include "platform/proxy.h"

#include <gtest/gtest.h>

namespace tavrix::platform {
namespace {

TEST(ProxyTest, WinHttpListGivesTheProxyForHttps) {
  struct Case {
    const char* list;
    const char* want;
  } cases[] = {
      {"", ""},
      {"proxy.venue:3128", "http://proxy.venue:3128"},
      {"http=p1:80;https=p2:8443", "http://p2:8443"},
      {"http=p1:80 https=p2:8443", "http://p2:8443"},
      {"ftp=f:21;http=p1:80", "http://p1:80"},
      {"http=p1:80;p3:3128", "http://p3:3128"},
      {"https=https://secure.proxy:443", "https://secure.proxy:443"},
      {"socks=s:1080", ""},
      {";; https=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(ProxyFromWinHttpList(c.list), c.want);
  }
}

}  // namespace
}  // namespace tavrix::platform
