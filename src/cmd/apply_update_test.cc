#include "cmd/apply_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/temp_dir_testing.h"
#include "update/apply_testing.h"

namespace tavrix::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the verb writes to standard error, caught in a temporary file.
class ErrStream {
 public:
  ErrStream() : f_(std::tmpfile()) {}
  ~ErrStream() { std::fclose(f_); }
  std::FILE* get() const { return f_; }
  std::string Contents() const {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* f_;
};

TEST(ApplyUpdateFlags, ReadsEveryFlagInEitherSpelling) {
  ErrStream err;
  std::vector<std::string> args = {"--target",
                                   "/opt/tavrix/tavrix",
                                   "-data-dir=/var/lib/tavrix",
                                   "--version=2.0.0",
                                   "-pid",
                                   "4242",
                                   "--settle",
                                   "250ms",
                                   "-health-wait=1m30s"};
  auto o = parseApplyUpdate(args, err.get());
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->target, fs::path("/opt/tavrix/tavrix"));
  EXPECT_EQ(o->data_dir, fs::path("/var/lib/tavrix"));
  EXPECT_EQ(o->version, "2.0.0");
  EXPECT_EQ(o->pid, 4242);
  EXPECT_EQ(o->settle, 250ms);
  EXPECT_EQ(o->health_wait, 90s);
  EXPECT_EQ(err.Contents(), "");

  // Left out, the waits keep their defaults.
  o = parseApplyUpdate(std::vector<std::string>{"-target", "t", "-data-dir", "d", "-version", "1"},
                       err.get());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->settle, 5s);
  EXPECT_EQ(o->health_wait, 3min);
  EXPECT_EQ(o->pid, 0);
}

TEST(ApplyUpdateFlags, RefusesMissingAndMalformedFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool usage;  // whether the flag set printed its complaint and the usage
  } cases[] = {
      {{"--data-dir", "d", "--version", "1"},
       "--target, --data-dir and --version are required",
       false},
      {{"--target", "t", "--version", "1"},
       "--target, --data-dir and --version are required",
       false},
      {{"--target", "t", "--data-dir", "d"},
       "--target, --data-dir and --version are required",
       false},
      {{"--target", "t", "--data-dir", "d", "--version="},
       "--version: 1 required TEXT missing",
       true},
      {{"--target", "t", "--bogus", "1"}, "not a flag or value of this verb: --bogus 1", true},
      {{"--settle", "5"}, "--settle: missing unit in duration \"5\"", true},
      {{"--health-wait=soon"}, "--health-wait: invalid duration \"soon\"", true},
      {{"--pid", "x"}, "Could not convert: --pid = x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ErrStream err;
    auto o = parseApplyUpdate(c.args, err.get());
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), c.error);
    if (c.usage) {
      EXPECT_EQ(err.Contents(),
                c.error + "\nRun `tavrix.exe apply-update --help` for its flags.\n");
    } else {
      EXPECT_EQ(err.Contents(), "");
    }
  }
}

class Lines : public logging::LineOutput {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<nlohmann::json> Json() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ApplyUpdateRun : public ::testing::Test {
 protected:
  ApplyUpdateRun() {
    std::ofstream(target, std::ios::binary) << "old";
    std::ofstream(staged, std::ios::binary) << "new";
    deps.service = &service;
    deps.clock = &clock;
    deps.out = lines;
    deps.err = err.get();
    deps.staged = staged;
  }
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--target",          target.string(), "--data-dir",
                                     tmp.path().string(), "--version",     "2.0.0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  TempDir tmp;
  const fs::path target = tmp.path() / "tavrix";
  const fs::path staged = tmp.path() / "staged";
  update::testing::FakeService service;
  update::testing::SteppingClock clock;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  ErrStream err;
  ApplyUpdateDeps deps;
};

TEST_F(ApplyUpdateRun, LogsTheRunAsJsonLinesTaggedWithTheVersion) {
  service.installed = false;
  service.running = false;
  const SysTime begin = clock.Now();
  ASSERT_TRUE(applyUpdate(Args({"--pid", "0", "--settle", "90s"}), deps));

  auto json = lines->Json();
  ASSERT_GE(json.size(), 2u);
  EXPECT_EQ(json.front()["msg"], "applying update");
  EXPECT_EQ(json.front()["level"], "INFO");
  EXPECT_EQ(json.front()["target"], target.string());
  EXPECT_EQ(json.front()["pid"], 0);
  EXPECT_EQ(json.back()["msg"], "update complete");
  for (const auto& j : json) EXPECT_EQ(j["applier"], "2.0.0") << j.dump();
  EXPECT_EQ(clock.Now() - begin, 90s) << "the settle flag did not reach the applier";
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

TEST_F(ApplyUpdateRun, AFailedUpdateIsLoggedAndReturned) {
  // The new build never checks in within the wait given on the command line.
  Status st = applyUpdate(Args({"--settle=0s", "--health-wait", "20s"}), deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "update to 2.0.0 rolled back: timed out after 20s");
  auto json = lines->Json();
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(json.back()["msg"], "update did not complete");
  EXPECT_EQ(json.back()["level"], "ERROR");
  EXPECT_EQ(json.back()["error"], st.error().text());
  EXPECT_EQ(json.back()["applier"], "2.0.0");
}

}  // namespace
}  // namespace tavrix::cmd
