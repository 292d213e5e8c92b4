#include "ops/env.h"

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

Deadline::Deadline(Clock& clock, Duration d)
    : timer_([this, &clock, d](std::stop_token own) {
        if (clock.Sleep(own, d)) source_.request_stop();
      }) {}

}  // namespace tavrix::ops
