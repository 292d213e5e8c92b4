#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service_internal.h"
#include "platform/sysinfo.h"

namespace tavrix::platform::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// A systemctl that keeps the unit's state in files beside it and records every call, one
// line each, in "calls". After `start` the unit is what the file "after-start" says
// ("active" when there is none).
constexpr char kFakeSystemctl[] = R"(#!/bin/sh
d=$(dirname "$0")
echo "$*" >>"$d/calls"
case "$1" in
  is-enabled) if [ -f "$d/enabled" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  is-active) if [ -f "$d/active" ]; then cat "$d/active"; else echo inactive; exit 3; fi ;;
  enable) if [ -f "$d/refuse" ]; then cat "$d/refuse" >&2; exit 1; fi; touch "$d/enabled" ;;
  disable) rm -f "$d/enabled" ;;
  start) cat "$d/after-start" 2>/dev/null >"$d/active" || echo active >"$d/active"
         [ -s "$d/active" ] || echo active >"$d/active" ;;
  stop) rm -f "$d/active" ;;
  daemon-reload) ;;
  *) echo "unknown command $1" >&2; exit 1 ;;
esac
)";

constexpr char kName[] = "tavrix-test";
constexpr char kUnit[] = "tavrix-test.service";

// The systemd driver against the fake systemctl, found on PATH, with the unit folders
// under a folder of our own.
class SystemdServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(Bin()));
    ASSERT_TRUE(WriteFileAtomic(Bin() / "systemctl", kFakeSystemctl));
    ASSERT_EQ(::chmod((Bin() / "systemctl").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (Bin().string() + ":" + saved_path_).c_str(), 1);
    control_ = NewSystemdServiceControl(
        {kName, "Test service", "A test service"},
        SystemdHost{.unit_dir = dir_.path() / "etc", .package_unit_dirs = {dir_.path() / "lib"}});
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  fs::path Bin() const { return dir_.path() / "bin"; }
  fs::path WrittenUnit() const { return dir_.path() / "etc" / kUnit; }
  Status PackageUnit() {
    TAVRIX_RETURN_IF_ERROR(MakeDirs(dir_.path() / "lib"));
    return WriteFileAtomic(dir_.path() / "lib" / kUnit, "[Service]\nExecStart=/usr/bin/tavrix\n");
  }
  // The calls that change something, in order (the queries left out).
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    std::string calls = ReadFile(Bin() / "calls").value_or("");
    for (size_t at = 0; at < calls.size();) {
      size_t end = calls.find('\n', at);
      std::string line = calls.substr(at, end - at);
      at = end == std::string::npos ? calls.size() : end + 1;
      if (!line.starts_with("is-")) out.push_back(line);
    }
    return out;
  }

  TempDir dir_{"tavrix-systemd"};
  std::string saved_path_;
  std::unique_ptr<ServiceControl> control_;
};

TEST_F(SystemdServiceTest, APackagedUnitIsEnabledStartedStoppedAndDisabled) {
  ASSERT_TRUE(PackageUnit());
  EXPECT_THAT(control_->QueryStatus().error().text(), HasSubstr("is not installed"));

  ASSERT_TRUE(control_->Control("install"));
  EXPECT_EQ(*control_->QueryStatus(), ServiceStatus::kStopped);
  EXPECT_THAT(control_->Control("install").error().text(), HasSubstr("already exists"));
  EXPECT_THAT(control_->Control("stop").error().text(), HasSubstr("is not running"));

  ASSERT_TRUE(control_->Control("start"));
  EXPECT_EQ(*control_->QueryStatus(), ServiceStatus::kRunning);
  EXPECT_THAT(control_->Control("start").error().text(), HasSubstr("already running"));

  ASSERT_TRUE(control_->Control("stop"));
  EXPECT_EQ(*control_->QueryStatus(), ServiceStatus::kStopped);

  ASSERT_TRUE(control_->Control("start"));
  // Removing a running service stops it first.
  ASSERT_TRUE(control_->Control("uninstall"));
  EXPECT_THAT(control_->QueryStatus().error().text(), HasSubstr("is not installed"));
  EXPECT_THAT(control_->Control("uninstall").error().text(), HasSubstr("is not installed"));
  EXPECT_THAT(control_->Control("start").error().text(), HasSubstr("is not installed"));

  // The package's unit is used as it is: nothing written, nothing reloaded.
  EXPECT_FALSE(Exists(WrittenUnit()));
  EXPECT_THAT(Changes(), ElementsAre("enable tavrix-test.service", "start tavrix-test.service",
                                     "stop tavrix-test.service", "start tavrix-test.service",
                                     "stop tavrix-test.service", "disable tavrix-test.service"));
}

