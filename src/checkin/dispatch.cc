#include "checkin/dispatch.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "rk7/errors.h"

namespace tavrix::checkin {
namespace {

// How many runs of one command may start without finishing before it is no longer run.
constexpr int kMaxUnfinishedRuns = 3;

wire::CommandResult Failed(std::string text) {
  return wire::CommandResult{std::string(kOutcomeFailed), std::move(text), {}};
}

// The stored final result of an earlier delivery; nullopt when there is none or it is not a
// result this code could have written.
std::optional<wire::CommandResult> StoredResult(state::Store& store, std::string_view id) {
  std::optional<std::string> stored = store.CommandResult(id);
  if (!stored) return std::nullopt;
  wire::CommandResult result;
  if (!wire::FromJSON(*stored, &result) || result.outcome.empty()) return std::nullopt;
  return result;
}

}  // namespace

std::string outcomeFor(const Error& err) {
  return std::string(rk7::KindOf(err) == rk7::ErrKind::kCommand ? kOutcomeFailed
                                                                : kOutcomeRetryable);
}

wire::CommandResult okWithPayload(Result<std::string> json) {
  if (!json) return Failed("marshal result payload: " + json.error().text());
  return wire::CommandResult{std::string(kOutcomeOK), {}, std::move(*json)};
}

Dispatcher::Dispatcher(Deps deps) : deps_(std::move(deps)) {}

void Dispatcher::Register(std::string type, CommandHandler handler, Keep keep,
                          CommandHandler settle) {
  handlers_.insert_or_assign(std::move(type), Entry{std::move(handler), keep, std::move(settle)});
}

Executed Dispatcher::execute(std::stop_token st, const wire::Command& cmd) {
  const log::Logger& log = deps_.Log;
  if (cmd.id.empty()) {
    // Results are kept by id: two commands without one would share a result.
    log.Warn("command without an id, not run", {{"type", cmd.type}});
    return Executed{Failed("command without an id; not run"), false};
  }
  if (auto stored = StoredResult(deps_.State, cmd.id)) {
    log.Info("command redelivered, answering with stored result",
             {{"commandId", cmd.id}, {"type", cmd.type}});
    return Executed{std::move(*stored), true};
  }

  wire::CommandResult result;
  Keep keep = Keep::kResult;
  bool on_record = false;  // this run's attempt record exists and is cleared at the end
  bool settling = false;   // the settle handler ran instead of the handler
  auto it = handlers_.find(cmd.type);
  if (!cmd.decode_error.empty()) {
    log.Warn("command could not be decoded", {{"commandId", cmd.id}, {"error", cmd.decode_error}});
    result = Failed("bad payload: " + cmd.decode_error);
  } else if (it == handlers_.end()) {
    log.Info("executing command", {{"commandId", cmd.id}, {"type", cmd.type}});
    result = Failed("unknown command type " + cmd.type);
  } else {
    keep = it->second.Keep;
    // The run is on record before the handler starts, so a run that takes the agent down is
    // still counted after the restart. Without the record the command still runs: losing
    // the guard must not stop commands.
    auto before = deps_.State.BeginCommandAttempt(cmd.id);
    on_record = before.has_value();
    if (!before) {
      log.Warn("recording command attempt failed",
               {{"commandId", cmd.id}, {"error", before.error()}});
    }
    if (before && *before >= kMaxUnfinishedRuns && it->second.Settle) {
      log.Error("command aborted the agent repeatedly; settling it instead of running it",
                {{"commandId", cmd.id}, {"type", cmd.type}, {"attempts", *before}});
      settling = true;
      result = it->second.Settle(st, cmd);
      keep = Keep::kResult;
    } else if (before && *before >= kMaxUnfinishedRuns) {
      log.Error("command aborted the agent repeatedly; not run again",
                {{"commandId", cmd.id}, {"type", cmd.type}, {"attempts", *before}});
      result = Failed(fmt::format("command aborted the agent {} times; not run again", *before));
      // Kept whatever the type's rule: the answer is small, and it must stay final.
      keep = Keep::kResult;
    } else {
      log.Info("executing command", {{"commandId", cmd.id}, {"type", cmd.type}});
      result = it->second.Handler(st, cmd);
    }
  }

  deps_.Health.IncCommands();

  if (result.outcome != kOutcomeRetryable && keep == Keep::kResult) {
    // A result that cannot be encoded (a handler's payload that is not JSON) is not stored;
    // the next delivery runs the command again.
    if (auto json = wire::Marshal(result)) {
      if (auto put = deps_.State.PutCommandResult(cmd.id, *json); !put) {
        log.Warn("storing command watermark failed",
                 {{"commandId", cmd.id}, {"error", put.error()}});
      }
    }
  }

  // Cleared only after the result is stored. Going down in between leaves the record behind;
  // when a result was stored it is never read again, otherwise it counts that run as one that
  // did not finish, which it was.
  if (on_record && !(settling && result.outcome == kOutcomeRetryable)) {
    if (auto ended = deps_.State.EndCommandAttempt(cmd.id); !ended) {
      log.Warn("clearing command attempt failed",
               {{"commandId", cmd.id}, {"error", ended.error()}});
    }
  }

  if (result.outcome != kOutcomeOK) {
    log.Warn("command did not succeed", {{"commandId", cmd.id},
                                         {"type", cmd.type},
                                         {"outcome", result.outcome},
                                         {"error", result.error}});
  }
  return Executed{std::move(result), false};
}

}  // namespace tavrix::checkin
