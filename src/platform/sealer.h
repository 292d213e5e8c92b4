// Sealing of small secrets so that the sealed bytes are useless on another machine.
//
// A Sealer turns plain bytes into sealed bytes and back. What binds the sealed bytes to the
// machine is the platform's business: on Windows it is the system's machine-scope data
// protection; on Linux it is AES-256-GCM under a key derived from a machine key file and
// the machine id (see NewMachineSealer).
//
// Thread-safety: the machine sealer keeps no state between calls and may be used from any
// thread. Errors never carry the plain bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrix::platform {

class Sealer {
 public:
  virtual ~Sealer() = default;
  // Seals `plain` (which may be empty) into an opaque byte string.
  virtual Result<std::string> Seal(std::string_view plain) = 0;
  // Gives back the plain bytes of `sealed`; damaged bytes, or bytes sealed on another machine
  // or under another key, give an error.
  virtual Result<std::string> Open(std::string_view sealed) = 0;
};

// The sealer bound to this machine.
//
// Linux: the key file is named by the environment variable TAVRIX_MACHINE_KEY_FILE (default
// /etc/tavrix/machine.key). Seal creates it on first use with 32 random bytes, mode 0600,
// missing parent directories 0700; Open never creates it. The key file and /etc/machine-id
// (when present) are read at each call.
std::unique_ptr<Sealer> NewMachineSealer();

}  // namespace tavrix::platform
