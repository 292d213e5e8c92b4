// The verbs' test bench: an installation folder, both simulators, a console over temporary
// files and a pass-through sealer so the tests can read what was stored.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/temp_dir_testing.h"
#include "config/bootstrap.h"
#include "config/secrets.h"
#include "ops/env.h"
#include "platform/fs.h"
#include "platform/sealer.h"
#include "sim/backend/server.h"
#include "sim/rk7/server.h"

namespace tavrix::ops::testing_util {

namespace fs = std::filesystem;

// Seals nothing, so a test can also see the stored record.
class ClearSealer : public platform::Sealer {
 public:
  Result<std::string> Seal(std::string_view plain) override { return std::string(plain); }
  Result<std::string> Open(std::string_view sealed) override { return std::string(sealed); }
};

// A stream over a temporary file: written before the verb reads it, or read back after the
// verb wrote it. Temporary files rather than memory streams, so the Windows build runs too.
class TempStream {
 public:
  explicit TempStream(std::string_view content = "") : f_(std::tmpfile()) {
    if (f_ == nullptr) throw std::runtime_error("tmpfile failed");
    std::fwrite(content.data(), 1, content.size(), f_);
    std::rewind(f_);
  }
  ~TempStream() { std::fclose(f_); }
  TempStream(const TempStream&) = delete;
  TempStream& operator=(const TempStream&) = delete;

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

struct VerbRun {
  Status status;
  std::string out, err;
};

class VerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rk7_.Start());
    ASSERT_TRUE(backend_.Start());
  }
  void TearDown() override {
    backend_.Stop();
    rk7_.Stop();
  }

  // Runs `verb` with `args`, `input` as the operator's answers.
  using Verb = Status (*)(std::span<const std::string> args, const VerbEnv& env);
  VerbRun Run(Verb verb, const std::vector<std::string>& args, std::string_view input = "") {
    TempStream in(input), out, err;
    VerbEnv env{.exe_dir = dir_,
                .console = {in.get(), out.get()},
                .err = err.get(),
                .version = "9.9.9",
                .host_name = "till-pc",
                .sealer = sealer_};
    if (clock_ != nullptr) env.clock = clock_;
    Status st = verb(args, env);
    return {std::move(st), out.Contents(), err.Contents()};
  }

  config::FileSecretStore Store() const {
    return config::FileSecretStore(dir_ / config::kSecretsFileName, sealer_);
  }
  Result<config::Secrets> StoredSecrets() const { return Store().Load(); }
  config::Bootstrap StoredBootstrap() const {
    auto load = config::LoadBootstrap(dir_);
    EXPECT_TRUE(load.Status) << load.Status.error().text();
    return load.Bootstrap;
  }
  std::string RK7Port() const { return std::to_string(rk7_.Port()); }

  TempDir tmp_{"tavrix-ops"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<ClearSealer> sealer_ = std::make_shared<ClearSealer>();
  Clock* clock_ = nullptr;
  sim::rk7::Server rk7_;  // login "xml", password "xml-pass"
  sim::BackendSim backend_;
};

}  // namespace tavrix::ops::testing_util
