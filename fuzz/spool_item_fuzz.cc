// Feeds arbitrary bytes to the spool's item reader, as a damaged or tampered file in the spool
// folders could hold. Nothing may crash, and an item that reads is written back to a file that
// reads as the same item.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "spool/spool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace spool = tavrix::spool;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)spool::FileNameFor(text);

  auto item = spool::ParseItem(text);
  if (!item) return 0;
  // A retry rewrites the file from what was read; the rewrite must read back the same.
  std::string file = spool::MarshalItem(*item);
  auto again = spool::ParseItem(file);
  if (!again) __builtin_trap();
  if (again->ID != item->ID || again->Kind != item->Kind || again->Payload != item->Payload ||
      again->Attempts != item->Attempts || again->LastError != item->LastError ||
      again->Seq != item->Seq || again->CreatedAt != item->CreatedAt) {
    __builtin_trap();
  }
  if (spool::MarshalItem(*again) != file) __builtin_trap();
  return 0;
}
