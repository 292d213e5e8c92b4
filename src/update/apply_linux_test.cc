// The applier killed at each step of the swap and of the rollback: the target must still be
// a complete executable that runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "update/apply.h"
#include "update/apply_testing.h"

namespace tavrix::update {
namespace {

namespace fs = std::filesystem;

constexpr int kKilled = 42;

std::string ReadAll(const fs::path& p) {
  auto r = platform::ReadFile(p);
  return r ? *r : "unreadable: " + r.error().text();
}

// A copy of the stand-in release with `tag` and some padding appended, so the copies differ in
// their bytes and are long enough to be copied in several parts.
std::string MakeRelease(const fs::path& to, const std::string& tag) {
  std::string bytes =
      ReadAll(platform::ExecutableDir() / "update_fake_release") + tag + std::string(200'000, '.');
  std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(to, fs::perms::owner_all);
  return bytes;
}

TEST(ApplyKilled, TheTargetIsAlwaysACompleteExecutable) {
  for (const char* step : {"backup", "copy", "installed", "rollback-kept", "restored"}) {
    SCOPED_TRACE(step);
    TempDir tmp;
    const fs::path target = tmp.path() / "tavrix";
    const fs::path staged = tmp.path() / "staged";
    const std::string old_bytes = MakeRelease(target, "old build");
    const std::string new_bytes = MakeRelease(staged, "the new build");
    ASSERT_GT(new_bytes.size(), 1u << 16) << "too small to be caught halfway through the copy";

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The new build never starts, so the run goes through the rollback as well.
      testing::FakeService service;
      service.start_results = {Fail(Error("will not start"))};
      testing::SteppingClock clock;
      ApplyParams p{.target = target, .staged = staged, .data_dir = tmp.path(), .version = "2"};
      Status st = Apply(p, log::Logger(), service, clock, [&](std::string_view at) {
        if (at == step) ::_exit(kKilled);
      });
      ::_exit(st ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kKilled) << "the step was never reached";

    const std::string now = ReadAll(target);
    EXPECT_TRUE(now == old_bytes || now == new_bytes)
        << "a torn target of " << now.size() << " bytes";
    auto run = platform::RunAndWait({}, target, {"version"});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->output, "0.0.0\n");
  }
}

}  // namespace
}  // namespace tavrix::update
