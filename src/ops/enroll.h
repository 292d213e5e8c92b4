// The `enroll` verb: pairs this installation with a venue in the backend.
//
// Asks for what the flags left out (pairing code, RK7 host, port, login, password), checks
// the RK7 XML interface with those credentials while capturing its certificate fingerprint,
// trades the pairing code for an agent token, and writes secrets.bin, tavrix.yaml, the data
// directory and, when the backend sent one, data/remote-config.json.
//
// Flags: --code, --rk7-host, --rk7-port, --rk7-login, --rk7-password, --backend, --proxy,
// --proxy-user, --proxy-password.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "ops/cli.h"
#include "ops/env.h"

namespace tavrix::ops {

inline constexpr char kEnrollAbout[] =
    "Pair this installation with a venue: checks RK7, trades the pairing code for the agent's "
    "token and writes tavrix.yaml and secrets.bin. Asks for what the flags leave out.";

struct EnrollFlags {
  std::string code, host, login, password, backend, proxy, proxy_user, proxy_password;
  int port = 0;  // 0: ask, showing tavrix.yaml's port
};
// Declares the verb's flags on `app`, bound to *f (which must outlive the parse).
void AddEnrollFlags(CLI::App& app, EnrollFlags* f);

// Runs the verb. The error text is what follows "enroll failed: ". A tavrix.yaml that exists
// but cannot be read or parsed fails the verb before anything is asked or written; only a
// missing one gives the built-in defaults.
Status enroll(const EnrollFlags& f, const VerbEnv& env);
// The same from the arguments after the verb; help or a flag problem is printed and returned
// as an error carrying FlagStop.
Status enroll(std::span<const std::string> args, const VerbEnv& env);

}  // namespace tavrix::ops
