// What an operator verb takes from its surroundings, injectable so the verbs run in tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/bootstrap.h"
#include "config/secrets.h"
#include "ops/prompt.h"
#include "platform/sealer.h"

namespace tavrix::ops {

struct VerbEnv {
  std::filesystem::path exe_dir;             // where tavrix.yaml and secrets.bin live
  Console console;                           // answers in, prompts and reports out
  std::FILE* err = stderr;                   // flag errors and usage
  std::string version;                       // the build version, sent when enrolling
  std::string host_name;                     // this machine's name; may be empty
  std::shared_ptr<platform::Sealer> sealer;  // seals secrets.bin; null: the machine sealer
  Clock* clock = nullptr;                    // times the verb's deadline; null: system clock
};

// The running program's: the executable's directory, standard streams, the build version,
// the host name and the machine sealer.
VerbEnv ProcessEnv();

// The secret store at exe_dir/secrets.bin with the env's sealer.
config::FileSecretStore SecretStore(const VerbEnv& env);

// How long the RK7 check and the backend enrollment may take together, and one RK7 exchange.
inline constexpr Duration kVerbDeadline = std::chrono::seconds(30);
inline constexpr Duration kRK7ExchangeLimit = std::chrono::seconds(15);

inline constexpr char kPasswordLabel[] = "RK7 password";

// Prints each tavrix.yaml warning as "warning: <text>" on its own line.
void PrintConfigWarnings(std::FILE* out, const std::vector<config::BootstrapWarning>& warnings);

}  // namespace tavrix::ops
