// The `set-rk7-creds` verb: replaces the stored RK7 login and password after checking them
// against RK7, keeping the stored agent token; with -repin it also re-captures the RK7
// certificate fingerprint into tavrix.yaml (after a legitimate certificate rotation).
//
// Flags: --rk7-login, --rk7-password, --repin.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "ops/cli.h"
#include "ops/env.h"

namespace tavrix::ops {

inline constexpr char kSetRK7CredsAbout[] =
    "Replace the stored RK7 login and password after checking them against RK7; with --repin "
    "also re-capture the RK7 certificate fingerprint. Restart the service afterwards.";

struct SetRK7CredsFlags {
  std::string login, password;
  bool repin = false;
};
// Declares the verb's flags on `app`, bound to *f (which must outlive the parse).
void AddSetRK7CredsFlags(CLI::App& app, SetRK7CredsFlags* f);

// Runs the verb. The error text is what follows "set-rk7-creds failed: ". Without --repin
// tavrix.yaml is never written.
Status setRK7Creds(const SetRK7CredsFlags& f, const VerbEnv& env);
// The same from the arguments after the verb; help or a flag problem is printed and returned
// as an error carrying FlagStop.
Status setRK7Creds(std::span<const std::string> args, const VerbEnv& env);

}  // namespace tavrix::ops
