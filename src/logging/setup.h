// Setup: the logging pipeline of one run. It owns the rotating log file "tavrix.log", the
// gate level, the record-sink slot used by log shipping and the error-reporting state,
// and hands out the two loggers built on them:
//
//   Logger():      shipping -> error reporting -> JSON lines (file, and stdout when
//                  interactive)
//   LocalLogger(): error reporting -> JSON lines (same writer); never shipped, for the
//                  shipper itself
//
// A record through Logger() is produced when its level is at least LevelVar() or when the
// installed sink wants it; a produced record is shipped (if the sink wants it), reported
// (ERROR and above, once reporting is on) and written.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "logging/error_reporter.h"
#include "logging/handlers.h"
#include "logging/record_sink.h"
#include "logging/rotating_file.h"

namespace tavrix::logging {

inline constexpr std::string_view kLogFileName = "tavrix.log";
inline constexpr std::string_view kReleasePrefix = "rkeeper-tavrix@";
// How long Close waits for queued error reports.
inline constexpr Duration kReportFlushTimeout = std::chrono::seconds(3);

// Level text as configured or asked for by the server: surrounding white space and letter
// case are ignored; "" and "info" give INFO, "warn"/"warning" WARN, "debug" DEBUG, "error"
// ERROR, "trace" TRACE. Anything else is not recognised (nullopt).
std::optional<int> parseLevel(std::string_view text);

struct SetupOptions {
  RotationLimits rotation;
  Clock* clock = nullptr;                   // null: the system clock
  std::shared_ptr<ErrorReporter> reporter;  // null: the Sentry client
  std::FILE* console = nullptr;             // interactive copy of each line; null: stdout
};

class Setup {
 public:
  // Creates `log_dir` (mode 0700, with parents; its error is returned unchanged) and opens
  // the log file in it. Both levels start at INFO, with no sink and reporting off.
  static Result<std::unique_ptr<Setup>> New(const std::filesystem::path& log_dir, bool interactive);
  static Result<std::unique_ptr<Setup>> New(const std::filesystem::path& log_dir, bool interactive,
                                            SetupOptions options);
  ~Setup();
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  const log::Logger& Logger() const { return logger_; }
  const log::Logger& LocalLogger() const { return local_logger_; }
  // The gate: always the lower of the configured level and the ship level.
  int LevelVar() const { return gate_->load(); }
  const std::filesystem::path& FilePath() const { return file_path_; }

  // Sets the configured level; an unrecognised text is ignored.
  void SetLevel(std::string_view text);
  // Sets the level log shipping asks for; an unrecognised text (such as "OFF") gives OFF.
  void SetShipLevel(std::string_view text);
  // Error reports go through `proxy` from now on.
  void SetReportProxy(const net::ProxySettings& proxy);
  // Installs (or, with null, removes) the record sink. Loggers derived earlier see it too.
  void SetSink(std::shared_ptr<RecordSink> sink);

  // Starts error reporting with release "rkeeper-tavrix@<version>". An empty DSN changes
  // nothing. A client that refuses the set-up is warned about through `logger` ("sentry
  // init failed") and leaves reporting as it was. Once on, reporting stays on.
  void InitSentry(const std::string& dsn, const std::string& version,
                  const std::string& environment, const std::string& venue,
                  const log::Logger& logger);
  bool ReportingOn() const { return reporting_->on.load(); }

  // Waits up to 3 seconds for queued error reports, then closes the log file. Later records
  // are dropped. Safe to call more than once.
  void Close();

 private:
  class Output;
  Setup() = default;
  void applyLevel();

  std::filesystem::path file_path_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<LevelGate> gate_ = std::make_shared<LevelGate>(log::kInfo);
  std::shared_ptr<SinkSlot> sink_ = std::make_shared<SinkSlot>();
  std::shared_ptr<ReportingState> reporting_ = std::make_shared<ReportingState>();
  log::Logger logger_;
  log::Logger local_logger_;

  Mutex mu_;
  int cfg_level_ GUARDED_BY(mu_) = log::kInfo;
  int ship_level_ GUARDED_BY(mu_) = log::kInfo;

  Mutex sentry_mu_;  // one InitSentry at a time
  std::once_flag closed_;
};

}  // namespace tavrix::logging
