// Command dispatch: every command the backend hands out in a check-in answer goes through one
// Dispatcher, which makes redelivery safe. A command whose final result is known ("OK" or
// "FAILED") is answered from the stored result instead of being run again; a "RETRYABLE" one
// runs again on redelivery. Handlers are looked up by the command's type in a table that the
// run wiring fills, so the check-in loop knows none of them.
//
// A command that crashed or hung the agent three times without finishing is not run again:
// every handler run is recorded durably before it starts (state::Store's attempt records) and
// cleared when it returns, whatever the outcome. A fourth delivery finds three unfinished runs
// and runs the type's settle handler instead, when it has one: a handler that only finds out
// what the earlier runs left behind. Its final answer is stored like any other; a "RETRYABLE"
// one leaves the record, so the next delivery settles again. Without a settle handler the
// command is answered "FAILED", a result that is stored like any final one.
//
// A command without an id is refused: nothing runs and nothing is stored. One the check-in
// answer could not decode (wire::Command::decode_error) is answered "FAILED" "bad payload: …".
//
// Thread-safety: Register before the check-in loop starts; execute is called by that loop
// only, one command at a time.
#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "checkin/health.h"
#include "state/store.h"
#include "wire/wire.h"

namespace tavrix::checkin {

inline constexpr std::string_view kOutcomeOK = "OK";
inline constexpr std::string_view kOutcomeFailed = "FAILED";
inline constexpr std::string_view kOutcomeRetryable = "RETRYABLE";

// What executing one command gave: the triple posted to the backend, and whether it came from
// the stored result of an earlier delivery (no handler ran).
struct Executed {
  wire::CommandResult Result;
  bool FromStore = false;
};

// What the check-in loop hands each command to.
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Never fails: every path yields one of the three outcomes with a text.
  virtual Executed execute(std::stop_token st, const wire::Command& cmd) = 0;
};

// One command type's handler. It runs under the check-in loop's own stop token.
using CommandHandler = std::function<wire::CommandResult(std::stop_token, const wire::Command&)>;

// Whether a handler's final result is kept for redeliveries. Read-only commands whose result
// is large and cheap to make again (a log tail) are not kept: a redelivery runs them afresh.
enum class Keep { kResult, kNothing };

// "FAILED" for an RK7 refusal (rk7::Error of kind COMMAND), "RETRYABLE" for anything else.
std::string outcomeFor(const Error& err);

// ("OK", no text, `json`): the helper every handler with a result payload ends with; `json` is
// the payload's encoding, or an error when encoding failed, which gives ("FAILED",
// "marshal result payload: <error>", no payload).
wire::CommandResult okWithPayload(Result<std::string> json);

class Dispatcher : public CommandExecutor {
 public:
  struct Deps {
    state::Store& State;
    checkin::Health& Health;
    log::Logger Log;
  };
  explicit Dispatcher(Deps deps);

  // Adds, or replaces, the handler of one type (matched exactly, case-sensitive), and its
  // settle handler (none: a command that aborted the agent repeatedly is answered "FAILED").
  void Register(std::string type, CommandHandler handler, Keep keep = Keep::kResult,
                CommandHandler settle = nullptr);

  Executed execute(std::stop_token st, const wire::Command& cmd) override;

 private:
  struct Entry {
    CommandHandler Handler;
    checkin::Keep Keep = Keep::kResult;
    CommandHandler Settle;
  };
  Deps deps_;
  std::map<std::string, Entry, std::less<>> handlers_;
};

}  // namespace tavrix::checkin
