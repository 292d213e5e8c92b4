#include "config/remote.h"

#include "config/json_fields.h"
#include "platform/fs.h"

namespace tavrix::config {
namespace {

Status Decode(std::string_view raw, Remote& r) {
  using internal::ReadInt;
  using internal::ReadText;
  TAVRIX_ASSIGN_OR_RETURN(internal::Object doc,
                          internal::ParseObject(raw, /*describe_fault=*/true));
  TAVRIX_RETURN_IF_ERROR(ReadInt(doc, "revision", r.Revision));
  TAVRIX_RETURN_IF_ERROR(ReadInt(doc, "checkinIntervalSeconds", r.CheckinIntervalSeconds));
  TAVRIX_RETURN_IF_ERROR(ReadInt(doc, "pollIntervalSeconds", r.PollIntervalSeconds));
  TAVRIX_RETURN_IF_ERROR(ReadText(doc, "logLevel", r.LogLevel));
  TAVRIX_RETURN_IF_ERROR(ReadText(doc, "sentryDsn", r.SentryDSN));
  TAVRIX_RETURN_IF_ERROR(ReadInt(doc, "spoolRetentionDays", r.SpoolSentRetentionDays));
  TAVRIX_RETURN_IF_ERROR(ReadText(doc, "venuePublicId", r.VenuePublicID));
  TAVRIX_RETURN_IF_ERROR(ReadText(doc, "defaultStationCode", r.StationCode));
  TAVRIX_RETURN_IF_ERROR(ReadText(doc, "defaultCreatorCode", r.CreatorCode));
  TAVRIX_RETURN_IF_ERROR(ReadText(doc, "defaultManagerCode", r.ManagerCode));
  TAVRIX_RETURN_IF_ERROR(ReadText(doc, "defaultDeleteReasonCode", r.DeleteReasonCode));
  TAVRIX_RETURN_IF_ERROR(ReadInt(doc, "defaultGuests", r.DefaultGuests));
  TAVRIX_RETURN_IF_ERROR(ReadText(doc, "discountCode", r.DiscountCode));
  TAVRIX_RETURN_IF_ERROR(ReadText(doc, "discountMode", r.DiscountMode));
  TAVRIX_RETURN_IF_ERROR(ReadText(doc, "percentDiscountCode", r.PercentDiscountCode));
  TAVRIX_RETURN_IF_ERROR(ReadInt(doc, "discountSyncSeconds", r.DiscountSyncSeconds));
  TAVRIX_RETURN_IF_ERROR(ReadInt(doc, "spoolMaxPendingMegabytes", r.SpoolMaxPendingMB));
  TAVRIX_RETURN_IF_ERROR(ReadInt(doc, "spoolMinFreeMegabytes", r.SpoolMinFreeMB));
  return Ok();
}

}  // namespace

Result<Remote> ParseRemote(std::string_view raw) {
  Remote r;
  if (auto st = Decode(raw, r); !st) {
    return Fail(Wrapf(st.error(), "config: parse remote config: {}", st.error().text()));
  }
  return r;
}

RemoteLoad LoadRemoteReporting(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kRemoteFileName;
  if (!platform::Exists(path)) return {};
  auto raw = platform::ReadFile(path);
  if (!raw) return {.Damage = raw.error()};
  auto r = ParseRemote(*raw);
  if (!r) return {.Damage = r.error()};
  return {.Remote = std::move(*r)};
}

Status SaveRemote(const std::filesystem::path& data_dir, std::string_view raw) {
  return platform::WriteFileAtomic(data_dir / kRemoteFileName, raw, 0600);
}

}  // namespace tavrix::config
