#include "ops/env.h"

#include <fmt/format.h>

#include "platform/sysinfo.h"

namespace tavrix::ops {

VerbEnv ProcessEnv() {
  return VerbEnv{
      .exe_dir = platform::ExecutableDir(),
      .console = {stdin, stdout},
      .err = stderr,
      .version = std::string(config::kBuildVersion),
      .host_name = platform::HostName(),
      .sealer = platform::NewMachineSealer(),
  };
}

config::FileSecretStore SecretStore(const VerbEnv& env) {
  return config::FileSecretStore(env.exe_dir / config::kSecretsFileName,
                                 env.sealer ? env.sealer : platform::NewMachineSealer());
}

void PrintConfigWarnings(std::FILE* out, const std::vector<config::BootstrapWarning>& warnings) {
  for (const config::BootstrapWarning& w : warnings) fmt::print(out, "warning: {}\n", w.Text);
  if (!warnings.empty()) std::fflush(out);
}

}  // namespace tavrix::ops
