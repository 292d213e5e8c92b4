// A fresh, uniquely named folder under the system's temporary folder, removed with all its
// contents when the object goes. For tests and benchmarks.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace tavrix {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tavrix") {
    std::random_device seed;
    std::mt19937_64 rng(seed());
    std::error_code ec;
    // create_directory reports whether it made the folder, so a name taken by someone
    // else is never shared.
    do {
      path_ = std::filesystem::temp_directory_path() / fmt::format("{}-{:016x}", prefix, rng());
    } while (!std::filesystem::create_directory(path_, ec));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrix
