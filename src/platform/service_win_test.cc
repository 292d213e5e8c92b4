// The service-control wrapper against the real service manager (wine's, in the build).
// Running as a service is exercised end to end by the Windows smoke test.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>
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
    bool delayed_start = false;
    bool delayed_start_known = true;  // false: the manager has no such setting (wine)
    bool recovery_known = true;       // false: the manager has no recovery settings (wine)
    DWORD reset_period = 0;
    std::vector<std::pair<int, DWORD>> actions;  // type, delay in milliseconds
    bool failure_on_error = false;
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
    need = 0;
    ::QueryServiceConfig2W(s, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, nullptr, 0, &need);
    std::vector<BYTE> delayed(std::max<DWORD>(need, sizeof(SERVICE_DELAYED_AUTO_START_INFO)));
    if (::QueryServiceConfig2W(s, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, delayed.data(),
                               static_cast<DWORD>(delayed.size()), &need)) {
      out.delayed_start =
          reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(delayed.data())->fDelayedAutostart;
    } else if (::GetLastError() == ERROR_INVALID_LEVEL) {
      out.delayed_start_known = false;
    }
    need = 0;
    ::QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
    std::vector<BYTE> fbuf(std::max<DWORD>(need, sizeof(SERVICE_FAILURE_ACTIONSW)));
    if (::QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, fbuf.data(),
                               static_cast<DWORD>(fbuf.size()), &need)) {
      auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(fbuf.data());
      out.reset_period = f->dwResetPeriod;
      for (DWORD i = 0; i < f->cActions; ++i) {
        out.actions.emplace_back(static_cast<int>(f->lpsaActions[i].Type), f->lpsaActions[i].Delay);
      }
    } else if (::GetLastError() == ERROR_INVALID_LEVEL) {
      out.recovery_known = false;
    }
    need = 0;
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    if (::QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                               reinterpret_cast<BYTE*>(&flag), sizeof flag, &need)) {
      out.failure_on_error = flag.fFailureActionsOnNonCrashFailures;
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
  Status installed = svc_->Control("install");
  ASSERT_TRUE(installed) << installed.error().text();
  auto st = svc_->QueryStatus();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, ServiceStatus::kStopped);

  Registered reg = ReadBack();
  EXPECT_EQ(reg.command, L"\"" + ExecutablePath().native() + L"\"");
  EXPECT_EQ(reg.display, L"Tavrix test service");
  EXPECT_EQ(reg.description, L"Installed by a unit test; safe to delete.");
  EXPECT_EQ(reg.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(reg.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  // A crashed agent comes back: restarts after 5 s, 30 s and 60 s, the count reset after a
  // day, a stop reported with an error counted too; started once the system has settled.
  if (reg.delayed_start_known) {
    EXPECT_TRUE(reg.delayed_start);
  } else {
    std::cout << "note: this service manager has no delayed automatic start\n";
  }
  if (reg.recovery_known) {
    const std::vector<std::pair<int, DWORD>> restarts = {
        {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
    EXPECT_EQ(reg.actions, restarts);
    EXPECT_EQ(reg.reset_period, 86400u);
    EXPECT_TRUE(reg.failure_on_error);
  } else {
    std::cout << "note: this service manager has no recovery settings\n";
  }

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
