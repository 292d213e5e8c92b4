// The handlers that need nothing but the agent itself: PING and SEND_LOGS.
//
// Registration (run wiring):
//
//   dispatcher.Register("PING", PingHandler());
//   dispatcher.Register("SEND_LOGS", SendLogsHandler(setup), checkin::Keep::kNothing);
//
// SEND_LOGS must be registered with checkin::Keep::kNothing: its result carries up to 512 KiB of
// log text per pull, and keeping each one in state.db would grow the file without limit. A
// redelivery reads a fresh tail instead.
//
// Thread-safety: the handlers keep no state of their own; the logging Setup they read is safe
// from any thread.
#pragma once

#include <cstdint>

#include "checkin/dispatch.h"
#include "logging/setup.h"

namespace tavrix::commands {

// Lines sent when the payload asks for none (or for a count of 0 or less).
inline constexpr int kDefaultTailLines = 200;
// At most this much of the end of the log file is read per pull.
inline constexpr int64_t kMaxTailBytes = 524288;

// ("OK", no text, no payload); the payload is ignored.
checkin::CommandHandler PingHandler();

// The last lines of the local log file: payload {"tailLines": n}, where an absent or
// undecodable payload, one that is not an object, or n <= 0 means kDefaultTailLines. Answers
// ("OK", {"log": text}); ("FAILED", "log file not configured") when `setup` is null (a run
// without a log file); ("FAILED", "read log: <error>") when the file cannot be read.
// `setup`, when given, must outlive the handler.
checkin::CommandHandler SendLogsHandler(logging::Setup* setup);

}  // namespace tavrix::commands
