// Fakes and helpers shared by the logging tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "logging/error_reporter.h"
#include "logging/record_sink.h"

namespace tavrix::logging::testing {

// A fresh directory per test under the gtest temporary directory.
inline std::filesystem::path TestDir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("logging_" + tag + "_" + info->test_suite_name() + "_" + info->name());
  std::filesystem::remove_all(dir);
  return dir;
}

struct Shipped {
  SysTime time;
  int level;
  std::string message;
  std::string logger;
  std::map<std::string, std::string> fields;
};

class FakeSink : public RecordSink {
 public:
  explicit FakeSink(int min_level) : min_level_(min_level) {}
  bool Enabled(int level) const override { return level >= min_level_; }
  void Ship(SysTime time, int level, const std::string& message, const std::string& logger,
            std::map<std::string, std::string> fields) override {
    std::lock_guard lock(mu_);
    shipped_.push_back({time, level, message, logger, std::move(fields)});
  }
  std::vector<Shipped> Records() const {
    std::lock_guard lock(mu_);
    return shipped_;
  }

 private:
  const int min_level_;
  mutable std::mutex mu_;
  std::vector<Shipped> shipped_;
};

class FakeReporter : public ErrorReporter {
 public:
  struct Event {
    int level;
    std::string message;
    std::string context_name;
    std::map<std::string, std::string> context;
  };
  struct InitCall {
    std::string dsn, release, environment;
  };

  Status Init(const std::string& dsn, const std::string& release,
              const std::string& environment) override {
    std::lock_guard lock(mu);
    inits.push_back({dsn, release, environment});
    if (dsn.starts_with("bad")) return Fail(Error("sentry: invalid DSN: no scheme"));
    return Ok();
  }
  void SetTag(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu);
    tags[key] = value;
  }
  void Capture(int level, const std::string& message, const std::string& context_name,
               const std::map<std::string, std::string>& context) override {
    std::lock_guard lock(mu);
    events.push_back({level, message, context_name, context});
  }
  bool Flush(Duration timeout) override {
    std::lock_guard lock(mu);
    flushes.push_back(timeout);
    return true;
  }

  std::mutex mu;
  std::vector<InitCall> inits;
  std::map<std::string, std::string> tags;
  std::vector<Event> events;
  std::vector<Duration> flushes;
};

}  // namespace tavrix::logging::testing
