// A fresh, uniquely named folder under the system's temporary folder, removed with all its
// contents when the object goes. For tests and benchmarks.
//
// NOTE: the constructor throws std::runtime_error, naming the folder and the system's
// error, when the temporary folder is unusable (missing, not a folder, not writable).
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrix {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tavrix") {
    namespace fs = std::filesystem;
    fs::path base;
    try {
      base = fs::temp_directory_path();
    } catch (const fs::filesystem_error& e) {
      // The error does not always carry the path; the settings it came from name it.
      std::string from;
      for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* v = std::getenv(name)) from += fmt::format(" {}={}", name, v);
      }
      throw std::runtime_error(fmt::format("TempDir: temporary folder {} unusable:{}: {}",
                                           e.path1().string(), from, e.code().message()));
    }
    std::error_code ec;
    std::random_device seed;
    std::mt19937_64 rng(seed());
    // Only a name someone else holds is worth another try; create_directory reports whether
    // it made the folder, so a name taken by someone else is never shared.
    constexpr int kAttempts = 100;
    for (int i = 0; i < kAttempts; ++i) {
      path_ = base / fmt::format("{}-{:016x}", prefix, rng());
      if (fs::create_directory(path_, ec)) return;
      if (ec && ec != std::errc::file_exists) {
        throw std::runtime_error(
            fmt::format("TempDir: cannot make a folder in {}: {}", base.string(), ec.message()));
      }
    }
    throw std::runtime_error(
        fmt::format("TempDir: no free name in {} after {} tries", base.string(), kAttempts));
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
