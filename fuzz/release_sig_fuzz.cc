// Feeds arbitrary bytes to the release-signature reader and check, as the server beside a
// release archive could hand them to the agent. Nothing may crash, text that does not read
// never verifies, and what reads holds a whole Ed25519 signature.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace update = tavrix::update;
  // The test key of tests/release-keys.
  static const std::vector<update::PublicKey> keys = {
      *update::ParsePublicKey("Q1vCTijsNz9ioXOOrLpwPNS8DfZB5Dh+xglFy4KCc4c=")};
  static const std::string digest(64, 'a');
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)update::ParsePublicKey(text);
  auto sig = update::ParseReleaseSignature(text);
  if (!sig) {
    if (update::VerifyRelease(keys, text, "0.9.0", digest)) __builtin_trap();
    return 0;
  }
  if (sig->signature.size() != 64) __builtin_trap();
  (void)update::VerifyRelease(keys, text, sig->version, sig->sha256);
  return 0;
}
