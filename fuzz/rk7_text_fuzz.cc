// Arbitrary text through the small parsers and converters: money, wall-clock and duration
// texts, the code page both ways, request encoding and the text cleaner.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/cp1251.h"
#include "base/money.h"
#include "rk7/commands.h"
#include "rk7/order.h"
#include "rk7/refdata.h"
#include "rk7/request.h"
#include "rk7/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavrix::ParseKopecks(text);
  (void)tavrix::UnmarshalKopecksJSON(text);
  (void)tavrix::rk7::parseWallClock(text);
  (void)tavrix::rk7::parseOleDurationMinutes(text);
  (void)tavrix::rk7::millisToMinutes(text);
  (void)tavrix::rk7::isTruthy(text);
  (void)tavrix::rk7::QuoteText(text);
  (void)tavrix::rk7::charsetReader("windows-1251", text);

  std::string utf8 = tavrix::cp1251::Decode(text);
  auto back = tavrix::cp1251::Encode(utf8);
  // Every decoded byte but the unassigned one encodes back to itself.
  if (back && *back != text) __builtin_trap();

  auto [clean, dropped] = tavrix::rk7::SanitizeText(text);
  (void)dropped;
  if (!tavrix::cp1251::Encode(clean)) __builtin_trap();  // cleaned text is always sendable

  tavrix::rk7::XmlElement cmd = tavrix::rk7::CommandElement("CreateOrder");
  cmd.Attr("holder", text);
  auto request = tavrix::rk7::envelope(cmd);
  if (request) {
    // What was sent reads back as what was meant.
    auto parsed = tavrix::rk7::ParseXML(*request);
    if (!parsed || (*parsed)->Child("RK7CMD").Attr("holder") != text) __builtin_trap();
  }
  return 0;
}
