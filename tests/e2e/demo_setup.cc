// demo-setup: writes what enrollment leaves beside the executable — tavrix.yaml and a sealed
// secrets.bin — for the demo and hand testing against the simulators.
//
//   demo-setup DIR BACKEND_URL RK7_HOST RK7_PORT RK7_FINGERPRINT RK7_LOGIN AGENT_TOKEN
//
// The RK7 password is read from the environment variable DEMO_RK7_PASSWORD, so it never
// appears in a process listing. The sealing key is TAVRIX_MACHINE_KEY_FILE's.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/bootstrap.h"
#include "config/secrets.h"
#include "platform/sealer.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: demo-setup DIR BACKEND_URL RK7_HOST RK7_PORT RK7_FINGERPRINT "
                 "RK7_LOGIN AGENT_TOKEN\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  tavrix::config::Bootstrap b;
  b.Backend.BaseURL = argv[2];
  b.RK7.Host = argv[3];
  b.RK7.Port = std::atoi(argv[4]);
  b.RK7.TLSFingerprint = argv[5];
  b.Updates.ManifestURL = "";
  b.Intervals.PollSeconds = 2;
  b.Intervals.CheckinSeconds = 5;
  if (auto st = tavrix::config::SaveBootstrap(dir, b); !st) {
    std::fprintf(stderr, "demo-setup: %s\n", st.error().text().c_str());
    return 1;
  }
  const char* password = std::getenv("DEMO_RK7_PASSWORD");
  tavrix::config::FileSecretStore store(dir / tavrix::config::kSecretsFileName,
                                        tavrix::platform::NewMachineSealer());
  if (auto st = store.Save({argv[6], password ? password : "", argv[7]}); !st) {
    std::fprintf(stderr, "demo-setup: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
