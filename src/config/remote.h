// The remote configuration: a JSON document issued by the backend (at enrollment and in
// check-in replies), kept byte for byte in remote-config.json in the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrix::config {

inline constexpr char kRemoteFileName[] = "remote-config.json";

// How reservation discounts are placed: "AMOUNT" or "PERCENT". A remote document may hold
// any text here; Runtime::DiscountMode() folds it to one of the two.
using DiscountMode = std::string;
inline constexpr std::string_view kDiscountModeAmount = "AMOUNT";
inline constexpr std::string_view kDiscountModePercent = "PERCENT";

// Every key of the document is optional; absent keys leave zero or empty. Unknown keys are
// not kept.
struct Remote {
  int64_t Revision = 0;                // "revision"
  int64_t CheckinIntervalSeconds = 0;  // "checkinIntervalSeconds"
  int64_t PollIntervalSeconds = 0;     // "pollIntervalSeconds"
  std::string LogLevel;                // "logLevel"
  std::string SentryDSN;               // "sentryDsn"
  int64_t SpoolSentRetentionDays = 0;  // "spoolRetentionDays"
  std::string VenuePublicID;           // "venuePublicId"
  std::string StationCode;             // "defaultStationCode"
  std::string CreatorCode;             // "defaultCreatorCode"
  std::string ManagerCode;             // "defaultManagerCode"
  std::string DeleteReasonCode;        // "defaultDeleteReasonCode"
  int64_t DefaultGuests = 0;           // "defaultGuests"
  std::string DiscountCode;            // "discountCode"
  config::DiscountMode DiscountMode;   // "discountMode"
  std::string PercentDiscountCode;     // "percentDiscountCode"
  int64_t DiscountSyncSeconds = 0;     // "discountSyncSeconds"
  int64_t SpoolMaxPendingMB = 0;       // "spoolMaxPendingMegabytes", in MiB
  int64_t SpoolMinFreeMB = 0;          // "spoolMinFreeMegabytes", in MiB

  bool operator==(const Remote&) const = default;
};

// Decodes a remote document. Anything but a JSON object whose known keys hold values of
// their type (integers for numbers, texts for texts; null counts as absent) gives
// "config: parse remote config: <cause>".
Result<Remote> ParseRemote(std::string_view raw);

// The record of remote-config.json in `data_dir` (the empty record when the file is missing,
// unreadable or does not parse), and why the empty record was taken for a file that is there:
// none when the file is missing or was read. Never fails.
struct RemoteLoad {
  config::Remote Remote;
  std::optional<Error> Damage;
};
RemoteLoad LoadRemoteReporting(const std::filesystem::path& data_dir);

// Writes `raw` to remote-config.json in `data_dir` exactly as given (mode 0600, replacing
// the file). The write error comes back unchanged.
Status SaveRemote(const std::filesystem::path& data_dir, std::string_view raw);

}  // namespace tavrix::config
