// The secret store: the RK7 login and password, the agent token and the proxy's credentials,
// kept only in a sealed
// file (secrets.bin), never in the readable configuration.
//
// Thread-safety: a FileSecretStore holds no mutable state of its own; concurrent Save calls
// on one path leave one of the written records (the file is replaced atomically).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/sealer.h"

namespace tavrix::config {

inline constexpr char kSecretsFileName[] = "secrets.bin";

struct Secrets {
  std::string RK7Login;     // "rk7Login"
  std::string RK7Password;  // "rk7Password"
  std::string AgentToken;   // "agentToken"
  // The user and password of tavrix.yaml's backend.proxy; empty: none.
  std::string ProxyUser;      // "proxyUser", written only when set
  std::string ProxyPassword;  // "proxyPassword", written only when set

  bool operator==(const Secrets&) const = default;
};

// The sealed file at `path`. Its bytes are exactly what the sealer made of the JSON object
// {"rk7Login":…,"rk7Password":…,"agentToken":…[,"proxyUser":…,"proxyPassword":…]}. Error texts
// never carry a secret.
class FileSecretStore {
 public:
  FileSecretStore(std::filesystem::path path, std::shared_ptr<platform::Sealer> sealer);

  // Errors: "secrets: read <path>: <cause>", "secrets: decrypt: <cause>",
  // "secrets: parse: <cause>". The file is never changed.
  Result<Secrets> Load() const;
  // Seals and writes the record (mode 0600, replacing the file). Errors:
  // "secrets: encrypt: <cause>", "secrets: write <path>: <cause>"; a value that is not valid
  // UTF-8 is refused before anything is written.
  Status Save(const Secrets& secrets) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<platform::Sealer> sealer_;
};

}  // namespace tavrix::config
