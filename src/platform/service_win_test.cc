// The service-control wrapper against the real service manager (wine's, in the build).
// Running as a service is exercised end to end by the Windows smoke test.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/service.h"
#include "platform/sysinfo.h"

namespace tavrix::platform {
namespace {

using ::testing::HasSubstr;

class ServiceWinTest : public testing::Test {
 protected:
  void SetUp() override {
    cfg_.name = "tavrix-test-" + std::to_string(::GetCurrentProcessId());
    cfg_.display_name = "Tavrix test service";
    cfg_.description = "Installed by a unit test; safe to delete.";
    auto svc = NewServiceControl(cfg_);
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = std::move(*svc);
  }
  void TearDown() override {
    if (svc_) (void)svc_->Control("uninstall");
  }

  // The registered command line, display name and description, read back from the manager.
  struct Registered {
    std::wstring command, display, description;
    DWORD start_type = 0, type = 0;
  };
  Registered ReadBack() {
    Registered out;
    SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    std::wstring wname(cfg_.name.begin(), cfg_.name.end());
    SC_HANDLE s = ::OpenServiceW(m, wname.c_str(), SERVICE_QUERY_CONFIG);
    EXPECT_NE(s, nullptr);
    DWORD need = 0;
    ::QueryServiceConfigW(s, nullptr, 0, &need);
    std::vector<char> buf(need);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (::QueryServiceConfigW(s, qc, need, &need)) {
      out.command = qc->lpBinaryPathName;
      out.display = qc->lpDisplayName;
      out.start_type = qc->dwStartType;
      out.type = qc->dwServiceType;
    }
    need = 0;
    ::QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
    std::vector<BYTE> dbuf(need);
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
    if (::QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, dbuf.data(), need, &need) &&
        d->lpDescription != nullptr) {
      out.description = d->lpDescription;
    }
    ::CloseServiceHandle(s);
    ::CloseServiceHandle(m);
    return out;
  }

  ServiceConfig cfg_;
  std::unique_ptr<ServiceControl> svc_;
};

TEST_F(ServiceWinTest, ServiceNeverInstalledHasNoStatusAndCannotBeControlled) {
  auto st = svc_->QueryStatus();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "service " + cfg_.name + " is not installed");
  for (const char* verb : {"start", "stop", "uninstall"}) {
    SCOPED_TRACE(verb);
    auto r = svc_->Control(verb);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("not installed"));
  }
  auto bad = svc_->Control("restart");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("\"restart\""));
}

TEST_F(ServiceWinTest, InstallRegistersThisProgramOnceWithoutArgumentsAndUninstallRemovesIt) {
  ASSERT_TRUE(svc_->Control("install"));
  auto st = svc_->QueryStatus();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, ServiceStatus::kStopped);

  Registered reg = ReadBack();
  EXPECT_EQ(reg.command, L"\"" + ExecutablePath().native() + L"\"");
  EXPECT_EQ(reg.display, L"Tavrix test service");
  EXPECT_EQ(reg.description, L"Installed by a unit test; safe to delete.");
  EXPECT_EQ(reg.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(reg.start_type, static_cast<DWORD>(SERVICE_AUTO_START));

  auto again = svc_->Control("install");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "service " + cfg_.name + " already exists");
  auto stop = svc_->Control("stop");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text(), "service " + cfg_.name + " is not running");

  ASSERT_TRUE(svc_->Control("uninstall"));
  EXPECT_FALSE(svc_->QueryStatus());
}

TEST(ServiceWinBasicsTest, ProcessStartedOutsideTheManagerIsInteractiveAndCannotRunAsService) {
  EXPECT_TRUE(IsInteractive());
  auto svc = NewServiceControl({"tavrix-test-run", "x", "x"});
  ASSERT_TRUE(svc);
  struct Program : ServiceProgram {
    Status Start() override {
      started = true;
      return Ok();
    }
    Status Stop() override { return Ok(); }
    bool started = false;
  } program;
  auto r = (*svc)->Run(program);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("service manager"));
  EXPECT_FALSE(program.started);

  for (const char* name : {"", "a/b", "a\\b"}) {
    EXPECT_FALSE(NewServiceControl({name, "x", "x"})) << name;
  }
}

}  // namespace
}  // namespace tavrix::platform
