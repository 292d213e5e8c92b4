/*
 * Answers PING with a bare OK and SEND_LOGS with the tail of the agent's log file; TailLines turns
 * the raw payload into a line count, and a missing setup or failed read becomes a FAILED result
 * with a text.
 */
#include "commands/builtin.h"

#include <string>

#include "base/json.h"
#include "logging/tail.h"
#include "wire/wire.h"

namespace tavrix::commands {
namespace {

// The asked-for line count; every payload that does not name a positive one gives the
// default.
int TailLines(std::string_view payload) {
  int lines = 0;
  Status read = json::ForEachMember(payload, [&](const std::string& key, std::string_view raw) {
    if (key == "tailLines") return json::ReadInt(key, raw, &lines);
    return Ok();
  });
  // A count left at 0 means no such member was read, so one test covers absent, zero and negative
  // counts, and the status covers a payload that did not decode: -5 gives 200.
  if (!read || lines <= 0) return kDefaultTailLines;
  return lines;
}

}  // namespace

checkin::CommandHandler PingHandler() {
  return [](std::stop_token, const wire::Command&) {
    return wire::CommandResult{std::string(checkin::kOutcomeOK), {}, {}};
  };
}

checkin::CommandHandler SendLogsHandler(logging::Setup* setup) {
  return [setup](std::stop_token, const wire::Command& cmd) {
    const int lines = TailLines(cmd.payload);
    if (setup == nullptr) {
      return wire::CommandResult{
          std::string(checkin::kOutcomeFailed), "log file not configured", {}};
    }
    auto text = logging::Tail(setup->FilePath(), lines, kMaxTailBytes);
    if (!text) {
      return wire::CommandResult{
          std::string(checkin::kOutcomeFailed), "read log: " + text.error().text(), {}};
    }
    return checkin::okWithPayload(wire::ToJSON(wire::SendLogsResultPayload{std::move(*text)}));
  };
}

}  // namespace tavrix::commands
