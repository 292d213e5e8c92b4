#include "logging/setup.h"

#include <algorithm>

#include "base/text.h"
#include "logging/sentry_client.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace tavrix::logging {

std::optional<int> parseLevel(std::string_view s) {
  std::string t = text::AsciiLower(text::TrimSpace(s));
  if (t.empty() || t == "info") return log::kInfo;
  if (t == "warn" || t == "warning") return log::kWarn;
  if (t == "debug") return log::kDebug;
  if (t == "error") return log::kError;
  if (t == "trace") return log::kTrace;
  return std::nullopt;
}

// The line output: the rotating file, then (interactive runs) the console.
class Setup::Output : public LineOutput {
 public:
  Output(std::unique_ptr<RotatingFile> file, std::FILE* console)
      : file_(std::move(file)), console_(console) {}

  void WriteLine(std::string_view line) override {
    // A failed write cannot be logged anywhere better; the next line tries again.
    (void)file_->Write(line);
    if (console_ != nullptr) {
      (void)platform::WriteText(console_, line);  // the wide console API on a console
    }
  }
  void Close() { (void)file_->Close(); }

 private:
  std::unique_ptr<RotatingFile> file_;
  std::FILE* console_;
};

Result<std::unique_ptr<Setup>> Setup::New(const std::filesystem::path& log_dir, bool interactive) {
  return New(log_dir, interactive, SetupOptions{});
}

Result<std::unique_ptr<Setup>> Setup::New(const std::filesystem::path& log_dir, bool interactive,
                                          SetupOptions options) {
  TAVRIX_RETURN_IF_ERROR(platform::MakeDirs(log_dir, 0700));
  std::unique_ptr<Setup> s(new Setup());
  s->file_path_ = log_dir / kLogFileName;
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  TAVRIX_ASSIGN_OR_RETURN(auto file, RotatingFile::Open(s->file_path_, options.rotation, clock));
  std::FILE* console = nullptr;
  if (interactive) console = options.console != nullptr ? options.console : stdout;
  s->output_ = std::make_shared<Output>(std::move(file), console);

  s->reporting_->reporter =
      options.reporter ? std::move(options.reporter) : std::make_shared<SentryClient>();
  auto writer = std::make_shared<JsonHandler>(s->output_, s->gate_);
  auto reporting = std::make_shared<ErrorReportingHandler>(writer, s->reporting_);
  s->local_logger_ = log::Logger(reporting);
  s->logger_ = log::Logger(std::make_shared<ShippingHandler>(reporting, s->sink_));
  return s;
}

Setup::~Setup() { Close(); }

void Setup::applyLevel() {
  MutexLock lock(mu_);
  gate_->store(std::min(cfg_level_, ship_level_));
}

void Setup::SetLevel(std::string_view text) {
  auto level = parseLevel(text);
  if (!level) return;
  {
    MutexLock lock(mu_);
    cfg_level_ = *level;
  }
  applyLevel();
}

void Setup::SetShipLevel(std::string_view text) {
  {
    MutexLock lock(mu_);
    ship_level_ = parseLevel(text).value_or(log::kOff);
  }
  applyLevel();
}

void Setup::SetReportProxy(const net::ProxySettings& proxy) {
  MutexLock lock(sentry_mu_);
  reporting_->reporter->SetProxy(proxy);
}

void Setup::SetSink(std::shared_ptr<RecordSink> sink) { sink_->Store(std::move(sink)); }

void Setup::InitSentry(const std::string& dsn, const std::string& version,
                       const std::string& environment, const std::string& venue,
                       const log::Logger& logger) {
  if (dsn.empty()) return;
  MutexLock lock(sentry_mu_);
  auto& reporter = *reporting_->reporter;
  if (auto st = reporter.Init(dsn, std::string(kReleasePrefix) + version, environment); !st) {
    logger.Warn("sentry init failed", {{"error", st.error()}});
    return;
  }
  if (!venue.empty()) reporter.SetTag("venue", venue);
  reporting_->on.store(true);
}

void Setup::Close() {
  std::call_once(closed_, [this] {
    if (reporting_->on.load()) reporting_->reporter->Flush(kReportFlushTimeout);
    if (output_) output_->Close();
  });
}

}  // namespace tavrix::logging