// An executable copied by hand has no packaged unit: install writes one that runs this
// executable, remove takes it away again; a unit the administrator wrote is left alone.
TEST_F(SystemdServiceTest, WithoutAPackagedUnitInstallWritesOneAndRemoveDeletesIt) {
  ASSERT_TRUE(control_->Control("install"));
  auto unit = ReadFile(WrittenUnit());
  ASSERT_TRUE(unit);
  EXPECT_THAT(*unit, HasSubstr("\nExecStart=" + ExecutablePath().string() + "\n"));
  EXPECT_THAT(*unit, HasSubstr("\nEnvironment=TAVRIX_SERVICE_NAME=tavrix-test\n"));
  EXPECT_THAT(*unit, HasSubstr("\nRestart=on-failure\n"));
  // The self-update applier the agent starts must outlive the stop it asks for.
  EXPECT_THAT(*unit, HasSubstr("\nKillMode=process\n"));
  ASSERT_TRUE(control_->Control("uninstall"));
  EXPECT_FALSE(Exists(WrittenUnit()));
  EXPECT_THAT(Changes(), ElementsAre("daemon-reload", "enable tavrix-test.service",
                                     "disable tavrix-test.service", "daemon-reload"));

  ASSERT_TRUE(WriteFileAtomic(WrittenUnit(), "[Service]\nExecStart=/opt/own/tavrix\n"));
  ASSERT_TRUE(control_->Control("install"));
  ASSERT_TRUE(control_->Control("uninstall"));
  EXPECT_EQ(ReadFile(WrittenUnit()).value_or(""), "[Service]\nExecStart=/opt/own/tavrix\n");
}

TEST_F(SystemdServiceTest, FailuresAreReported) {
  ASSERT_TRUE(PackageUnit());
  // systemctl's own message reaches the caller.
  ASSERT_TRUE(WriteFileAtomic(Bin() / "refuse", "Access denied\n"));
  auto install = control_->Control("install");
  ASSERT_FALSE(install);
  EXPECT_THAT(install.error().text(),
              HasSubstr("systemctl enable tavrix-test.service: exit code 1: Access denied"));
  fs::remove(Bin() / "refuse");
  ASSERT_TRUE(control_->Control("install"));

  // A process that ends at once leaves the unit failed (or restarting): a failed start.
  ASSERT_TRUE(WriteFileAtomic(Bin() / "after-start", "failed\n"));
  auto start = control_->Control("start");
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error().text(), HasSubstr("process exited at start"));
  EXPECT_EQ(*control_->QueryStatus(), ServiceStatus::kStopped);

  EXPECT_FALSE(control_->Control("reload"));
}

TEST(SystemdChoiceTest, SystemdOnlyWhereItRunsAndNoServiceRootIsSet) {
  struct Case {
    bool runs;
    std::string root;
    bool supervisor;
    bool want;
  };
  for (const Case& c : {Case{true, "", false, true}, Case{true, "/tmp/services", false, false},
                        Case{false, "", false, false}, Case{true, "", true, false}}) {
    EXPECT_EQ(UseSystemd(c.runs, c.root, c.supervisor), c.want)
        << "runs=" << c.runs << " root=" << c.root << " supervisor=" << c.supervisor;
  }
  TempDir run("tavrix-run");
  EXPECT_TRUE(SystemdRuns(run.path()));
  EXPECT_FALSE(SystemdRuns(run.path() / "systemd" / "system"));
}

// The unit install writes is one systemd accepts.
TEST(SystemdUnitTest, TheWrittenUnitPassesSystemdsCheck) {
  TempDir dir("tavrix-unit");
  const fs::path unit = dir.path() / "tavrix-test.service";
  ASSERT_TRUE(WriteFileAtomic(unit, SystemdUnit({kName, "Test service", ""}, ExecutablePath())));
  fs::path analyze = "/usr/bin/systemd-analyze";
  if (!Exists(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  auto run = RunAndWait(std::stop_token(), analyze, {"verify", unit.string()});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << run->output;
  EXPECT_EQ(run->output, "");
}

}  // namespace
}  // namespace tavrix::platform::internal
