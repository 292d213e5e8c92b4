// The `set-rk7-creds` verb: replaces the stored RK7 login and password after checking them
// against RK7, keeping the stored agent token; with -repin it also re-captures the RK7
// certificate fingerprint into tavrix.yaml (after a legitimate certificate rotation).
//
// Flags: -rk7-login, -rk7-password, -repin.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "ops/env.h"

namespace tavrix::ops {

// Runs the verb on `args` (the arguments after the verb). The error text is what follows
// "set-rk7-creds failed: ". Without -repin tavrix.yaml is never written.
Status setRK7Creds(std::span<const std::string> args, const VerbEnv& env);

}  // namespace tavrix::ops
