// Helpers shared by the config tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>

namespace tavrix::config::testing_util {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tavrix-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

inline unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Sets an environment variable for this process; an empty value counts as unset for the
// variables the agent reads. putenv keeps the pointer, so the texts are kept alive here.
inline void SetEnv(const std::string& name, const std::string& value) {
  static std::mutex mu;
  static std::list<std::string> keep;
  std::lock_guard lock(mu);
  keep.push_back(name + "=" + value);
  ::putenv(keep.back().data());
}

}  // namespace tavrix::config::testing_util
