// The `diagnostics` verb: one zip a field engineer can mail, holding
//
//   status.json, status.txt      what `status --json` and `status` print
//   config/tavrix.yaml           the bootstrap file, secret-looking values removed
//   config/remote-config.json    the backend's configuration, secret-looking values removed
//   config/secrets.txt           whether secrets.bin exists and opens here, which values it
//                                holds (the RK7 login only; never a password or token)
//   logs/...                     the current log file and the two newest rotated ones (their
//                                last 4 MiB each), and the update applier's logs
//   spool.txt                    every spool item: folder, file, size, kind, queued at,
//                                attempts, last error (never a payload)
//   service.txt                  the service registration as the service manager reports it
//   versions.txt                 the agent's version and channel, the system
//   missing.txt                  the files above that are missing or could not be read
//
// No token, password or pairing code goes in: values under keys that name one are replaced by
// "<removed>", so is the user part of a URL, and every text is scrubbed of the values
// secrets.bin holds. The installation is only read.
//
// Thread-safety: plain functions.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ops/cli.h"
#include "ops/env.h"
#include "ops/status.h"

namespace tavrix::ops {

inline constexpr char kDiagnosticsAbout[] =
    "Write one zip to mail to support: status, the configuration without secrets, the last "
    "log files, the spool listing (no payloads), the service registration and versions.";

struct DiagnosticsFlags {
  std::string out;  // the zip to write; empty: tavrix-diagnostics-<UTC time>.zip here
};
// Declares the verb's flags on `app`, bound to *f (which must outlive the parse).
void AddDiagnosticsFlags(CLI::App& app, DiagnosticsFlags* f);

struct DiagnosticsInputs {
  VerbEnv env;            // the installation folder, its sealer and the version
  status::Inputs status;  // for the status report; its Dir is the installation's
  std::string service_name;
  std::string service_state;  // as the service manager reports it
};

// Writes the zip and prints its path. Errors: the zip cannot be written.
Status diagnostics(const DiagnosticsFlags& f, const DiagnosticsInputs& in, std::FILE* out);

// `text` with the value of every "key: value" (YAML) or "key": value (JSON) pair whose key
// names a token, password, secret, pairing code or DSN replaced by "<removed>", and the user
// part of every URL too.
std::string RedactSecrets(std::string_view text);

}  // namespace tavrix::ops
