// Feeds arbitrary bytes to every reader of what the backend sends: check-in answers with their
// commands, directives and remote configuration, command payloads and results, enroll answers,
// terms pages and single terms, log batch answers, and the raw-preserving JSON reader under
// them. Nothing may crash, and what the reader accepts must stay valid JSON when written on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "discount/terms.h"
#include "wire/commands.h"
#include "wire/terms_page.h"
#include "wire/wire.h"

namespace {

namespace json = tavrix::json;
using tavrix::Status;

// Walks every member and element of a valid value, as the typed readers do.
void Walk(std::string_view raw, int depth) {
  if (depth > 64) return;
  Status s = json::ForEachMember(raw, [&](const std::string&, std::string_view v) {
    Walk(v, depth + 1);
    return tavrix::Ok();
  });
  if (s) return;
  s = json::ForEachElement(raw, [&](std::string_view v) {
    Walk(v, depth + 1);
    return tavrix::Ok();
  });
  (void)s;  // a scalar is neither; both failing is expected then
}

void MustValidate(std::string_view text) {
  if (!json::Validate(text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace wire = tavrix::wire;

  if (json::Validate(text)) {
    Walk(text, 0);
    // A valid value spliced into a record keeps the record valid.
    json::Writer w;
    w.BeginObject().Key("v").Raw(text).EndObject();
    MustValidate(w.str());
  }

  // Any text, quoted by the writer, reads back as valid JSON and as valid UTF-8.
  std::string quoted;
  json::AppendQuoted(quoted, text);
  MustValidate(quoted);
  std::string back;
  if (!json::ReadString("s", quoted, &back)) __builtin_trap();
  if (!tavrix::text::ValidUtf8(back)) __builtin_trap();

  wire::CheckinResponse checkin;
  if (wire::FromJSON(text, &checkin)) {
    for (const auto& c : checkin.commands) {
      if (wire::hasJSON(c.payload)) MustValidate(c.payload);
    }
    if (checkin.HasConfig()) MustValidate(checkin.config);
  }
  wire::Command command;
  if (wire::FromJSON(text, &command) && wire::hasJSON(command.payload)) {
    MustValidate(command.payload);
  }
  wire::EnrollResponse enroll;
  if (wire::FromJSON(text, &enroll) && enroll.HasConfig()) MustValidate(enroll.config);
  wire::Directives directives;
  (void)wire::FromJSON(text, &directives);
  wire::LogBatchResponse batch;
  (void)wire::FromJSON(text, &batch);

  // A stored command result is posted again as it was read.
  wire::CommandResult result;
  if (wire::FromJSON(text, &result)) {
    auto again = wire::Marshal(result);
    if (again) {
      MustValidate(*again);
      wire::CommandResult reread;
      if (!wire::FromJSON(*again, &reread)) __builtin_trap();
      if (reread.outcome != result.outcome || reread.error != result.error) __builtin_trap();
    }
  }

  wire::ReservationTermsPage page;
  (void)wire::FromJSON(text, &page);

  // A command's payload, read as its handler reads it, and the failure context it names.
  if (auto create = wire::parseCreateOrderPayload(text)) (void)create->context();
  if (auto voided = wire::parseVoidOrderPayload(text)) (void)voided->context();
  (void)wire::parseReconcilePayload(text);
  (void)wire::parseUpdateAgentPayload(text);

  // Terms read from the network are stored and read again: the stored form is stable.
  auto terms = tavrix::discount::ParseTerms(text);
  if (terms) {
    std::string stored = tavrix::discount::MarshalTerms(*terms);
    auto reread = tavrix::discount::ParseTerms(stored);
    if (!reread) __builtin_trap();
    if (tavrix::discount::MarshalTerms(*reread) != stored) __builtin_trap();
  }
  return 0;
}
